// Protocol server throughput: pipelined requests over one pipe pair against
// a bare echo of the same bytes, and event fan-out to many connections.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "rpc/framing.h"
#include "rpc/server.h"

namespace {

using rr::rpc::NewServer;
using rr::rpc::Server;

constexpr int kBatch = 20000;

// A client that goes away must not end the benchmark: as in the engine,
// writes to a gone peer return EPIPE.
const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Writes `data` fully.
void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
}

// Reads until `lines` line feeds have arrived.
void readLines(int fd, int lines) {
  char buf[65536];
  int seen = 0;
  while (seen < lines) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) std::abort();
    for (ssize_t i = 0; i < n; i++) seen += buf[i] == '\n';
  }
}

std::string pingBatch() {
  std::string batch;
  for (int i = 0; i < kBatch; i++) batch += "{\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
  return batch;
}

// Times one batch of pipelined pings per iteration: written to `to` while
// the answers are read back from `from`.
void timePingBatches(benchmark::State& state, int to, int from) {
  const std::string batch = pingBatch();
  for (auto _ : state) {
    std::thread writer([&] { writeAll(to, batch); });
    readLines(from, kBatch);
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Pipelined "ping" requests on the trusted connection over two pipes.
void BM_PipelinedPing(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  std::shared_ptr<Server> srv = NewServer();
  std::thread serving([&] { srv->ServeConn(in[0], out[1], nullptr, true); });
  timePingBatches(state, in[1], out[0]);
  ::close(in[1]);
  serving.join();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}
BENCHMARK(BM_PipelinedPing)->UseRealTime()->Unit(benchmark::kMillisecond);

// A bare line echo over the same kind of pipes: lines read through the same
// 64 KiB buffered reader, each written straight back. The transport's cost
// without any decoding, dispatch or queueing.
void BM_BareLineEcho(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  std::thread echo([&] {
    rr::rpc::LineReader rd(in[0]);
    std::string line;
    for (;;) {
      auto st = rd.Next(rr::rpc::kAuthedLineLimit);
      if (st != rr::rpc::LineReader::Status::kLine) return;
      line.assign(rd.line());
      line.push_back('\n');
      writeAll(out[1], line);
    }
  });
  timePingBatches(state, in[1], out[0]);
  ::close(in[1]);
  echo.join();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}
BENCHMARK(BM_BareLineEcho)->UseRealTime()->Unit(benchmark::kMillisecond);

// Broadcast of a tick-sized event (about 2 KB) to 128 connections over
// socket pairs, drained by one reader; with state.range(0) == 1, one client
// never reads (its queue fills and it misses events).
void BM_Broadcast128(benchmark::State& state) {
  constexpr int kConns = 128;
  const bool one_stuck = state.range(0) == 1;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
    lim.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::shared_ptr<Server> srv = NewServer();
  std::vector<int> server_fds, client_fds;
  std::vector<std::thread> serving;
  for (int i = 0; i < kConns; i++) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    server_fds.push_back(sv[0]);
    client_fds.push_back(sv[1]);
    int fd = sv[0];
    serving.emplace_back([srv, fd] {
      srv->ServeConn(fd, fd, [fd] { ::shutdown(fd, SHUT_RDWR); }, true);
    });
  }
  while (srv->Clients() < kConns) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::string payload = "{\"apps\":[";
  while (payload.size() < 2000) payload += "{\"key\":\"/applications/example.app\",\"in\":123456,\"out\":7890},";
  payload.back() = ']';
  payload += "}";
  const size_t line_size = payload.size() + std::string("{\"event\":\"tick\",\"data\":}\n").size();

  std::atomic<uint64_t> drained{0};
  std::atomic<bool> stop{false};
  const int first_read = one_stuck ? 1 : 0;
  std::thread drain([&] {
    std::vector<pollfd> fds;
    for (int i = first_read; i < kConns; i++) fds.push_back({client_fds[i], POLLIN, 0});
    char buf[65536];
    while (!stop.load()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents & POLLIN) {
          ssize_t n = ::read(p.fd, buf, sizeof buf);
          if (n > 0) drained += static_cast<uint64_t>(n);
        }
      }
    }
  });

  const uint64_t readers = static_cast<uint64_t>(kConns - first_read);
  uint64_t sent = 0;
  double cpu_total = 0;
  for (auto _ : state) {
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    auto start = std::chrono::steady_clock::now();
    srv->BroadcastJSON("tick", payload);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    cpu_total += static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e6 + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e3;
    ++sent;
    // Ticks come once a second: time each call with the writers idle, as
    // they are then, and let the readers catch up outside the timing.
    while (drained.load() < sent * readers * line_size) std::this_thread::yield();
  }
  // The calling thread's own processor time per call, apart from waiting
  // for a processor on a busy machine.
  state.counters["call_cpu_us"] = cpu_total / static_cast<double>(sent == 0 ? 1 : sent);
  stop = true;
  drain.join();
  for (int fd : client_fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : serving) t.join();
  for (int fd : server_fds) ::close(fd);
  for (int fd : client_fds) ::close(fd);
}
BENCHMARK(BM_Broadcast128)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
