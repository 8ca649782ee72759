// The live view's cost per tick with 500 apps: reading the engine's snapshot
// into records, laying out one frame, and painting it into an off-screen
// ncurses window. At one tick a second the view must stay under 1% of a
// core: the "core_pct_at_1Hz" counter is the share one tick's work takes.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <curses.h>
#include <fmt/format.h>

#include "client/client.h"
#include "ctl/top.h"
#include "ctl/top_view.h"

namespace {

using namespace rr;

ctl::TopData FiveHundredApps() {
  ctl::TopData d;
  for (int i = 0; i < 500; i++) {
    client::App a;
    a.key = fmt::format("/applications/app{}.app", i);
    a.name = fmt::format("Application number {}", i);
    a.path = fmt::format("/Applications/App{}.app", i);
    a.rateIn = 1e6 / (i + 1);
    a.rateOut = 1e5 / (i + 1);
    a.todayIn = 1000000000ull / (i + 1);
    a.todayOut = 100000000ull / (i + 1);
    a.limited = i % 7 == 0;
    a.blocked = i % 11 == 0;
    d.apps.push_back(a);
  }
  for (int i = 0; i < 60; i++) d.AddRate(1e6 + i * 1000);
  client::AskRequest q;
  q.id = 1;
  q.proc.name = "app3";
  q.proc.path = "/Applications/App3.app/Contents/MacOS/app3";
  q.remote = "1.1.1.1:443";
  d.pending = {q, q};
  d.profile = "default";
  d.where = "connected to the service";
  return d;
}

// The snapshot the engine sends for those apps.
std::string SnapshotText(const ctl::TopData& d) {
  client::Snapshot s;
  s.apps = d.apps;
  s.rateIn = 2e6;
  return *base::json::Encode(s);
}

// Measures the loop's time per iteration on this thread's CPU clock.
class CoreShare {
 public:
  CoreShare() { ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start_); }
  // The share of one core one iteration takes at one tick a second, in percent.
  void Report(benchmark::State& state) {
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    const double secs = static_cast<double>(end.tv_sec - start_.tv_sec) + (end.tv_nsec - start_.tv_nsec) / 1e9;
    if (state.iterations() > 0) state.counters["core_pct_at_1Hz"] = 100.0 * secs / static_cast<double>(state.iterations());
  }

 private:
  timespec start_{};
};

void BM_DecodeSnapshot500(benchmark::State& state) {
  const std::string text = SnapshotText(FiveHundredApps());
  CoreShare share;
  for (auto _ : state) {
    client::Snapshot s;
    auto v = base::json::Parse(text);
    benchmark::DoNotOptimize(base::json::FromValue(*v, s));
    benchmark::DoNotOptimize(s.apps.data());
  }
  share.Report(state);
}
BENCHMARK(BM_DecodeSnapshot500);

void BM_RenderFrame500(benchmark::State& state) {
  ctl::TopData d = FiveHundredApps();
  ctl::TopUi ui;
  CoreShare share;
  for (auto _ : state) {
    ctl::Frame f = ctl::Render(d, ui, 200, 60);
    benchmark::DoNotOptimize(f.data());
  }
  share.Report(state);
}
BENCHMARK(BM_RenderFrame500);

// One whole tick of the view: the snapshot read, the frame laid out and
// painted off-screen.
void BM_TopTick500(benchmark::State& state) {
  ::setenv("TERM", "xterm-256color", 1);
  FILE* out = std::fopen("/dev/null", "w");
  FILE* in = std::fopen("/dev/null", "r");
  SCREEN* screen = newterm(nullptr, out, in);
  if (screen == nullptr) {
    state.SkipWithError("no terminal description for xterm-256color");
    return;
  }
  start_color();
  ctl::InitColors();
  WINDOW* pad = newpad(60, 200);  // off-screen: nothing is sent anywhere
  ctl::TopData d = FiveHundredApps();
  const std::string text = SnapshotText(d);
  ctl::TopUi ui;
  CoreShare share;
  for (auto _ : state) {
    client::Snapshot s;
    auto v = base::json::Parse(text);
    benchmark::DoNotOptimize(base::json::FromValue(*v, s));
    d.apps = std::move(s.apps);
    ctl::Frame f = ctl::Render(d, ui, 200, 60);
    werase(pad);
    ctl::Paint(pad, f, true);
    benchmark::ClobberMemory();
  }
  share.Report(state);
  delwin(pad);
  endwin();
  delscreen(screen);
  std::fclose(out);
  std::fclose(in);
}
BENCHMARK(BM_TopTick500);

}  // namespace
