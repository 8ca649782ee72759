// Allocations on the steady monitoring path: nettop's text through the
// parser, the queue between the reader and the main loop, the settling of
// the rows' owners, the tracker, the engine's ingestion of the samples and
// its one-second tick. Once warm, identical observations of a machine whose
// sockets stay the same must cost no allocation: every buffer, row and
// sample list is reused, and nothing is mapped afresh each second. With
// traffic the same holds up to the engine's ingestion; the tick then hands
// the bytes to the usage history, whose own costs are its module's.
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
  // the queue, is settled and processed, and a tick follows (its
  // allocations not counted unless `countTick`). Returns the samples
  // completed.
  int observe(std::string_view text, bool countTick = true) {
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
        const bool counting = gCounting.load();
        if (!countTick) gCounting.store(false);
        eng_->Tick(clock_.Now());
        gCounting.store(counting);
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

// Counters growing each second: the path up to the engine's ingestion
// still allocates nothing, and the bytes arrive.
TEST_F(SteadyPath, ObservationsWithTrafficAllocateNothingUpToTheEngine) {
  make(nullptr);
  std::vector<std::string> texts;
  for (int s = 0; s < kWarmUp + 10; ++s) texts.push_back(sampleText(s));
  for (int s = 0; s < kWarmUp; ++s) observe(texts[s]);
  const std::string before = eng_->Snapshot(true);
  int steady = 0;
  const uint64_t allocs = counted([&] {
    for (int s = kWarmUp; s < kWarmUp + 10; ++s) steady += observe(texts[s], false);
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

}  // namespace
