// Usage history queries over a large store: 400 days of 200 apps, the last
// 30 closed days holding 50,000 endpoints each. The store is generated once
// in a temporary folder. Beside the queries the same files are read plainly
// and parsed with nlohmann::json, the floor the queries compare against.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "history/codec.h"
#include "history/history.h"

namespace {

using namespace std::chrono_literals;
namespace history = rr::history;
namespace base = rr::base;

// Generates day files once, then times history queries, plain reads and parsers over them. The
// store is a process-wide singleton holding the folder, the file lists, the byte totals and a fake
// clock; the query benchmarks each open their own history on that folder. The lists and totals let
// the floor benchmarks walk the same files and report throughput. The tick benchmark borrows only
// the clock and time and writes to a folder of its own.
constexpr int kDays = 400;
constexpr int kApps = 200;
constexpr int kDenseDays = 30;
// Consecutive dense days shift their ids by half of this, so thirty days hold 29 * 25,000 + 50,000
// = 775,000 distinct endpoints.
constexpr int kEndpoints = 50000;

class Store {
 public:
  // The store is built on the first call, so whichever benchmark runs first waits for it, but
  // before its timed loop. The static is destroyed at normal exit, which is when a temporary
  // folder goes away.
  static Store& Get() {
    static Store store;
    return store;
  }

  std::string dir;
  base::Time now;
  std::vector<std::string> files;
  std::vector<std::string> dense_files;
  std::unique_ptr<base::FakeClock> clock;
  size_t total_bytes = 0;
  size_t dense_bytes = 0;

 private:
  // The time zone is set before any local date is computed, because file names and day bounds
  // depend on it. The zone has daylight saving, and 400 days back from 10 March 2026 reach 3
  // February 2025, so the store spans both clock changes of 2025.
  Store() {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // RR_HISTORY_BENCH_DIR keeps the generated store between runs.
    if (const char* keep = ::getenv("RR_HISTORY_BENCH_DIR")) {
      root_ = keep;
      keep_ = true;
    } else {
      char tmpl[] = "/tmp/rr-history-bench-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) std::abort();
      root_ = tmpl;
    }
    dir = root_ + "/history";
    std::filesystem::create_directories(dir);
    // A fixed date gives the same file names on every run, which is what lets a kept folder be
    // found again.
    now = base::Time::LocalDate(2026, 3, 10, 12, 0, 0);
    clock = std::make_unique<base::FakeClock>(now);

    std::vector<std::string> apps;
    for (int a = 0; a < kApps; ++a) apps.push_back("/applications/app" + std::to_string(a) + ".app");
    const int64_t today = history::dayfile::LocalDay(now);
    // Runs from the oldest day to yesterday, so both file lists are in date order and today has no
    // file.
    for (int back = kDays; back >= 1; --back) {
      const int64_t day = today - back;
      history::DayFile d;
      d.date = history::dayfile::DateText(day);
      const std::string path = dir + "/" + d.date + ".json";
      // A kept file is reused by name alone, without a look at its content. After changing the
      // generator or its constants, empty the kept folder, or old data will be measured.
      if (keep_ && std::filesystem::exists(path)) {
        const size_t size = std::filesystem::file_size(path);
        files.push_back(path);
        total_bytes += size;
        if (back <= kDenseDays) {
          dense_files.push_back(path);
          dense_bytes += size;
        }
        continue;
      }
      d.hours.resize(history::DayFile::kHours);
      for (int a = 0; a < kApps; ++a) {
        // The start hour alternates with app and day: on yesterday's file (back = 1) app 0 fills
        // hours 1, 3 to 23 and app 1 fills 0, 2 to 22. Each hour therefore holds half of the apps.
        for (int h = (a + back) % 2; h < 24; h += 2) {  // each app in 12 hours of the day
          d.hours[static_cast<size_t>(h)][apps[static_cast<size_t>(a)]] =
              history::Bytes{static_cast<uint64_t>(1000 + a * 7 + h), static_cast<uint64_t>(100 + h)};
        }
        d.names[apps[static_cast<size_t>(a)]] = "App " + std::to_string(a);
      }
      if (back <= kDenseDays) {
        // Half of each day's endpoints were also seen the day before.
        const base::Time first = history::dayfile::LocalAt(day, 8);
        const base::Time last = history::dayfile::LocalAt(day, 20);
        for (int e = 0; e < kEndpoints; ++e) {
          // The oldest dense day (back = 30) has ids 0 to 49,999, the next 25,000 to 74,999, and
          // yesterday 725,000 to 774,999.
          const int64_t id = (kDenseDays - back) * (kEndpoints / 2) + e;
          history::ConnAgg c;
          c.app = apps[static_cast<size_t>(id % kApps)];
          // The low 24 bits of the id become the address, enough to keep all ids distinct: 774,999
          // gives 10.11.211.87. App and protocol also follow from the id, so an endpoint seen on
          // two days has the same key in both files.
          c.remote = "10." + std::to_string((id >> 16) & 255) + "." + std::to_string((id >> 8) & 255) +
                     "." + std::to_string(id & 255);
          c.proto = (id % 3 == 0) ? "udp" : "tcp";
          // Odd ids carry no domain, so both forms of record are present.
          c.domain = (id % 2 == 0) ? "host" + std::to_string(id) + ".example.com" : "";
          c.in = static_cast<uint64_t>((id * 7919) % 100000);
          c.out = static_cast<uint64_t>((id * 104729) % 10000);
          c.first = first;
          c.last = last;
          d.conns[c.app + "|" + c.remote + "|" + c.proto] = c;
        }
      }
      auto text = base::json::Encode(d);
      if (!text.ok()) std::abort();
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) std::abort();
      std::fwrite(text->data(), 1, text->size(), f);
      std::fclose(f);
      files.push_back(path);
      total_bytes += text->size();
      if (back <= kDenseDays) {
        dense_files.push_back(path);
        dense_bytes += text->size();
      }
    }
  }
  // Only a folder made by this process is removed. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~Store() {
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
  bool keep_ = false;
};

void BM_SeriesWholeRetentionColdCache(benchmark::State& state) {
  Store& s = Store::Get();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new history, since a reused one could answer from its cache. Opening
    // it is untimed, but its destruction at the end of the loop body is timed.
    auto h = history::OpenHistory(s.dir, kDays, *s.clock);
    state.ResumeTiming();
    // Starts one day before the oldest file, so the whole store is in range.
    auto r = h->Series(s.now.AddLocalDays(-kDays - 1), s.now, "");
    benchmark::DoNotOptimize(r);
    if (r.apps.size() != kApps) state.SkipWithError("wrong app count");
  }
  state.counters["MB"] = static_cast<double>(s.total_bytes) / 1e6;
}
BENCHMARK(BM_SeriesWholeRetentionColdCache)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SeriesWholeRetentionWarmCache(benchmark::State& state) {
  Store& s = Store::Get();
  // This untimed query fills the cache with the same range that the loop asks for.
  auto h = history::OpenHistory(s.dir, kDays, *s.clock);
  (void)h->Series(s.now.AddLocalDays(-kDays - 1), s.now, "");
  for (auto _ : state) {
    auto r = h->Series(s.now.AddLocalDays(-kDays - 1), s.now, "");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SeriesWholeRetentionWarmCache)->Unit(benchmark::kMillisecond);

void BM_SeriesOneAppWarmCache(benchmark::State& state) {
  Store& s = Store::Get();
  auto h = history::OpenHistory(s.dir, kDays, *s.clock);
  (void)h->Series(s.now.AddLocalDays(-kDays - 1), s.now, "");
  for (auto _ : state) {
    // The warm-up above asked for all apps; only the timed query names one.
    auto r = h->Series(s.now.AddLocalDays(-kDays - 1), s.now, "/applications/app7.app");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SeriesOneAppWarmCache)->Unit(benchmark::kMillisecond);

void BM_ConnectionsDenseDays(benchmark::State& state) {
  Store& s = Store::Get();
  auto h = history::OpenHistory(s.dir, kDays, *s.clock);
  size_t n = 0;
  for (auto _ : state) {
    auto r = h->Connections(s.now.AddLocalDays(-kDenseDays), s.now, "", 2000);
    n = r.size();
    benchmark::DoNotOptimize(r);
  }
  // With far more than 2,000 endpoints stored, the limit must be reached exactly. The check sees
  // the last iteration's result.
  if (n != 2000) state.SkipWithError("wrong endpoint count");
  state.counters["MB"] = static_cast<double>(s.dense_bytes) / 1e6;
}
BENCHMARK(BM_ConnectionsDenseDays)->Unit(benchmark::kMillisecond)->Iterations(3);

// Floors: the same files read plainly, parsed with nlohmann::json and with
// the day-file reader's parser alone.
void BM_FloorReadAllFiles(benchmark::State& state) {
  Store& s = Store::Get();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& f : s.files) {
      auto text = history::dayfile::Read(f);
      // An unreadable file adds nothing here, while the throughput below still uses the sizes
      // recorded when the store was set up.
      bytes += text ? text->size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.total_bytes));
}
BENCHMARK(BM_FloorReadAllFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FloorNlohmannParseAllFiles(benchmark::State& state) {
  Store& s = Store::Get();
  for (auto _ : state) {
    size_t members = 0;
    for (const auto& f : s.files) {
      auto text = history::dayfile::Read(f);
      if (!text) continue;
      // The last argument turns exceptions off, so malformed text yields a discarded value instead
      // of ending the run. The whole tree is built, though only its top-level members are counted.
      auto v = nlohmann::json::parse(*text, nullptr, false);
      members += v.size();
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.total_bytes));
}
BENCHMARK(BM_FloorNlohmannParseAllFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

// The dense files alone, to set beside the endpoint decoder, which reads the same list.
void BM_FloorNlohmannParseDenseFiles(benchmark::State& state) {
  Store& s = Store::Get();
  for (auto _ : state) {
    size_t members = 0;
    for (const auto& f : s.dense_files) {
      auto text = history::dayfile::Read(f);
      if (!text) continue;
      auto v = nlohmann::json::parse(*text, nullptr, false);
      members += v.size();
    }
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.dense_bytes));
}
BENCHMARK(BM_FloorNlohmannParseDenseFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DecodeHoursAllFiles(benchmark::State& state) {
  Store& s = Store::Get();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& f : s.files) {
      auto text = history::dayfile::Read(f);
      if (!text) continue;
      // Fresh containers per file put their allocation and release into the timing, as with the
      // tree that nlohmann::json builds.
      std::vector<std::unordered_map<std::string, history::Bytes>> hours;
      std::map<std::string, std::string> names;
      (void)history::dayfile::DecodeHours(*text, hours, names);
      n += names.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.total_bytes));
}
BENCHMARK(BM_DecodeHoursAllFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeConnsDenseFiles(benchmark::State& state) {
  Store& s = Store::Get();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& f : s.dense_files) {
      auto text = history::dayfile::Read(f);
      if (!text) continue;
      std::vector<history::ConnAgg> conns;
      (void)history::dayfile::DecodeConns(*text, conns);
      n += conns.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.dense_bytes));
}
BENCHMARK(BM_DecodeConnsDenseFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine's tick: one Add and one AddConn per flow that moved bytes.
void BM_TickAddAndAddConn(benchmark::State& state) {
  Store& s = Store::Get();
  // Writes go to a separate folder so that the shared store stays as generated for the other
  // benchmarks.
  char tmpl[] = "/tmp/rr-history-tick-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  std::string dir = tmpl;
  {
    // The inner scope destroys the history before its folder is removed below.
    auto h = history::OpenHistory(dir, kDays, *s.clock);
    int i = 0;
    for (auto _ : state) {
      const std::string app = "/applications/app" + std::to_string(i % kApps) + ".app";
      h->Add(s.now, app, "App", 100, 10);
      // The address repeats after 65,536 iterations and the app after 200, so an app and address
      // pair first recurs after 1,638,400. Until then each AddConn brings a new endpoint.
      h->AddConn(s.now, app, "10.0." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ":443",
                 "", "tcp", 100, 10);
      ++i;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TickAddAndAddConn);

}  // namespace
