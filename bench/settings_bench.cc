// A large "config.set" through the protocol server: how long it takes, and
// how long a "status.get" sent right behind it waits for its answer (the
// settings request must not hold the engine's state lock while it decodes).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/engine.h"
#include "rpc/server.h"
#include "null_backend.h"

namespace {

using namespace rr;
using namespace rr::core;
using Clock = std::chrono::steady_clock;

const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

using rr::bench::NullBackend;

// CPU time of the whole process so far (every thread), in milliseconds: on
// a loaded machine a steadier figure than the wall-clock time.
double processCpuMs() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
}

// Reads answer lines until both the "c" and the "s" answers have arrived;
// notes when each did.
void readAnswers(int fd, Clock::time_point& config, Clock::time_point& status) {
  std::string buf;
  bool gotC = false, gotS = false;
  char chunk[65536];
  while (!gotC || !gotS) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) std::abort();
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      if (buf.compare(0, 9, "{\"id\":\"c\"") == 0) {
        if (buf.find("\"error\"") < nl) std::abort();
        config = Clock::now();
        gotC = true;
      } else if (buf.compare(0, 9, "{\"id\":\"s\"") == 0) {
        status = Clock::now();
        gotS = true;
      }
    }
  }
}

// One "config.set" with state.range(0) members (all but one unknown to the
// settings), immediately followed by a "status.get".
void BM_ConfigSetManyMembers(benchmark::State& state) {
  char tmpl[] = "/tmp/rr-settings-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  const std::string dir = tmpl;
  NullBackend be;
  EngineOptions opts;
  opts.runLoops = false;
  std::shared_ptr<rpc::Server> srv = rpc::NewServer();
  auto made = Engine::New(&be, dir, nullptr, nullptr, opts);
  if (!made.ok()) std::abort();
  std::unique_ptr<Engine> eng = std::move(made).value();
  eng->Register(*srv);
  if (eng->Start(base::Background())) std::abort();

  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  std::thread serving([&] { srv->ServeConn(in[0], out[1], nullptr, true); });

  const int64_t members = state.range(0);
  std::string request = R"({"id":"c","method":"config.set","params":{"units":"bits")";
  for (int64_t i = 0; i < members - 1; ++i) request += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  request += "}}\n";
  request += "{\"id\":\"s\",\"method\":\"status.get\"}\n";

  double configMs = 0, statusMs = 0, cpuMs = 0;
  for (auto _ : state) {
    Clock::time_point sent, config, status;
    const double cpuStart = processCpuMs();
    const Clock::time_point start = Clock::now();
    std::thread reader([&] { readAnswers(out[0], config, status); });
    writeAll(in[1], request);
    sent = Clock::now();  // the status request is fully written
    reader.join();
    cpuMs += processCpuMs() - cpuStart;
    configMs += std::chrono::duration<double, std::milli>(config - start).count();
    statusMs += std::chrono::duration<double, std::milli>(status - sent).count();
  }
  state.counters["config_set_ms"] = configMs / static_cast<double>(state.iterations());
  state.counters["status_after_ms"] = statusMs / static_cast<double>(state.iterations());
  state.counters["process_cpu_ms"] = cpuMs / static_cast<double>(state.iterations());
  state.counters["request_MB"] = static_cast<double>(request.size()) / 1e6;

  ::close(in[1]);
  serving.join();
  ::close(in[0]);
  ::close(out[0]);
  ::close(out[1]);
  eng.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ConfigSetManyMembers)->Arg(20000)->Arg(300000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
