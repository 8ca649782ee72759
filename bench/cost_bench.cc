// What the engine costs while it waits and while it answers history
// queries: the idle tick with 10,000 mixed rules, "history.connections" over
// 30 days of 20,000 and of 50,001 endpoints and over 400 days of 2,000, cold
// (the files' pages dropped from the page cache) and warm, its memory (peak,
// eight queries in flight, what stays afterwards), and the log lines of a
// start with 2,000 rules waiting for addresses. Beside each query the floor:
// a plain read of the same day files, cold and warm.
//
// Memory figures depend on what ran before in the process; run them alone:
//   cost_bench --benchmark_filter=Memory --benchmark_min_time=0.2
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "cost_data.h"
#include "null_backend.h"
#include "temp_dir.h"

namespace {

// As the engine's start-up does (src/main.cpp), before any thread runs.
const bool kLeanAllocator = (rr::base::UseLeanAllocator(), true);

using namespace rr;
using namespace rr::core;
using namespace std::chrono_literals;

using rr::bench::NullBackend;

const bench::StoreShape kAll{"all-400x2000", 400, 200, 2000};
const bench::StoreShape k30d20k{"30d-20000", 30, 200, 20000};
const bench::StoreShape k30d50k{"30d-50001", 30, 200, 50001};

struct Data {
  base::Time now;
  std::string base;
  bench::Store all, d20k, d50k;

  static Data& Get() {
    static Data d;
    return d;
  }

 private:
  Data() {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    now = base::Time::LocalDate(2026, 3, 10, 12, 0, 0);
    const char* env = ::getenv("RR_COST_BENCH_DIR");
    base = env ? env : std::string(RR_BINARY_DIR) + "/cost-data";
    all = bench::MakeStore(base, kAll, now);
    d20k = bench::MakeStore(base, k30d20k, now);
    d50k = bench::MakeStore(base, k30d50k, now);
  }
};

// Drops the pages of every file under `dir` from the page cache.
void DropCache(const std::string& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The peak resident size while alive (exact, from the kernel's high-water
// mark, reset at creation).
class PeakRss {
 public:
  PeakRss() : base_(bench::RssKiB()) {
    if (!bench::ResetPeak()) std::abort();
  }
  void Stop() { peak_ = bench::PeakKiB(); }
  long BaseKiB() const { return base_; }
  long PeakKiB() const { return peak_; }

 private:
  long base_;
  long peak_ = 0;
};

struct EngineOn {
  NullBackend be;
  std::unique_ptr<base::FakeClock> clock;
  std::unique_ptr<Engine> eng;
  std::vector<std::string> lines;  // log lines
  std::mutex mu;                   // guards lines; a leaf

  EngineOn(const std::string& dir, base::Time now) {
    clock = std::make_unique<base::FakeClock>(now);
    EngineOptions opts;
    opts.clock = clock.get();
    opts.runLoops = false;
    opts.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<Addr>> {
      return base::Error::New("offline");
    };
    auto logf = [this](std::string_view level, std::string_view text) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(level) + " " + std::string(text));
    };
    auto e = Engine::New(&be, dir, nullptr, logf, opts);
    if (!e.ok()) std::abort();
    eng = std::move(e).value();
    if (eng->Start(base::Background())) std::abort();
  }
};

// The span of "30d" and of "all" as the method computes it.
std::pair<base::Time, base::Time> Span(base::Time now, int days) {
  if (days <= 0) return {base::Time{}, now};
  return {now.Add(-std::chrono::hours(24) * days), now};
}

std::string Query(Engine& eng, base::Time now, int days) {
  auto [from, to] = Span(now, days);
  auto r = eng.history().Connections(from, to, "", 2000);
  auto text = base::json::Encode(r);
  return text.ok() ? *text : std::string();
}

// ---------------------------------------------------------------------------
// Idle tick

// The idle engines' folder, removed when the program ends.
std::string IdleDir() {
  static rr::testing::TempDir dir{"cost-idle"};
  return dir.path();
}

// One iteration is one minute of an idle engine: 60 ticks, the 15-second
// step four times and one flush; the figure is per tick.
void BM_IdleTick10kRules(benchmark::State& state) {
  const std::string dir = IdleDir() + "/tick";
  std::filesystem::remove_all(dir);
  EngineOn e(dir, base::Time::LocalDate(2026, 3, 10, 7, 50, 0));
  ImportRequest req;
  req.rules = bench::MixedRules();
  if (!e.eng->Import(std::move(req)).ok()) std::abort();
  e.eng->ApplyPolicy(false);
  double cpu = 0;
  for (auto _ : state) {
    struct timespec a, b;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (int n = 1; n <= 60; ++n) {
      e.clock->Advance(1s);
      const base::Time now = e.clock->Now();
      e.eng->Tick(now);
      if (n % Engine::kMaintainEvery == 0) e.eng->Maintain(now);
      if (n % Engine::kFlushEvery == 0) e.eng->Flush();
    }
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    cpu += static_cast<double>(b.tv_sec - a.tv_sec) * 1e3 + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e6;
  }
  state.counters["cpuMsPerTick"] = cpu / (static_cast<double>(state.iterations()) * 60);
}
// The time shown is per minute of engine time (60 ticks).
BENCHMARK(BM_IdleTick10kRules)->Unit(benchmark::kMillisecond)->Iterations(3);

// A start with the 10,000 rules already saved: the log lines it writes (2,000
// of the rules name domains that have no address yet).
void BM_StartWarnings10kRules(benchmark::State& state) {
  const std::string dir = IdleDir() + "/start";
  std::filesystem::remove_all(dir);
  {
    EngineOn seed(dir, base::Time::LocalDate(2026, 3, 10, 12, 0, 0));
    ImportRequest req;
    req.rules = bench::MixedRules();
    if (!seed.eng->Import(std::move(req)).ok()) std::abort();
  }
  size_t warn = 0, waiting = 0;
  for (auto _ : state) {
    EngineOn e(dir, base::Time::LocalDate(2026, 3, 10, 12, 0, 0));
    e.eng->ResolveDomains(base::Background());
    std::lock_guard lk(e.mu);
    warn = 0;
    waiting = 0;
    for (const auto& l : e.lines) {
      if (l.rfind("warn ", 0) == 0) ++warn;
      if (l.find("waiting") != std::string::npos || l.find("wait for") != std::string::npos) ++waiting;
    }
  }
  state.counters["warnLines"] = static_cast<double>(warn);
  state.counters["waitLines"] = static_cast<double>(waiting);
}
BENCHMARK(BM_StartWarnings10kRules)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---------------------------------------------------------------------------
// history.connections

void Floor(benchmark::State& state, const bench::Store& s, bool cold) {
  std::string buf;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropCache(s.dir);
      state.ResumeTiming();
    }
    size_t bytes = 0;
    for (const auto& f : s.files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      buf.resize(std::filesystem::file_size(f));
      ssize_t n;
      size_t got = 0;
      while ((n = ::read(fd, buf.data() + got, buf.size() - got)) > 0) got += static_cast<size_t>(n);
      ::close(fd);
      bytes += got;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["MB"] = static_cast<double>(s.bytes) / 1e6;
}

void Connections(benchmark::State& state, const bench::Store& s, int days, bool cold) {
  Data& d = Data::Get();
  EngineOn e(s.root, d.now);
  long peak = 0;
  const long before = bench::RssKiB();
  // The first query over day files that were never queried (it leaves
  // derived tables behind for the next ones), timed on its own.
  std::filesystem::remove_all(s.dir + "/.endpoint-index");
  const auto t0 = std::chrono::steady_clock::now();
  (void)Query(*e.eng, d.now, days);
  state.counters["firstQueryMs"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  size_t bytes = 0;
  double cpu = 0;
  // Queries over the same days differ in cost: the first ones fold every
  // day, later ones read the fold kept from them.
  double fastest = 1e300, slowest = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropCache(s.dir);
      state.ResumeTiming();
    }
    PeakRss p;
    const double c0 = bench::ProcessCpuMs();
    const auto w0 = std::chrono::steady_clock::now();
    std::string r = Query(*e.eng, d.now, days);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    fastest = std::min(fastest, ms);
    slowest = std::max(slowest, ms);
    cpu += bench::ProcessCpuMs() - c0;
    p.Stop();
    peak = std::max(peak, p.PeakKiB() - before);
    bytes = r.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["cpuMsAllThreads"] = cpu / static_cast<double>(state.iterations());
  state.counters["fastestMs"] = fastest;
  state.counters["slowestMs"] = slowest;
  state.counters["peakMiBAboveIdle"] = static_cast<double>(peak) / 1024.0;
  state.counters["replyBytes"] = static_cast<double>(bytes);
  state.counters["MB"] = static_cast<double>(s.bytes) / 1e6;
}

#define COST_ROW(name, store, days)                                                             \
  void BM_Floor_##name##_Cold(benchmark::State& st) { Floor(st, Data::Get().store, true); }    \
  BENCHMARK(BM_Floor_##name##_Cold)->Unit(benchmark::kMillisecond)->Iterations(3);             \
  void BM_Connections_##name##_Cold(benchmark::State& st) {                                    \
    Connections(st, Data::Get().store, days, true);                                            \
  }                                                                                            \
  BENCHMARK(BM_Connections_##name##_Cold)->Unit(benchmark::kMillisecond)->Iterations(3);       \
  void BM_Floor_##name##_Warm(benchmark::State& st) { Floor(st, Data::Get().store, false); }   \
  BENCHMARK(BM_Floor_##name##_Warm)->Unit(benchmark::kMillisecond)->Iterations(5);             \
  void BM_Connections_##name##_Warm(benchmark::State& st) {                                    \
    Connections(st, Data::Get().store, days, false);                                           \
  }                                                                                            \
  BENCHMARK(BM_Connections_##name##_Warm)->Unit(benchmark::kMillisecond)->Iterations(5);

COST_ROW(30d_20000, d20k, 30)
COST_ROW(30d_50001, d50k, 30)
COST_ROW(All_400x2000, all, 0)

// "30d" over the 30 days x 20,000 endpoints while today already holds
// 20,000 endpoints of its own, half of them also seen yesterday: the cost
// of folding a busy today on top of the kept fold of the closed days.
void BM_Connections_30d_20000_BusyToday(benchmark::State& state) {
  Data& d = Data::Get();
  const bench::Store& s = d.d20k;
  const std::string todayFile = s.dir + "/" + d.now.LocalDateString() + ".json";
  {
    EngineOn e(s.root, d.now);
    const history::DayFile today = bench::MakeDay(s.shape, history::dayfile::LocalDay(d.now), 0);
    const base::Time t = d.now.Add(-std::chrono::minutes(1));
    for (const auto& [key, c] : today.conns) {
      e.eng->history().Add(t, c.app, "", c.in, c.out);
      e.eng->history().AddConn(t, c.app, c.remote, c.domain, c.proto, c.in, c.out);
    }
    for (int i = 0; i < 3; ++i) (void)Query(*e.eng, d.now, 30);  // folds, then keeps the fold
    double cpu = 0;
    for (auto _ : state) {
      const double c0 = bench::ProcessCpuMs();
      std::string r = Query(*e.eng, d.now, 30);
      cpu += bench::ProcessCpuMs() - c0;
      benchmark::DoNotOptimize(r);
    }
    state.counters["cpuMsAllThreads"] = cpu / static_cast<double>(state.iterations());
  }
  std::filesystem::remove(todayFile);  // the other rows have an empty today
}
BENCHMARK(BM_Connections_30d_20000_BusyToday)->Unit(benchmark::kMillisecond)->Iterations(5);

// Eight "all" queries at once: the peak above the idle size, and what is
// still held once they have all returned.
void BM_Memory_EightAllQueries(benchmark::State& state) {
  Data& d = Data::Get();
  EngineOn e(d.all.root, d.now);
  long before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    before = bench::RssKiB();
    PeakRss p;
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { (void)Query(*e.eng, d.now, 0); });
    for (auto& t : ts) t.join();
    p.Stop();
    peak = p.PeakKiB() - before;
    after = bench::RssKiB() - before;
  }
  state.counters["idleMiB"] = static_cast<double>(before) / 1024.0;
  state.counters["peakMiBAboveIdle"] = static_cast<double>(peak) / 1024.0;
  state.counters["heldMiBAfter"] = static_cast<double>(after) / 1024.0;
}
BENCHMARK(BM_Memory_EightAllQueries)->Unit(benchmark::kMillisecond)->Iterations(1);

// One "all" query, then the resident size is watched for up to 10 seconds
// until it is back within 20% of what it was before the query.
void BM_Memory_AfterOneAllQuery(benchmark::State& state) {
  Data& d = Data::Get();
  EngineOn e(d.all.root, d.now);
  long before = 0, right = 0, settled = 0;
  double waited = 0;
  for (auto _ : state) {
    before = bench::RssKiB();
    (void)Query(*e.eng, d.now, 0);
    right = bench::RssKiB();
    const auto t0 = std::chrono::steady_clock::now();
    settled = right;
    while (settled > before * 12 / 10 && std::chrono::steady_clock::now() - t0 < 10s) {
      std::this_thread::sleep_for(100ms);
      settled = bench::RssKiB();
    }
    waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["beforeMiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rightAfterMiB"] = static_cast<double>(right) / 1024.0;
  state.counters["settledMiB"] = static_cast<double>(settled) / 1024.0;
  state.counters["settleSeconds"] = waited;
}
BENCHMARK(BM_Memory_AfterOneAllQuery)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
