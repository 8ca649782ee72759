// The Linux monitor's sample: the sock_diag dump of TCP and UDP and the
// attribution through /proc (not the tracker), in a network namespace of
// its own holding 5,000 sockets in 500 processes, once the process cache is
// warm. Needs root (the namespace); without it the benchmark says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "linuxmon/sampler.h"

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
  (void)::socket(AF_INET, SOCK_DGRAM, 0);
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

void BM_LinuxSample5000Sockets(benchmark::State& state) {
  static World world;
  if (!world.ok) {
    state.SkipWithError("needs root to build a network namespace with 500 processes");
    return;
  }
  rr::linuxmon::Sampler s;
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
}
BENCHMARK(BM_LinuxSample5000Sockets)->Unit(benchmark::kMicrosecond);

}  // namespace
