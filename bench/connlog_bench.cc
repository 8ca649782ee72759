// Connection log: storing events and searching a full ring.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "core/connlog.h"

namespace {

namespace core = rr::core;

// Derives each field from remainders of i, so the same i gives the same event. The app index uses
// i / 5, so the app changes only after all five event kinds have passed, and 50 events in a row
// pair every kind with every app: "closed" for ToolBox comes at i = 21, 71, 121.
core::ConnEvent Event(int i) {
  static const char* kEvents[] = {"connect", "closed", "ask", "allowed", "blocked"};
  static const char* kApps[] = {"Google Chrome Helper", "Safari", "Mail", "curl", "ToolBox",
                                "Slack Helper", "Spotify", "zoom.us", "Dropbox", "ssh"};
  core::ConnEvent e;
  e.time = rr::base::Time::FromUnix(1767225600 + i);
  e.event = kEvents[i % 5];
  e.app = kApps[(i / 5) % 10];
  e.pid = 1000 + i % 300;
  e.proto = i % 3 == 0 ? "udp" : "tcp";
  e.direction = "out";
  e.local = "192.168.1.23:" + std::to_string(49152 + i % 16000);
  e.remote = "142.250." + std::to_string(i % 256) + "." + std::to_string((i / 256) % 256) + ":" +
             (i % 4 == 0 ? "443" : "80");
  e.domain = i % 2 == 0 ? "server" + std::to_string(i % 500) + ".example.com" : "";
  return e;
}

// Filled on the first call and never freed. Twice kCapacity events go in, so the ring has wrapped
// before anything is measured. Callers fetch it ahead of their loop to keep the fill out of the
// timing.
core::ConnLog& FullLog() {
  static core::ConnLog* log = [] {
    auto* l = new core::ConnLog();
    for (int i = 0; i < 2 * static_cast<int>(core::ConnLog::kCapacity); ++i) l->Add(Event(i));
    return l;
  }();
  return *log;
}

void BM_QueryTwoTerms(benchmark::State& state) {
  core::ConnLog& log = FullLog();
  size_t n = 0;
  for (auto _ : state) {
    auto got = log.Query("event:closed app:tool", 0, 0);
    n = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["matches"] = static_cast<double>(n);
}
BENCHMARK(BM_QueryTwoTerms)->Unit(benchmark::kMicrosecond);

void BM_QueryTwoTermsLimit500(benchmark::State& state) {
  core::ConnLog& log = FullLog();
  for (auto _ : state) {
    // A "connect" event needs i % 5 == 0 and remote port 443 needs i % 4 == 0, so one event in 20
    // has both.
    auto got = log.Query("event:connect 443", 0, 500);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_QueryTwoTermsLimit500)->Unit(benchmark::kMicrosecond);

void BM_QueryEverything(benchmark::State& state) {
  core::ConnLog& log = FullLog();
  for (auto _ : state) {
    auto got = log.Query("", 0, 0);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_QueryEverything)->Unit(benchmark::kMicrosecond);

void BM_QueryNoMatch(benchmark::State& state) {
  core::ConnLog& log = FullLog();
  for (auto _ : state) {
    auto got = log.Query("nothing-like-this example", 0, 0);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_QueryNoMatch)->Unit(benchmark::kMicrosecond);

void BM_Add(benchmark::State& state) {
  core::ConnLog& log = FullLog();
  std::vector<core::ConnEvent> events;
  for (int i = 0; i < 1000; ++i) events.push_back(Event(i));
  size_t i = 0;
  for (auto _ : state) {
    // The events are built beforehand to keep string formatting untimed. This writes to the shared
    // log, so a query benchmark run afterwards would search different contents.
    log.Add(events[i++ % events.size()]);
  }
}
BENCHMARK(BM_Add);

}  // namespace
