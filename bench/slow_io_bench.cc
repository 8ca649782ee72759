// The engine next to a slow disk and a slow packet filter: how late the
// tick comes and how fast reads answer while a settings save, a day's
// rollover or an application of the policy is under way. Figures are real
// milliseconds, in the counters; each has a quiet figure to compare with.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gate_fs.h"
#include "core/engine.h"
#include "null_backend.h"

namespace {

using namespace rr;
using namespace rr::core;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A backend whose applications fail after `delay` (so the policy stays
// stale and the 15-second step retries it), except the first, at start.
class SlowBackend : public rr::bench::NullBackend {
 public:
  explicit SlowBackend(std::chrono::milliseconds delay) : delay_(delay) {}
  base::Error Apply(const Policy&) override {
    if (calls_++ == 0) return base::Error::New("pf is busy");
    std::this_thread::sleep_for(delay_);
    return base::Error::New("pf is busy");
  }
  std::string Name() override { return "slow"; }

 private:
  const std::chrono::milliseconds delay_;
  std::atomic<int> calls_{0};
};

struct Bench {
  std::string dir;
  base::FakeClock clock{base::Time::LocalDate(2024, 1, 16, 12, 0, 0)};
  base::testing::GateFS fs;
  std::unique_ptr<Engine> eng;

  Bench(Backend& be, bool loops, const base::Clock* realClock = nullptr, EmitFunc emit = nullptr) {
    char tmpl[] = "/tmp/rr-slow-io-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    EngineOptions opts;
    opts.clock = realClock ? realClock : &clock;
    opts.fs = &fs;
    opts.runLoops = loops;
    opts.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<Addr>> {
      return base::Error::New("offline");
    };
    auto e = Engine::New(&be, dir, std::move(emit), nullptr, opts);
    if (!e.ok()) std::abort();
    eng = std::move(e).value();
  }
  ~Bench() {
    eng.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

class NullBackend : public SlowBackend {
 public:
  NullBackend() : SlowBackend(std::chrono::milliseconds(0)) {}
  base::Error Apply(const Policy&) override { return {}; }
};

// n flows of distinct remote hosts over 100 apps.
std::vector<FlowSample> flows(int n, uint64_t total) {
  std::vector<FlowSample> batch;
  batch.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    FlowSample s;
    s.key.proto = Proto::kTCP;
    s.key.local = AddrPort(Addr::From4Uint(0x0a000002), static_cast<uint16_t>(1024 + i % 60000));
    s.key.remote = AddrPort(Addr::From4Uint(0x08000000u + static_cast<uint32_t>(i)), 443);
    s.proc.pid = 1000 + i % 100;
    s.proc.path = "/Applications/App" + std::to_string(i % 100) + ".app";
    s.proc.name = "App" + std::to_string(i % 100);
    s.hasTotals = true;
    s.inTotal = total;
    s.outTotal = total / 2;
    batch.push_back(std::move(s));
  }
  return batch;
}

Rule blockRule(int i) {
  Rule r;
  r.kind = "block";
  r.enabled = true;
  r.app.path = "/Applications/B" + std::to_string(i) + ".app";
  return r;
}

// A tick and a "status.get" with every flush of the disk taking
// `range(0)` ms, sent 100 ms into a "rules.add" (0: no rules.add, the quiet
// figures); and how long that rules.add took to be answered.
void BM_TickAndStatusDuringRulesAdd(benchmark::State& state) {
  NullBackend be;
  Bench b(be, false);
  if (b.eng->Start(base::Background())) std::abort();
  b.eng->Samples({});
  b.eng->Samples(flows(1000, 1000));
  b.eng->Tick(b.clock.Now());
  b.fs.SetDelay(std::chrono::milliseconds(state.range(0)));
  int n = 0;
  std::vector<double> tick, status, add;
  for (auto _ : state) {
    std::thread adder;
    std::atomic<double> addMs{0};
    if (state.range(0) > 0) {
      adder = std::thread([&, i = n++] {
        const auto t0 = Clock::now();
        if (!b.eng->AddRule(blockRule(i)).ok()) std::abort();
        addMs = msSince(t0);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    b.clock.Advance(std::chrono::seconds(1));
    auto t0 = Clock::now();
    b.eng->Tick(b.clock.Now());
    tick.push_back(msSince(t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(b.eng->Status());
    status.push_back(msSince(t0));
    if (adder.joinable()) adder.join();
    add.push_back(addMs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["tick_ms"] = median(tick);
  state.counters["status_ms"] = median(status);
  state.counters["add_ms"] = median(add);
}
BENCHMARK(BM_TickAndStatusDuringRulesAdd)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5)
    ->UseRealTime();

// The tick that opens a new day after a day of 50,001 endpoints, against
// the tick before it (the quiet figure).
void BM_MidnightTick50kEndpoints(benchmark::State& state) {
  NullBackend be;
  Bench b(be, false);
  if (b.eng->Start(base::Background())) std::abort();
  b.clock.Set(base::Time::LocalDate(2024, 1, 16, 23, 59, 58));
  b.eng->Samples({});
  uint64_t total = 1000;
  b.eng->Samples(flows(50001, total));
  std::vector<double> quiet, midnight, after;
  for (auto _ : state) {
    // The day's last second, then its first one.
    total += 1000;
    b.eng->Samples(flows(50001, total));
    b.clock.Advance(std::chrono::seconds(1));
    auto t0 = Clock::now();
    b.eng->Tick(b.clock.Now());
    quiet.push_back(msSince(t0));
    total += 1000;
    b.eng->Samples(flows(50001, total));
    b.clock.Advance(std::chrono::seconds(1));
    t0 = Clock::now();
    b.eng->Tick(b.clock.Now());
    midnight.push_back(msSince(t0));
    // What the disk task does after the rollover, not timed.
    b.eng->Flush();
    // The ticks that follow, which finish the new day's entries: the
    // slowest of them.
    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
      total += 1000;
      b.eng->Samples(flows(50001, total));
      b.clock.Advance(std::chrono::seconds(1));
      t0 = Clock::now();
      b.eng->Tick(b.clock.Now());
      slowest = std::max(slowest, msSince(t0));
    }
    after.push_back(slowest);
    b.eng->Flush();
    b.clock.Advance(std::chrono::seconds(86378));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["quiet_tick_ms"] = median(quiet);
  state.counters["midnight_tick_ms"] = median(midnight);
  state.counters["after_midnight_max_ms"] = median(after);
}
BENCHMARK(BM_MidnightTick50kEndpoints)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The running engine with every application of the policy taking
// `range(0)` ms (and failing, so the 15-second step retries it) over 20 s
// of real time: the largest lateness of a tick past its one-second beat,
// and the slowest "status.get" sent every 100 ms.
void BM_TicksWithSlowBackend(benchmark::State& state) {
  for (auto _ : state) {
    SlowBackend be{std::chrono::milliseconds(state.range(0))};
    std::mutex mu;
    std::vector<Clock::time_point> ticks;
    auto emit = [&](std::string_view name, std::string) {
      if (name != "tick") return;
      std::lock_guard lk(mu);
      ticks.push_back(Clock::now());
    };
    Bench b(be, true, &base::SystemClock(), emit);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (b.eng->Start(ctx)) std::abort();
    double slowest = 0;
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(b.eng->Status());
      slowest = std::max(slowest, msSince(t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    cancel();
    b.eng->Wait();
    double late = 0;
    std::lock_guard lk(mu);
    // The gaps between ticks, and the one from the last tick to the end of
    // the watch (a loop that hangs sends none after it).
    ticks.push_back(end);
    for (size_t i = 1; i < ticks.size(); ++i) {
      late = std::max(late, std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count() - 1000);
    }
    ticks.pop_back();
    state.counters["tick_late_ms"] = late;
    state.counters["status_max_ms"] = slowest;
    state.counters["ticks"] = static_cast<double>(ticks.size());
  }
}
BENCHMARK(BM_TicksWithSlowBackend)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->UseRealTime();

}  // namespace
