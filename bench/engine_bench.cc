// Engine speed: the tick, sample ingestion, policy application and the
// snapshot with flows; and the engine's memory with 100,000 flows.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "null_backend.h"

namespace {

using namespace rr;
using namespace rr::core;

using rr::bench::NullBackend;

struct Bench {
  std::string dir;
  base::FakeClock clock{base::Time::Date(2024, 1, 16, 12, 0, 0)};
  NullBackend be;
  std::unique_ptr<Engine> eng;

  Bench() {
    char tmpl[] = "/tmp/rr-engine-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    EngineOptions opts;
    opts.clock = &clock;
    opts.runLoops = false;
    opts.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<Addr>> {
      return base::Error::New("offline");
    };
    auto e = Engine::New(&be, dir, nullptr, nullptr, opts);
    if (!e.ok()) std::abort();
    eng = std::move(e).value();
    if (eng->Start(base::Background())) std::abort();
  }
  ~Bench() {
    eng.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// n flows spread over `apps` apps; totals grow by `step` per call.
std::vector<FlowSample> makeBatch(int n, int apps, uint64_t total, int first = 0) {
  std::vector<FlowSample> batch;
  batch.reserve(static_cast<size_t>(n));
  for (int i = first; i < first + n; ++i) {
    FlowSample s;
    s.key.proto = Proto::kTCP;
    s.key.local = AddrPort(Addr::From4Uint(0x0a000002), static_cast<uint16_t>(1024 + i % 60000));
    s.key.remote = AddrPort(Addr::From4Uint(0x08080000u + static_cast<uint32_t>(i / 60000 * 256 + i % 251)),
                            static_cast<uint16_t>(443 + i % 7));
    int app = i % apps;
    s.proc.pid = 1000 + app;
    s.proc.path = "/Applications/App" + std::to_string(app) + ".app/Contents/MacOS/App" + std::to_string(app);
    s.proc.name = "App" + std::to_string(app);
    s.hasTotals = true;
    s.inTotal = total;
    s.outTotal = total / 2;
    batch.push_back(std::move(s));
  }
  return batch;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Registered first so that it runs before the other benchmarks have grown
// the heap: RSS then shows what the engine itself takes.
void BM_Memory100kFlows(benchmark::State& state) {
  for (auto _ : state) {
    long before = rssKiB();
    auto b = std::make_unique<Bench>();
    b->eng->Samples({});
    for (int first = 0; first < 100000; first += 5000) b->eng->Samples(makeBatch(5000, 2000, 1000, first));
    b->clock.Advance(std::chrono::seconds(1));
    b->eng->Tick(b->clock.Now());
    long after = rssKiB();
    state.counters["engineMiB"] = static_cast<double>(after - before) / 1024.0;
  }
}
BENCHMARK(BM_Memory100kFlows)->Unit(benchmark::kMillisecond)->Iterations(1);

// Times one tick per iteration over 100,000 flows of 2,000 apps; the
// flows' new totals are fed untimed before each. With `warm`, a first
// untimed tick runs before, so the day already holds every endpoint, as
// for every tick but the first of a flow.
void timeTicks(benchmark::State& state, Bench& b, bool warm) {
  b.eng->Samples({});
  uint64_t total = 0;
  if (warm) {
    total += 1000;
    b.eng->Samples(makeBatch(100000, 2000, total));
    b.clock.Advance(std::chrono::seconds(1));
    b.eng->Tick(b.clock.Now());
  }
  for (auto _ : state) {
    state.PauseTiming();
    total += 1000;
    b.eng->Samples(makeBatch(100000, 2000, total));
    b.clock.Advance(std::chrono::seconds(1));
    state.ResumeTiming();
    b.eng->Tick(b.clock.Now());
  }
}

void BM_Tick100kFlows(benchmark::State& state) {
  Bench b;
  timeTicks(state, b, false);
}
BENCHMARK(BM_Tick100kFlows)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_Tick100kFlowsSteady(benchmark::State& state) {
  Bench b;
  timeTicks(state, b, true);
}
BENCHMARK(BM_Tick100kFlowsSteady)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_Samples10k(benchmark::State& state) {
  Bench b;
  b.eng->Samples({});
  uint64_t total = 0;
  std::vector<std::vector<FlowSample>> batches;
  for (int i = 0; i < 4; ++i) batches.push_back(makeBatch(10000, 500, total += 100));
  size_t i = 0;
  for (auto _ : state) {
    b.eng->Samples(batches[i++ % batches.size()]);
  }
}
BENCHMARK(BM_Samples10k)->Unit(benchmark::kMillisecond);

void add10kRules(Bench& b) {
  ImportRequest req;
  for (int i = 0; i < 10000; ++i) {
    Rule r;
    r.enabled = true;
    r.app.path = "/Applications/App" + std::to_string(i % 2000) + ".app";
    switch (i % 4) {
      case 0:
        r.kind = "limit";
        r.in = 100000 + static_cast<uint64_t>(i);
        break;
      case 1:
        r.kind = "block";
        r.remote = {"10." + std::to_string(i % 250) + ".0.0/16"};
        r.ports = {"443", "8000-8080"};
        break;
      case 2:
        r.kind = "allow";
        r.direction = "out";
        break;
      default:
        r.kind = "priority";
        r.priority = i % 5;
        break;
    }
    req.rules.push_back(std::move(r));
  }
  if (!b.eng->Import(std::move(req)).ok()) std::abort();
}

// The tick with 10,000 rules naming the 2,000 apps: every app's limits,
// blocks and priority are marked each second.
void BM_Tick100kFlows10kRules(benchmark::State& state) {
  Bench b;
  add10kRules(b);
  timeTicks(state, b, true);
}
BENCHMARK(BM_Tick100kFlows10kRules)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ApplyPolicy10kRulesUnchanged(benchmark::State& state) {
  Bench b;
  add10kRules(b);
  for (auto _ : state) b.eng->ApplyPolicy(false);
}
BENCHMARK(BM_ApplyPolicy10kRulesUnchanged)->Unit(benchmark::kMillisecond);

// Forced: the policy is handed to the backend every time, as when every
// entry changed.
void BM_ApplyPolicy10kRulesForced(benchmark::State& state) {
  Bench b;
  add10kRules(b);
  for (auto _ : state) b.eng->ApplyPolicy(true);
}
BENCHMARK(BM_ApplyPolicy10kRulesForced)->Unit(benchmark::kMillisecond);

void BM_SnapshotWithFlows10k(benchmark::State& state) {
  Bench b;
  b.eng->Samples({});
  b.eng->Samples(makeBatch(10000, 500, 1000));
  b.eng->Samples(makeBatch(10000, 500, 5000));
  b.clock.Advance(std::chrono::seconds(1));
  b.eng->Tick(b.clock.Now());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = b.eng->Snapshot(true);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The text itself, to compare two builds' snapshots byte for byte.
  if (const char* path = std::getenv("RR_SNAPSHOT_DUMP")) std::ofstream(path, std::ios::trunc) << b.eng->Snapshot(true);
}
BENCHMARK(BM_SnapshotWithFlows10k)->Unit(benchmark::kMillisecond);


}  // namespace
