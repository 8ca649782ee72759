// Allocations on the steady monitoring path: nettop's text through the
// parser, the queue between the reader and the main loop, the settling of
// the rows' owners, the tracker, the engine's ingestion of the samples and
// its one-second tick. Once warm, identical observations of a machine whose
// sockets stay the same must cost no allocation: every buffer, row and
// sample list is reused, and nothing is mapped afresh each second. With
// traffic the same holds through the tick, which hands the bytes to the
// usage history: warm, it allocates nothing either within a minute (a new
// minute, hour, day, app or endpoint may).
//
// The program replaces the global operator new to count; the sanitizers'
// runtimes own it in their builds, so this program is not built there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"
#include "core/engine.h"
#include "darwin/backend.h"
#include "darwin/nettop.h"
#include "history/history.h"
#include "temp_dir.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocs{0};

void* countedAlloc(size_t n, size_t align) {
  if (gCounting.load(std::memory_order_relaxed)) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    // To see where a counted allocation comes from, run the program under
    // gdb with RR_ALLOC_TRAP=1: it stops at the first one.
    if (std::getenv("RR_ALLOC_TRAP") != nullptr) __builtin_trap();
  }
  if (n == 0) n = 1;
  void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  return p;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = countedAlloc(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = countedAlloc(n, 0)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
  if (void* p = countedAlloc(n, static_cast<size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) {
  if (void* p = countedAlloc(n, static_cast<size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n, 0); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace rr;

constexpr int kProcs = 200;
constexpr int kWarmUp = 16;  // observations before the counting starts
constexpr int kSocketsPerProc = 5;

// One nettop sample (header first) of a machine whose sockets stay the
// same while their counters grow by `s` steps; the names are long enough
// to live outside the strings' inline room.
std::string sampleText(int s) {
  std::string text = "time,,interface,state,bytes_in,bytes_out,\n";
  for (int p = 0; p < kProcs; ++p) {
    const int pid = 1000 + p;
    text += fmt::format("12:00:{:02}.123456,Process Name {}.{},,,{},{},\n", s % 60, p, pid, 1000 * s, 2000 * s);
    for (int k = 0; k < kSocketsPerProc; ++k) {
      const int port = 20000 + p * kSocketsPerProc + k;
      if (k % 2 == 0) {
        text += fmt::format("12:00:{:02}.123456,tcp4 192.168.1.23:{}<->17.253.{}.{}:443,en0,Established,{},{},\n",
                            s % 60, port, p % 250, k + 1, 100000 + 1000 * s * k, 5000 + 10 * s);
      } else {
        text += fmt::format("12:00:{:02}.123456,udp6 2001:db8:1::23.{}<->2606:4700::{:x}.443,en0,,{},{},\n",
                            s % 60, port, p * 8 + k, 4000 + 700 * s, 900 + s);
      }
    }
  }
  return text;
}

// Answers ps from the made-up process table.
class PsTable : public base::Runner {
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
      const int pid = std::stoi(std::string(ids.substr(pos, comma - pos)));
      out.out += fmt::format("{} user Mon Dec  1 09:05:03 2025 /Applications/Process {}.app/Contents/MacOS/Process Name {}\n",
                             pid, pid, pid - 1000);
      pos = comma + 1;
    }
    return out;
  }
};

// The macOS backend (watching only, as the app's child engine does) feeding
// an engine, driven one observation at a time as the two loops drive them.
class SteadyPath : public ::testing::Test {
 protected:
  void TearDown() override {
    eng_.reset();
    be_.reset();
  }

  void make(core::EmitFunc emit) {
    darwin::Options opts;
    opts.runner = std::make_shared<PsTable>();
    opts.monitorOnly = true;
    opts.log = [](std::string_view, std::string_view) {};
    darwin::Hooks hooks;
    hooks.root = false;
    hooks.execPath = [](int) { return std::string(); };
    be_ = darwin::newBackend(std::move(opts), std::move(hooks));
    core::EngineOptions eo;
    eo.clock = &clock_;
    eo.runLoops = false;
    eo.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<core::Addr>> {
      return base::Error::New("offline");
    };
    auto e = core::Engine::New(be_.get(), dir_.path(), std::move(emit), nullptr, eo);
    ASSERT_TRUE(e.ok()) << e.error().message();
    eng_ = std::move(e).value();
    be_->setSinkForTest(eng_.get());
  }

  // Feeds one sample's text; each sample the parser completes goes through
  // the queue, is settled and processed, and a tick follows (the counted
  // ticks stay within one minute of the clock). Returns the samples
  // completed.
  int observe(std::string_view text) {
    int done = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      if (darwin::NettopSample* s = parser_.Feed(text.substr(pos, nl - pos))) {
        std::swap(reading_.rows, s->rows);
        std::swap(reading_.owners, s->owners);
        reading_.counters = true;
        reading_.newRun = first_;
        if (!queue_.Push(reading_, base::Background())) ADD_FAILURE() << "push refused";
        if (!queue_.TryPop(inHand_)) ADD_FAILURE() << "nothing queued";
        if (!inHand_.owners.empty()) be_->settle(base::Background(), inHand_);
        be_->process(base::Background(), inHand_.rows, inHand_.counters, inHand_.newRun, inHand_.initial);
        clock_.Advance(std::chrono::seconds(1));
        eng_->Tick(clock_.Now());
        first_ = false;
        ++done;
      }
      pos = nl + 1;
    }
    return done;
  }

  rr::testing::TempDir dir_{"alloc"};  // outlives the engine and backend below
  base::FakeClock clock_{base::Time::Date(2024, 1, 16, 12, 0, 0)};
  std::unique_ptr<darwin::Backend> be_;
  std::unique_ptr<core::Engine> eng_;
  darwin::NettopParser parser_;
  darwin::ObservationQueue queue_{4};
  darwin::Observation reading_;  // the reader's
  darwin::Observation inHand_;   // the main loop's
  bool first_ = true;
};

// Allocations made while `texts` are observed.
template <class F>
uint64_t counted(F&& f) {
  gAllocs.store(0);
  gCounting.store(true);
  f();
  gCounting.store(false);
  return gAllocs.load();
}

TEST_F(SteadyPath, IdenticalObservationsAllocateNothing) {
  make(nullptr);
  // The same sample over and over: the first header opens it, each later
  // one completes the one before.
  const std::string text = sampleText(1);
  // Warm-up: enough observations for every storage in circulation (the
  // parser's two, the reader's, the queue's places, the main loop's) to
  // have held one.
  int samples = 0;
  for (int s = 0; s < kWarmUp; ++s) samples += observe(text);
  ASSERT_EQ(samples, kWarmUp - 1);
  const std::string status = eng_->Status();
  ASSERT_NE(status.find(fmt::format("\"flows\":{}", kProcs * kSocketsPerProc)), std::string::npos) << status;

  int steady = 0;
  const uint64_t allocs = counted([&] {
    for (int s = 0; s < 10; ++s) steady += observe(text);
  });
  EXPECT_EQ(steady, 10);
  EXPECT_EQ(allocs, 0u) << "allocations over " << steady << " warm observations";
  EXPECT_EQ(eng_->Status(), status) << "nothing moved, nothing closed";
}

// Counters growing each second: the whole path, the tick and its usage
// history included, still allocates nothing, and the bytes arrive.
TEST_F(SteadyPath, ObservationsWithTrafficAllocateNothing) {
  make(nullptr);
  std::vector<std::string> texts;
  for (int s = 0; s < kWarmUp + 10; ++s) texts.push_back(sampleText(s));
  for (int s = 0; s < kWarmUp; ++s) observe(texts[s]);
  const std::string before = eng_->Snapshot(true);
  int steady = 0;
  const uint64_t allocs = counted([&] {
    for (int s = kWarmUp; s < kWarmUp + 10; ++s) steady += observe(texts[s]);
  });
  EXPECT_EQ(steady, 10);
  EXPECT_EQ(allocs, 0u) << "allocations over " << steady << " warm observations";
  EXPECT_NE(eng_->Snapshot(true), before);
  EXPECT_EQ(eng_->Status().find("\"totalIn\":0,"), std::string::npos) << eng_->Status();
}

// With a listener, the tick's event is handed over as a string of its own,
// and the instant in it is formatted through base::Time's text (a string
// of its own too): those two allocations per second are all the tick adds.
TEST_F(SteadyPath, WithAListenerTheTickEventCostsTwoAllocations) {
  int events = 0;
  size_t lastSize = 0;
  make([&](std::string_view name, std::string data) {
    if (name == "tick") {
      ++events;
      lastSize = data.size();
    }
  });
  const std::string text = sampleText(1);
  for (int s = 0; s < kWarmUp; ++s) observe(text);
  int steady = 0;
  const int eventsBefore = events;
  const uint64_t allocs = counted([&] {
    for (int s = 0; s < 6; ++s) steady += observe(text);
  });
  EXPECT_EQ(steady, 6);
  EXPECT_EQ(events - eventsBefore, steady);
  EXPECT_GT(lastSize, 0u);
  EXPECT_EQ(allocs, 2u * static_cast<uint64_t>(steady));
}


// The usage history fed as the engine's tick feeds it, with traffic on an
// unchanged set of flows: the day opened, each app's bytes added, each
// flow's bytes counted through its endpoint handle (texts only when the
// handle is not of the open day), and each app's total of today read back.
class HistoryTick : public ::testing::Test {
 protected:
  static constexpr int kApps = 200;
  static constexpr int kFlowsPerApp = 5;

  struct FlowState {
    std::string app, remote, domain, proto;
    history::EntryHandle handle;
  };

  HistoryTick() {
    for (int a = 0; a < kApps; ++a) {
      apps_.push_back(fmt::format("/Applications/Process {}.app/Contents/MacOS/Process Name {}", a, a));
      names_.push_back(fmt::format("Process Name {}", a));
      for (int f = 0; f < kFlowsPerApp; ++f) {
        flows_.push_back(FlowState{apps_.back(), fmt::format("[2606:4700::{:x}]:{}", a * 8 + f, 443 + f),
                                   f == 0 ? fmt::format("host-{}.example.com", a) : std::string(),
                                   f % 2 == 0 ? "tcp" : "udp", {}});
      }
    }
    deltas_.reserve(flows_.size());
  }

  // One tick at `now` with `bytes` per flow; returns the sum of today's
  // totals read back.
  uint64_t tick(base::Time now, uint64_t bytes) {
    const uint64_t day = hist_->OpenDay(now);
    deltas_.clear();
    for (FlowState& f : flows_) {
      history::ConnDelta d;
      d.in = bytes;
      d.out = bytes / 2;
      d.handle = &f.handle;
      if (f.handle.gen != day) {
        d.key = f.app;
        d.remote = f.remote;
        d.domain = f.domain;
        d.proto = f.proto;
      }
      deltas_.push_back(d);
    }
    for (int a = 0; a < kApps; ++a) {
      hist_->Add(now, apps_[static_cast<size_t>(a)], names_[static_cast<size_t>(a)], bytes * kFlowsPerApp,
                 bytes / 2 * kFlowsPerApp);
    }
    hist_->AddConns(now, deltas_);
    uint64_t today = 0;
    for (const std::string& app : apps_) today += hist_->Today(app).in;
    return today;
  }

  rr::testing::TempDir dir_{"alloc-history"};
  base::FakeClock clock_{base::Time::Date(2024, 1, 16, 12, 0, 0)};
  std::unique_ptr<history::History> hist_ = history::OpenHistory(dir_.path(), 0, clock_);
  std::vector<std::string> apps_, names_;
  std::vector<FlowState> flows_;
  std::vector<history::ConnDelta> deltas_;  // the tick's, room kept as the engine keeps it
};

TEST_F(HistoryTick, WarmTicksWithTrafficAllocateNothing) {
  // Two warm-up ticks make every app, endpoint and the minute; the counted
  // ones stay within the same minute.
  base::Time now = base::Time::Date(2024, 1, 16, 12, 0, 5).Local();
  uint64_t expect = 0;
  for (int s = 0; s < 2; ++s) {
    now = now.Add(std::chrono::seconds(1));
    expect += 100 * kFlowsPerApp * kApps;
    ASSERT_EQ(tick(now, 100), expect);
  }
  uint64_t last = 0;
  const uint64_t allocs = counted([&] {
    for (int s = 0; s < 10; ++s) {
      now = now.Add(std::chrono::seconds(1));
      last = tick(now, 100);
    }
  });
  EXPECT_EQ(allocs, 0u) << "allocations over 10 warm ticks";
  EXPECT_EQ(last, expect + 10 * 100 * kFlowsPerApp * kApps) << "every tick counted";
  // The endpoints were counted too, through their handles.
  const auto conns = hist_->Connections(now.Add(-std::chrono::hours(1)), now, "", 0);
  ASSERT_EQ(conns.size(), static_cast<size_t>(kApps * kFlowsPerApp));
  for (const history::ConnAgg& c : conns) EXPECT_EQ(c.in, 12u * 100) << c.app << " " << c.remote;
}

}  // namespace
