// nettop text of a 5,000-socket machine through NettopParser::Feed, the
// settling of the rows' owners and Tracker::update, against a bare line
// split of the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "darwin/nettop.h"
#include "darwin/procs.h"
#include "darwin/runner.h"
#include "monitor/tracker.h"

namespace {

using namespace rr;

constexpr int kProcs = 1000;
constexpr int kSocketsPerProc = 5;
constexpr int kSamples = 4;

// Samples of one nettop run in the first command-line form, counters growing.
std::vector<std::string> makeSamples() {
  std::vector<std::string> out;
  for (int s = 0; s < kSamples; ++s) {
    std::string text = "time,,interface,state,bytes_in,bytes_out,\n";
    for (int p = 0; p < kProcs; ++p) {
      int pid = 1000 + p;
      text += fmt::format("12:00:0{}.123456,Process Name {}.{},,,{},{},\n", s, p, pid, 1000 * s, 2000 * s);
      for (int k = 0; k < kSocketsPerProc; ++k) {
        int port = 20000 + p * kSocketsPerProc + k;
        if (k % 2 == 0) {
          text += fmt::format("12:00:0{}.123456,tcp4 192.168.1.23:{}<->17.253.{}.{}:443,en0,Established,{},{},\n", s,
                              port, p % 250, k + 1, 100000 + 1000 * s * k, 5000 + 10 * s);
        } else {
          text += fmt::format(
              "12:00:0{}.123456,udp6 2001:db8:1::23.{}<->2606:4700::{:x}.443,en0,,{},{},\n", s, port,
              p * 8 + k, 4000 + 700 * s, 900 + s);
        }
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

const std::vector<std::string>& samples() {
  static const std::vector<std::string> s = makeSamples();
  return s;
}

// Answers ps from a made-up process table so the resolver's cache is the
// real one.
class TableRunner : public base::Runner {
 public:
  using base::Runner::Run;
  base::CommandResult Run(const base::ContextPtr&, const std::string&, const std::vector<std::string>& args,
                          std::optional<std::string_view>) override {
    base::CommandResult out;
    std::string_view ids = args.back();
    size_t pos = 0;
    while (pos < ids.size()) {
      size_t comma = ids.find(',', pos);
      if (comma == std::string_view::npos) comma = ids.size();
      std::string id(ids.substr(pos, comma - pos));
      out.out += id + " user Mon Dec  1 09:05:03 2025 /Applications/Process " + id +
                 ".app/Contents/MacOS/Process Name " + std::to_string(std::stoi(id) - 1000) + "\n";
      pos = comma + 1;
    }
    return out;
  }
};

// Feeds every line of `text` to the parser; `done` gets each finished sample.
template <class F>
void feedLines(darwin::NettopParser& parser, std::string_view text, F&& done) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (auto s = parser.Feed(text.substr(pos, nl - pos))) done(*s);
    pos = nl + 1;
  }
}

// A tracker whose processes are resolved beforehand for every pid of the
// samples.
struct TrackerRig {
  TableRunner runner;
  darwin::ProcResolver procs{runner};
  monitor::Tracker tracker;
  monitor::Tracker::LookupFunc lookup = [this](int pid, std::string_view name, core::Proc& out) {
    procs.LookupInto(pid, name, out);
  };
  bool first = true;

  TrackerRig() {
    std::map<int, std::string> names;
    for (int p = 0; p < kProcs; ++p) names[1000 + p] = fmt::format("Process Name {}", p);
    procs.Resolve(base::Background(), names);
  }
  // Settles the owners of one sample's rows with the process table, as the
  // main loop does, then tracks it; returns its rows.
  size_t settleAndTrack(darwin::NettopSample& s) {
    benchmark::DoNotOptimize(procs.Settle(base::Background(), s.rows, s.owners));
    return track(s);
  }
  // Tracks one sample; returns its rows.
  size_t track(const darwin::NettopSample& s) {
    const auto& res = tracker.update(s.rows, monitor::UpdateFlags{true, first, false}, lookup);
    first = false;
    benchmark::DoNotOptimize(res.samples.data());
    return s.rows.size();
  }
};

void BM_FeedAndTrack(benchmark::State& state) {
  const auto& texts = samples();
  TrackerRig rig;
  darwin::NettopParser parser;
  size_t rows = 0;
  size_t next = 0;
  for (auto _ : state) {
    std::string_view text = texts[next];
    next = (next + 1) % texts.size();
    feedLines(parser, text, [&](darwin::NettopSample& s) { rows += rig.settleAndTrack(s); });
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(texts[0].size()));
}
BENCHMARK(BM_FeedAndTrack)->Unit(benchmark::kMillisecond);

// The samples of two rounds of the text, parsed.
std::vector<darwin::NettopSample> parsedSamples() {
  std::vector<darwin::NettopSample> parsed;
  darwin::NettopParser parser;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : samples()) {
      feedLines(parser, text, [&](darwin::NettopSample& s) { parsed.push_back(std::move(s)); });
    }
  }
  return parsed;
}

// Tracker::update alone, on samples parsed beforehand.
void BM_TrackOnly(benchmark::State& state) {
  std::vector<darwin::NettopSample> parsed = parsedSamples();
  TrackerRig rig;
  size_t rows = 0;
  size_t next = 0;
  for (auto _ : state) {
    const auto& s = parsed[next];
    next = (next + 1) % parsed.size();
    rows += rig.track(s);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackOnly)->Unit(benchmark::kMillisecond);

// The settling of a parsed sample's owners alone (every line what it seems,
// as on an honest machine, so the rows stay as they are).
void BM_SettleOnly(benchmark::State& state) {
  std::vector<darwin::NettopSample> parsed = parsedSamples();
  TrackerRig rig;
  size_t rows = 0;
  size_t next = 0;
  for (auto _ : state) {
    auto& s = parsed[next];
    next = (next + 1) % parsed.size();
    benchmark::DoNotOptimize(rig.procs.Settle(base::Background(), s.rows, s.owners));
    rows += s.rows.size();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SettleOnly)->Unit(benchmark::kMillisecond);

// Feed alone, without the tracker.
void BM_FeedOnly(benchmark::State& state) {
  const auto& texts = samples();
  darwin::NettopParser parser;
  size_t rows = 0;
  size_t next = 0;
  for (auto _ : state) {
    std::string_view text = texts[next];
    next = (next + 1) % texts.size();
    feedLines(parser, text, [&](const darwin::NettopSample& s) { rows += s.rows.size(); });
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FeedOnly)->Unit(benchmark::kMillisecond);

// The floor: splitting the same text into lines and cells, nothing parsed.
void BM_BareLineSplit(benchmark::State& state) {
  const auto& texts = samples();
  size_t lines = 0;
  size_t next = 0;
  std::vector<std::string_view> cells;
  for (auto _ : state) {
    std::string_view text = texts[next];
    next = (next + 1) % texts.size();
    size_t pos = 0;
    while (pos < text.size()) {
      const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
      size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      darwin::splitCells(text.substr(pos, end - pos), cells);
      benchmark::DoNotOptimize(cells.data());
      ++lines;
      pos = end + 1;
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(texts[0].size()));
}
BENCHMARK(BM_BareLineSplit)->Unit(benchmark::kMillisecond);

}  // namespace
