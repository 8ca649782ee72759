// Costs of running tools, replacing files and logging: the per-call overhead
// of a short tool run, capture throughput of a chatty one, the stream read
// path, an atomic file replacement with and without flushing, and one log line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/subprocess.h"

namespace {

using rr::base::Background;
using rr::base::ProcessSpec;

// Start, wait and reap of a program that does nothing.
void BM_RunProcessTrue(benchmark::State& state) {
  ProcessSpec spec{{"/bin/true"}};
  for (auto _ : state) {
    auto r = rr::base::RunProcess(Background(), spec);
    if (!r.ok() || r->exitCode != 0) state.SkipWithError("run failed");
  }
}
BENCHMARK(BM_RunProcessTrue)->UseRealTime();

// Capturing 16 MiB of output.
void BM_RunProcessCapture(benchmark::State& state) {
  ProcessSpec spec{{"/usr/bin/head", "-c", "16777216", "/dev/zero"}};
  for (auto _ : state) {
    auto r = rr::base::RunProcess(Background(), spec);
    if (!r.ok() || r->out.size() != 16777216) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * 16777216);
}
BENCHMARK(BM_RunProcessCapture)->UseRealTime();

// Reading 100000 lines from a stream.
void BM_StreamReadLine(benchmark::State& state) {
  ProcessSpec spec{{"/usr/bin/seq", "100000"}};
  for (auto _ : state) {
    auto s = rr::base::ProcessStream::Start(Background(), spec);
    if (!s.ok()) {
      state.SkipWithError("start failed");
      break;
    }
    std::string line;
    long n = 0;
    while (true) {
      auto got = (*s)->ReadLine(line, 4096);
      if (!got.ok() || !*got) break;
      ++n;
    }
    if (n != 100000) state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_StreamReadLine)->UseRealTime();

// Replacing a 64 KiB file; Arg(1) flushes file and folder to disk.
void BM_WriteFileAtomic(benchmark::State& state) {
  char tmpl[] = "/tmp/rr_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(tmpl) + "/config.json";
  const std::string data(65536, 'c');
  const bool sync = state.range(0) != 0;
  for (auto _ : state) {
    if (rr::base::WriteFileAtomic(path, data, 0600, sync)) state.SkipWithError("write failed");
  }
  unlink(path.c_str());
  rmdir(tmpl);
  state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_WriteFileAtomic)->Arg(0)->Arg(1)->UseRealTime();

// One stamped engine log line into /dev/null.
void BM_LogLine(benchmark::State& state) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  rr::base::Logger log = rr::base::Logger::Engine(fd);
  auto lf = rr::base::MakeLevelLog(log);
  for (auto _ : state) lf("info", "nettop: restarted after 1s");
  close(fd);
}
BENCHMARK(BM_LogLine);

}  // namespace
