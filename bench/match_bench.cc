// App keys, selector matching, zones and rule-condition parsing: run for
// every flow and on every policy computation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/match.h"
#include "core/settings.h"

namespace {

using namespace rr::core;

// Times app keys, selector matching, zones, the parsing of remotes and ports, time windows and the
// settings codec. The small benchmarks build their input before the loop and step through it with
// an index modulo its size, so the reported time is a mean over the mixed cases. Results go to
// DoNotOptimize so that the work is not dropped.
const std::vector<Proc>& Procs() {
  static const std::vector<Proc> procs = [] {
    std::vector<Proc> v;
    // Paths and names pair up by index, and the loop bound of 6 must follow both arrays. The fifth
    // process has an empty path, so its name alone has to identify it.
    const char* paths[] = {"/Applications/Safari.app/Contents/MacOS/Safari",
                           "/Applications/Google Chrome.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper",
                           "/usr/bin/curl", "/usr/libexec/nsurlsessiond", "", "/opt/homebrew/bin/wget"};
    const char* names[] = {"Safari", "Google Chrome Helper", "curl", "nsurlsessiond", "mDNSResponder", "wget"};
    for (size_t i = 0; i < 6; ++i) {
      Proc p;
      p.path = paths[i];
      p.name = names[i];
      v.push_back(p);
    }
    return v;
  }();
  return procs;
}

void BM_AppKey(benchmark::State& state) {
  const auto& procs = Procs();
  size_t i = 0;
  for (auto _ : state) {
    const Proc& p = procs[i++ % procs.size()];
    auto k = AppKey(p.path, p.name);
    benchmark::DoNotOptimize(k);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AppKey);

void BM_AppMatch(benchmark::State& state) {
  const auto& procs = Procs();
  // One selector of each form: an app folder, a wildcard, a bare name and an exact path. Each
  // iteration tries all four on one process without stopping at a hit, hence four items per
  // iteration.
  std::vector<AppMatch> sels = {{"/Applications/Google Chrome.app", ""}, {"/opt/*", ""}, {"", "curl"},
                                {"/usr/bin/curl", ""}};
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const Proc& p = procs[i++ % procs.size()];
    for (const auto& s : sels) hits += s.Matches(p);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sels.size()));
}
BENCHMARK(BM_AppMatch);

void BM_Zone(benchmark::State& state) {
  std::vector<Addr> addrs;
  // Private, public, link-local with an interface, IPv4-mapped, global IPv6 and loopback, so that
  // different branches of the classification run. Each text has to parse, as the result is
  // dereferenced unchecked.
  for (const char* t : {"192.168.1.20", "8.8.8.8", "fe80::1%en0", "::ffff:10.0.0.1", "2606:4700::1111", "127.0.0.1"})
    addrs.push_back(*ParseAddr(t));
  size_t i = 0;
  for (auto _ : state) {
    auto z = Zone(addrs[i++ % addrs.size()]);
    benchmark::DoNotOptimize(z);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Zone);

void BM_ParseRemote(benchmark::State& state) {
  // Each form once: a prefix, a range, a wildcard domain, a single address and an IPv6 range. An
  // iteration parses the whole list and counts as five items.
  const std::vector<std::string> list = {"10.0.0.0/8", "192.168.1.1-192.168.1.200", "*.example.com",
                                         "2001:db8::1", "fe80::1-fe80::ff"};
  for (auto _ : state) {
    auto r = ParseRemote(list);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_ParseRemote);

void BM_ParsePorts(benchmark::State& state) {
  const std::vector<std::string> list = {"80,443", "8000-8080", "53"};
  for (auto _ : state) {
    auto r = ParsePorts(list);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParsePorts);

// The rules differ only in id and app path; every one fills its remote, port and schedule lists,
// so nested arrays are part of the coding cost.
Config BigConfig(int rules) {
  Config c;
  for (int i = 0; i < rules; ++i) {
    Rule r;
    r.id = "r1700000000-" + std::to_string(i);
    r.name = "Block";
    r.enabled = true;
    r.kind = "block";
    r.app.path = "/Applications/App" + std::to_string(i) + ".app";
    r.direction = "both";
    r.remote = {"10.0.0.0/8", "example.com"};
    r.ports = {"443"};
    r.schedule = {TimeWindow{{1, 2, 3}, "9:00", "17:00"}};
    c.rules.push_back(r);
  }
  return c;
}

// Settings with 10000 rules (the most kept): encoding for a save and
// decoding at start.
void BM_EncodeSettings(benchmark::State& state) {
  Config c = BigConfig(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto t = rr::base::json::EncodeIndent(c, "  ");
    // The settings do not change between iterations, so the size of the last text stands for all
    // of them in the byte rate.
    bytes = t->size();
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSettings)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DecodeSettings(benchmark::State& state) {
  std::string text = *rr::base::json::EncodeIndent(BigConfig(static_cast<int>(state.range(0))), "  ");
  for (auto _ : state) {
    // A fresh Config for each pass keeps rules of the previous decode out of this one; building
    // and freeing it is part of the time.
    Config c;
    auto err = rr::base::json::Decode(text, c);
    benchmark::DoNotOptimize(err);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSettings)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WindowActive(benchmark::State& state) {
  // The start is later than the end, so the window crosses midnight: 05:30 on Saturday 16 March
  // 2024 lies in the tail of a window opened on Friday at 22:00, and the day before has to be
  // considered.
  TimeWindow w{{5}, "22:00", "06:00"};
  rr::base::Time t = rr::base::Time::Date(2024, 3, 16, 5, 30, 0);
  for (auto _ : state) {
    bool a = w.Active(t);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_WindowActive);

}  // namespace
