// The macOS backend: one nettop observation of a busy machine through the
// main loop's process step, and how late the engine's ticks and answers come
// when applying a policy runs a slow pfctl.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/engine.h"
#include "darwin/backend.h"
#include "darwin/fake_mac.h"

namespace {

using namespace rr;
using namespace std::chrono_literals;
using darwin::testing::End;
using darwin::testing::FakeMac;
using darwin::testing::ScriptStream;

// Counts asks and samples and drops everything else, so the sink adds almost nothing to the
// measured time.
class NullSink : public core::Sink {
 public:
  void Ask(const core::AskRequest&) override { ++asks; }
  void DNS(const std::string&, const std::vector<core::Addr>&) override {}
  void Log(std::string_view, std::string_view) override {}
  void Samples(const std::vector<core::FlowSample>& batch) override { samples += batch.size(); }
  size_t asks = 0;
  size_t samples = 0;
};

// mkdtemp replaces the X characters in place, so each call gives a new folder. The array is copied
// into the returned string; removing the folder is up to the caller.
std::string tempDir() {
  char tmpl[] = "/tmp/rr-darwin-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  return tmpl;
}

// 5,000 sockets of 250 processes, every process known to ps.
std::vector<monitor::SockRow> machine(uint64_t bytes, std::map<int, std::string>& procs) {
  std::vector<monitor::SockRow> rows;
  for (int p = 0; p < 250; ++p) {
    const int pid = 1000 + p;
    const std::string name = "app" + std::to_string(p);
    // Filled alongside the rows so that the caller can give the fake ps the same pids.
    procs[pid] = "/Applications/" + name + ".app/Contents/MacOS/" + name;
    for (int s = 0; s < 20; ++s) {
      monitor::SockRow r;
      r.pid = pid;
      r.name = name;
      r.proto = s % 4 == 0 ? core::Proto::kUDP : core::Proto::kTCP;
      // Gives every socket its own local port, from 20000 (p = 0, s = 0) to 24999 (p = 249, s =
      // 19), which still fits 16 bits.
      const uint16_t port = static_cast<uint16_t>(20000 + p * 20 + s);
      r.local = *core::ParseAddrPort("192.168.1.2:" + std::to_string(port));
      // The remainder keeps the third octet below 200, so the text parses for all 250 processes;
      // the result is dereferenced unchecked.
      r.remote = *core::ParseAddrPort("17.0." + std::to_string(p % 200) + "." + std::to_string(s + 1) + ":443");
      r.state = r.proto == core::Proto::kTCP ? "established" : "";
      r.in = bytes * (s + 1);
      r.out = bytes;
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

void BM_ProcessObservation(benchmark::State& state) {
  const std::string dir = tempDir();
  base::FakeWaitClock clock;
  auto mac = std::make_shared<FakeMac>(clock);
  std::map<int, std::string> procs;
  std::vector<monitor::SockRow> rows = machine(1000, procs);
  mac->setProcs(procs);

  darwin::Options opts;
  opts.dataDir = dir;
  opts.runner = mac;
  opts.log = [](std::string_view, std::string_view) {};
  darwin::Hooks hooks;
  hooks.clock = &clock;
  hooks.root = true;
  hooks.listIfaces = [] { return std::vector<std::string>{"en0"}; };
  // No path comes from the pid lookup, which leaves the fake ps table set above to name the
  // processes.
  hooks.execPath = [](int) { return std::string(); };
  auto b = darwin::newBackend(opts, hooks);
  NullSink sink;
  b->setSinkForTest(&sink);
  core::Policy p;
  p.enforce = true;
  p.askApps = {{"name:nothing-running", true}};
  p.knownApps = {{"/applications/app1.app", true}};
  if (b->Apply(p)) std::abort();

  auto ctx = base::Background();
  b->process(ctx, rows, true, true, false);  // the baseline; resolves every process
  // Taken after the baseline, so the check below the loop notices any ps run that happened inside
  // it and would have distorted the timing.
  const int psRuns = mac->psRuns();
  uint64_t bytes = 1000;
  for (auto _ : state) {
    bytes += 1500;
    // The counters are totals, so they must grow between observations for there to be new traffic.
    // Rows are changed in place with the timer paused: the sockets stay the same and only the
    // process step is timed.
    state.PauseTiming();
    for (auto& r : rows) {
      r.in += 1500;
      r.out += 700;
    }
    state.ResumeTiming();
    b->process(ctx, rows, true, false, false);
  }
  if (mac->psRuns() != psRuns) state.SkipWithError("ps ran again: processes were not resolved");
  state.counters["sockets"] = static_cast<double>(rows.size());
  // The extra one stands for the baseline call, which reports to the same sink: nine timed
  // iterations are divided by ten.
  state.counters["samples/obs"] = static_cast<double>(sink.samples) / static_cast<double>(state.iterations() + 1);
  // The backend holds a pointer to the sink, which is declared later and would be destroyed first.
  // Resetting it here ends that use, and also comes before its data folder is removed.
  b.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ProcessObservation)->Unit(benchmark::kMillisecond);

// A runner whose pfctl takes `slow` (real time) before it answers.
class SlowPfctl : public FakeMac {
 public:
  SlowPfctl(const base::Clock& clock, base::Duration slow) : FakeMac(clock), slow_(slow) {}
  using FakeMac::Run;
  // Only pfctl is delayed; every command, pfctl included, is then answered by the fake. The run is
  // counted before the wait, so one still in progress is already in pfctlRuns.
  base::CommandResult Run(const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
                          std::optional<std::string_view> input) override {
    if (path == darwin::kPfctlPath) {
      ++pfctlRuns;
      ctx->WaitFor(slow_);
    }
    return FakeMac::Run(ctx, path, args, input);
  }
  std::atomic<int> pfctlRuns{0};

 private:
  base::Duration slow_;
};

// The engine with this backend as root, whose pfctl takes 2 s. A rule that
// ends after a few seconds makes the 15th tick apply a changed policy (the
// anchor is emptied and pf's reference released: two pfctl runs). Measures
// the longest gap between "tick" events, and the latency of Status and of a
// rule change asked while that application runs.
void BM_EngineTicksWithSlowPfctl(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = tempDir();
    auto mac = std::make_shared<SlowPfctl>(base::SystemClock(), 2s);
    // An empty script that hangs at its end: nettop delivers no rows, leaving ticks and policy
    // changes as the work being measured.
    mac->nettop = [](const base::ContextPtr& ctx, size_t) -> base::Result<std::unique_ptr<base::ByteStream>> {
      return std::unique_ptr<base::ByteStream>(new ScriptStream(ctx, {}, End::kHang));
    };
    darwin::Options opts;
    opts.dataDir = dir + "/backend";
    opts.runner = mac;
    opts.log = [](std::string_view, std::string_view) {};
    darwin::Hooks hooks;
    hooks.root = true;
    hooks.listIfaces = [] { return std::vector<std::string>{"en0"}; };
    auto backend = darwin::newBackend(opts, hooks);

    // Guards ticks, which the engine's callback appends to while this thread polls the count.
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> ticks;
    auto emit = [&](std::string_view event, std::string) {
      if (event != "tick") return;
      std::lock_guard lk(mu);
      ticks.push_back(std::chrono::steady_clock::now());
    };
    core::EngineOptions eo;
    // Fails at once, so no real name lookup can add to the delays.
    eo.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<core::Addr>> {
      return base::Error::New("offline");
    };
    auto eng = core::Engine::New(backend.get(), dir, emit, [](std::string_view, std::string_view) {}, eo);
    if (!eng.ok()) std::abort();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if ((*eng)->Start(ctx)) std::abort();

    core::Rule r;
    r.name = "ends soon";
    r.enabled = true;
    r.kind = "limit";
    r.direction = "in";
    r.in = 125000;
    // Long past by the 15th tick at one tick a second, so that tick finds the rule ended.
    r.until = base::Time::Now().Add(5s);
    auto t0 = std::chrono::steady_clock::now();
    if (!(*eng)->AddRule(r).ok()) std::abort();
    // The figure to compare addDuring with: a rule added before the expiry has started any
    // application.
    const double addFirst = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Probe Status every 100 ms; add one more rule at the 15th tick.
    std::atomic<bool> stop{false};
    // A plain double written only by the prober thread; it may be read only after the join below.
    double worstStatus = 0;
    std::thread prober([&] {
      while (!stop.load()) {
        auto s = std::chrono::steady_clock::now();
        std::string st = (*eng)->Status();
        benchmark::DoNotOptimize(st);
        // The pause follows the call, so a stalled Status shows up as one long probe rather than
        // several short ones.
        worstStatus = std::max(worstStatus, std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
        std::this_thread::sleep_for(100ms);
      }
    });
    auto tickCount = [&] {
      std::lock_guard lk(mu);
      return ticks.size();
    };
    while (tickCount() < 15) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // the 15th tick's application is running
    core::Rule other = r;
    other.name = "asked meanwhile";
    // The copied end time has already passed by now; without clearing it the new rule would be
    // over before it was added.
    other.until.reset();
    other.in = 250000;
    auto a0 = std::chrono::steady_clock::now();
    if (!(*eng)->AddRule(other).ok()) std::abort();
    const double addDuring = std::chrono::duration<double>(std::chrono::steady_clock::now() - a0).count();
    while (tickCount() < 18) std::this_thread::sleep_for(20ms);
    // Three more ticks have been recorded since the 15th, so a gap opened by the slow application
    // is already in the list.
    stop = true;
    // The prober calls into the engine, so it has to finish before the engine is stopped and
    // destroyed.
    prober.join();
    cancel();
    (*eng)->Wait();
    double worstGap = 0;
    {
      std::lock_guard lk(mu);
      // Compares neighbours, starting at the second tick. Ticks at 14, 15 and 16 s give 1 s; a
      // tick held up by two pfctl runs of 2 s would show a gap of about 4 s or more.
      for (size_t i = 1; i < ticks.size(); ++i) {
        worstGap = std::max(worstGap, std::chrono::duration<double>(ticks[i] - ticks[i - 1]).count());
      }
    }
    (void)backend->Close();
    // The engine was given a raw pointer to the backend, so it goes first.
    eng->reset();
    backend.reset();
    state.counters["worst_tick_gap_s"] = worstGap;
    state.counters["status_worst_s"] = worstStatus;
    state.counters["addrule_first_s"] = addFirst;
    state.counters["addrule_during_apply_s"] = addDuring;
    // Covers the whole iteration, including runs from start-up, both AddRule calls and closing.
    // The local shared pointer keeps the runner alive after the backend is gone.
    state.counters["pfctl_runs"] = mac->pfctlRuns.load();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}
// One iteration lasts at least 18 ticks, so it is not repeated. Nearly all of that is waiting,
// which CPU time would not show.
BENCHMARK(BM_EngineTicksWithSlowPfctl)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
