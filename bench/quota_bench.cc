// Cost of the quota tracker's share of one engine tick: 100 quota rules in
// force and 1,000 app keys moving bytes in the same second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "core/quota.h"

namespace rr::core {
namespace {

constexpr int kRules = 100;
constexpr int kApps = 1000;

std::vector<std::string> AppKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kApps; ++i) keys.push_back("/applications/some application " + std::to_string(i) + ".app");
  return keys;
}

// Every fifth rule counts the whole machine; the others name 20 apps each.
std::vector<QuotaRule> Rules(const std::vector<std::string>& keys) {
  static const char* kPeriods[] = {"day", "week", "month"};
  std::vector<QuotaRule> rules;
  for (int i = 0; i < kRules; ++i) {
    QuotaRule r;
    r.rule.id = "r1700000000-" + std::to_string(i);
    r.rule.name = "Quota " + std::to_string(i);
    r.rule.kind = "quota";
    r.rule.enabled = true;
    Quota q;
    q.bytes = uint64_t{1} << 40;
    q.period = kPeriods[i % 3];
    q.startDay = i % 7;
    q.direction = "both";
    q.action = "notify";
    q.alerts = {80, 100};
    r.rule.quota = q;
    if (i % 5 != 0) {
      std::unordered_set<std::string> apps;
      for (int j = 0; j < 20; ++j) apps.insert(keys[(i * 37 + j * 11) % kApps]);
      r.apps = std::move(apps);
      r.match.name = "app" + std::to_string(i);
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// Add for every app key at one instant, a new second each iteration.
void BM_QuotaAddOneTick(benchmark::State& state) {
  const auto keys = AppKeys();
  const auto rules = Rules(keys);
  QuotaTracker tracker("");
  base::Time now = base::Time::Now();
  for (auto _ : state) {
    state.PauseTiming();
    tracker.SetRules(rules);
    now = now.Add(std::chrono::seconds(1));
    state.ResumeTiming();
    for (const auto& key : keys) tracker.Add(now, key, 1500, 400);
  }
  state.counters["adds/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kApps,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuotaAddOneTick)->Unit(benchmark::kMicrosecond);

// The tracker's whole share of a tick: SetRules, the adds, then Check.
void BM_QuotaTick(benchmark::State& state) {
  const auto keys = AppKeys();
  const auto rules = Rules(keys);
  QuotaTracker tracker("");
  base::Time now = base::Time::Now();
  for (auto _ : state) {
    now = now.Add(std::chrono::seconds(1));
    tracker.SetRules(rules);
    for (const auto& key : keys) tracker.Add(now, key, 1500, 400);
    benchmark::DoNotOptimize(tracker.Check(now, rules));
  }
}
BENCHMARK(BM_QuotaTick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rr::core
