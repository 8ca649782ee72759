// The Linux monitor's sample: the sock_diag dump of TCP and UDP and the
// attribution through /proc (not the tracker), in a network namespace of
// its own holding 5,000 sockets in 500 processes, once the process cache is
// warm; the cost to every program of a TCP connection's life (socket,
// connect, accept, close) while the engine follows closed connections
// (destroy notifications, the socket-creation hook); and the CPU share of
// the built engine watching that namespace at one sample a second for 60 s.
// Needs root (the namespace); without it the benchmarks say so. Also the
// sampler's per-sample tables against Abseil's Swiss table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/hash_tables.h"
#include "linuxmon/closewatch.h"
#include "linuxmon/procs.h"
#include "linuxmon/flatmap.h"
#include "linuxmon/sampler.h"
#include "linuxmon/sockiter.h"

namespace {

constexpr int kProcs = 500;

// A process holding 10 sockets: a TCP listener, 4 connections to it from
// both ends, and a UDP socket; it lives until its parent goes.
void sockHolder(int ready) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) ::_exit(1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  for (int i = 0; i < 4; i++) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
    if (::accept(l, nullptr, nullptr) < 0) ::_exit(1);
  }
  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) ::_exit(1);
  char b = 1;
  (void)!::write(ready, &b, 1);
  for (;;) ::pause();
}

struct World {
  bool ok = false;
  std::vector<pid_t> pids;
  World() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
    if (std::system("ip link set lo up") != 0) return;
    int p[2];
    if (::pipe(p) != 0) return;
    for (int i = 0; i < kProcs; i++) {
      pid_t pid = ::fork();
      if (pid == 0) sockHolder(p[1]);
      pids.push_back(pid);
    }
    for (int i = 0; i < kProcs; i++) {
      char b;
      if (::read(p[0], &b, 1) != 1) return;
    }
    ::close(p[0]);
    ::close(p[1]);
    ok = true;
  }
  ~World() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  }
};

World& world();

// Whether the namespace world stands; otherwise the benchmark is skipped
// with the reason.
bool worldReady(benchmark::State& state) {
  if (world().ok) return true;
  state.SkipWithError("needs root to build a network namespace with 500 processes");
  return false;
}

// Whether `r` holds what was opened; otherwise the benchmark is skipped with
// its error.
template <class T>
bool openedOrSkip(benchmark::State& state, const rr::base::Result<T>& r) {
  if (r.ok()) return true;
  state.SkipWithError(r.error().message().c_str());
  return false;
}

void BM_LinuxSample5000Sockets(benchmark::State& state) {
  if (!worldReady(state)) return;
  rr::linuxmon::Sampler s;
  // As the engine does as root: the BPF listing where the kernel takes it
  // (state.range(0) == 1), sock_diag otherwise or with 0.
  std::unique_ptr<rr::linuxmon::SockIter> iter;
  if (state.range(0) == 1) {
    auto it = rr::linuxmon::SockIter::Open();
    if (!openedOrSkip(state, it)) return;
    iter = std::move(*it);
    s.setSockIter(iter.get());
  }
  std::vector<rr::monitor::SockRow> rows;
  // Warm the process cache.
  for (int i = 0; i < 3; i++) {
    if (rr::base::Error err = s.Sample(rows)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    (void)s.Sample(rows);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["sockets"] = static_cast<double>(s.sockets().size());
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["list_failures"] = static_cast<double>(s.listFailures());
  // Reads of the process list over the whole run: few on a quiet machine.
  state.counters["proc_listings"] = static_cast<double>(s.procs().stats().listings);
}
BENCHMARK(BM_LinuxSample5000Sockets)->ArgName("bpf")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The kernel's part alone: the sock_diag dumps of TCP and UDP, both families.
void BM_LinuxDumpOnly5000Sockets(benchmark::State& state) {
  if (!worldReady(state)) return;
  auto d = rr::linuxmon::SockDiag::Open();
  if (!openedOrSkip(state, d)) return;
  std::vector<rr::linuxmon::DiagSock> socks;
  for (auto _ : state) {
    socks.clear();
    (void)d->Dump(rr::core::Proto::kTCP, socks);
    (void)d->Dump(rr::core::Proto::kUDP, socks);
    benchmark::DoNotOptimize(socks.data());
  }
  state.counters["sockets"] = static_cast<double>(socks.size());
}
BENCHMARK(BM_LinuxDumpOnly5000Sockets)->Unit(benchmark::kMicrosecond);

// Where a sock_diag sample goes: one protocol and family at a time
// (0 TCP/IPv4, 1 TCP/IPv6, 2 UDP/IPv4, 3 UDP/IPv6).
void BM_LinuxDumpFamily5000Sockets(benchmark::State& state) {
  if (!worldReady(state)) return;
  auto d = rr::linuxmon::SockDiag::Open();
  if (!openedOrSkip(state, d)) return;
  const int k = static_cast<int>(state.range(0));
  const rr::core::Proto proto = k < 2 ? rr::core::Proto::kTCP : rr::core::Proto::kUDP;
  std::vector<rr::linuxmon::DiagSock> socks;
  for (auto _ : state) {
    socks.clear();
    (void)d->Dump(proto, socks, k % 2 == 0, k % 2 == 1);
    benchmark::DoNotOptimize(socks.data());
  }
  state.counters["sockets"] = static_cast<double>(socks.size());
}
BENCHMARK(BM_LinuxDumpFamily5000Sockets)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The BPF listing alone: both iterators read and decoded.
void BM_LinuxBpfListOnly5000Sockets(benchmark::State& state) {
  if (!worldReady(state)) return;
  auto it = rr::linuxmon::SockIter::Open();
  if (!openedOrSkip(state, it)) return;
  std::vector<rr::linuxmon::DiagSock> socks;
  for (auto _ : state) {
    socks.clear();
    (void)(*it)->List(socks);
    benchmark::DoNotOptimize(socks.data());
  }
  state.counters["sockets"] = static_cast<double>(socks.size());
}
BENCHMARK(BM_LinuxBpfListOnly5000Sockets)->Unit(benchmark::kMicrosecond);

// The attribution alone: the warm process table asked about every socket
// inode of the namespace.
// The socket inodes of the namespace (empty, and the benchmark skipped,
// when it could not be read).
std::vector<uint64_t> namespaceInodes(benchmark::State& state) {
  std::vector<uint64_t> inodes;
  auto d = rr::linuxmon::SockDiag::Open();
  if (!openedOrSkip(state, d)) return inodes;
  std::vector<rr::linuxmon::DiagSock> socks;
  (void)d->Dump(rr::core::Proto::kTCP, socks);
  (void)d->Dump(rr::core::Proto::kUDP, socks);
  for (const auto& s : socks) {
    if (s.inode != 0) inodes.push_back(s.inode);
  }
  if (inodes.empty()) state.SkipWithError("the namespace holds no socket");
  return inodes;
}

void BM_LinuxProcRefresh5000Sockets(benchmark::State& state) {
  if (!worldReady(state)) return;
  std::vector<uint64_t> inodes = namespaceInodes(state);
  if (inodes.empty()) return;
  rr::linuxmon::ProcTable procs;
  procs.Refresh(inodes);
  for (auto _ : state) {
    procs.Refresh(inodes);
    benchmark::DoNotOptimize(procs.Owner(inodes.front()));
  }
  state.counters["inodes"] = static_cast<double>(inodes.size());
  state.counters["fd_scans"] = static_cast<double>(procs.stats().fdScans);
  state.counters["proc_listings"] = static_cast<double>(procs.stats().listings);
}
BENCHMARK(BM_LinuxProcRefresh5000Sockets)->Unit(benchmark::kMicrosecond);

// The attribution of a socket opened since the last sample by a process
// that already holds sockets (the common case on a busy machine: a
// browser's or a server's next connection): each iteration this process
// opens a UDP socket and the warm table is asked about it beside the
// namespace's 5,000. range(0): 1 with every process's descriptors from the
// BPF listing (as the engine does as root), 0 from the /proc folders.
void BM_LinuxProcRefreshNewSocket(benchmark::State& state) {
  if (!worldReady(state)) return;
  std::unique_ptr<rr::linuxmon::SockIter> iter;
  if (state.range(0) == 1) {
    auto it = rr::linuxmon::SockIter::Open();
    if (!openedOrSkip(state, it)) return;
    iter = std::move(*it);
    if (!iter->HasSocketFds()) {
      state.SkipWithError("the kernel does not take the descriptor listing");
      return;
    }
  }
  std::vector<uint64_t> inodes = namespaceInodes(state);
  if (inodes.empty()) return;
  rr::linuxmon::ProcTable procs;
  if (iter) {
    procs.setSocketFdSource([&](std::vector<rr::linuxmon::SocketFd>& out) { return !iter->ListSocketFds(out); });
  }
  procs.Refresh(inodes);
  int found = 0;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    struct stat st {};
    ::fstat(fd, &st);
    inodes.push_back(st.st_ino);
    procs.Refresh(inodes);
    found += procs.Owner(st.st_ino) != nullptr;
    inodes.pop_back();
    ::close(fd);
  }
  state.counters["found"] = found == static_cast<int>(state.iterations()) ? 1 : 0;
  state.counters["fd_scans_per_refresh"] =
      benchmark::Counter(static_cast<double>(procs.stats().fdScans), benchmark::Counter::kAvgIterations);
  state.counters["procs"] = static_cast<double>(procs.size());
}
BENCHMARK(BM_LinuxProcRefreshNewSocket)->ArgName("bpf")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

World& world() {
  static World w;
  return w;
}

// One loopback connection opened and closed per iteration (the client
// resets it, so no TIME-WAIT piles up): 0 with nothing watching, 1 with the
// destroy notifications subscribed, 2 with those and the creation hook.
void BM_TcpConnectCloseWatched(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the notifications and the hook");
    return;
  }
  std::unique_ptr<rr::linuxmon::CloseWatch> watch;
  if (state.range(0) > 0) {
    std::unique_ptr<rr::linuxmon::SockHook> hook;
    if (state.range(0) == 2) {
      auto h = rr::linuxmon::SockHook::Open();
      if (!openedOrSkip(state, h)) return;
      hook = std::move(*h);
    }
    auto w = rr::linuxmon::CloseWatch::Open(std::move(hook), "/proc");
    if (!openedOrSkip(state, w)) return;
    watch = std::move(*w);
  }
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) {
    state.SkipWithError("listen");
    return;
  }
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  const linger reset{1, 0};
  std::vector<rr::linuxmon::ClosedSock> closed;
  uint64_t taken = 0;
  for (auto _ : state) {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect");
      break;
    }
    const int s = ::accept(l, nullptr, nullptr);
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c);
    ::close(s);
    if (watch && (++taken % 1024) == 0) {
      closed.clear();
      watch->Take(closed);  // as the sampler would
    }
  }
  ::close(l);
  if (watch) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto st = watch->stats();
    state.counters["reported"] = static_cast<double>(st.received);
    state.counters["overflows"] = static_cast<double>(st.overflows);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TcpConnectCloseWatched)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_LinuxEngineCpuShare60s(benchmark::State& state) {
  if (!worldReady(state)) return;
  const std::string engine = std::string(RR_BINARY_DIR) + "/rarorere";
  char tmpl[] = "/tmp/rr-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  for (auto _ : state) {
    int in[2];
    if (::pipe(in) != 0) break;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::setenv("RARORERE_BACKEND", "linux", 1);
      ::setenv("VURUVIR_EVER", tmpl, 1);
      ::execl(engine.c_str(), engine.c_str(), "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up and the first scans
    const double before = cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double after = cpuSeconds(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(in[1]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    state.counters["cpu_share_pct"] = 100.0 * (after - before) / wall;
    state.counters["cpu_ms_per_s"] = 1000.0 * (after - before) / wall;
  }
  std::string rm = std::string("rm -rf ") + tmpl;
  (void)std::system(rm.c_str());
}
BENCHMARK(BM_LinuxEngineCpuShare60s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The sampler's table use in one sample: emptied, filled with 5,000 socket
// keys (inodes or cookies: mostly sequential, as the kernel gives them out),
// then asked for each of them and for as many absent ones. range(0): 0 the
// sampler's FlatMap, 1 Abseil's flat_hash_map emptied with clear() (which
// gives a large table's array back, so it is allocated again each sample),
// 2 Abseil's flat_hash_map emptied entry by entry (keeps its array).
void BM_SamplerTable5000Keys(benchmark::State& state) {
  constexpr int kKeys = 5000;
  std::vector<uint64_t> keys;
  for (int i = 0; i < kKeys; i++) keys.push_back(40000000u + static_cast<uint64_t>(i) * 3 + (i % 7 == 0));
  rr::linuxmon::FlatMap<int> flat;
  absl::flat_hash_map<uint64_t, int> swiss;
  int64_t found = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      flat.Clear();
      for (int i = 0; i < kKeys; i++) flat.Put(keys[i], i);
      for (int i = 0; i < kKeys; i++) {
        found += flat.Get(keys[i]) != nullptr;
        found += flat.Get(keys[i] + 1000000) != nullptr;
      }
    } else {
      if (state.range(0) == 1) {
        swiss.clear();
      } else {
        absl::erase_if(swiss, [](const auto&) { return true; });
      }
      for (int i = 0; i < kKeys; i++) swiss.insert_or_assign(keys[i], i);
      for (int i = 0; i < kKeys; i++) {
        found += swiss.contains(keys[i]);
        found += swiss.contains(keys[i] + 1000000);
      }
    }
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_SamplerTable5000Keys)->ArgName("table")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
