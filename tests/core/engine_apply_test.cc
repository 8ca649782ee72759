// The applier task: one application of the policy at a time, always of the
// latest settings, with the loops running on a fake wait clock and a backend
// whose Apply can be held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/wait_clock.h"
#include "core/engine_fixture.h"

namespace rr::core::testing {
namespace {

using std::chrono::seconds;

Rule blockApp(const std::string& path) {
  Rule r;
  r.kind = "block";
  r.enabled = true;
  r.app.path = path;
  return r;
}

// The app paths that a policy blocks.
std::set<std::string> blockedApps(const Policy& p) {
  std::set<std::string> out;
  for (const Block& b : p.blocks) out.insert(b.app.path);
  return out;
}

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An engine whose loops run on a fake wait clock; the resolver's lookups go
// through `lookup_` (offline unless a test holds them).
class EngineApplier : public EngineBench {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    EngineOptions opts;
    opts.clock = &clock_;
    opts.pace = &pace_;
    // A held lookup hangs until released or the engine stops.
    opts.lookupTimeout = std::chrono::hours(1);
    opts.lookupIP = [this](const base::ContextPtr& ctx, const std::string&) -> base::Result<std::vector<Addr>> {
      std::unique_lock lk(lookupMu_);
      ++lookups_;
      lookupCv_.notify_all();
      while (lookupsHeld_ && !ctx->Done()) lookupCv_.wait_for(lk, std::chrono::milliseconds(5));
      return base::Error::New("offline");
    };
    auto emit = [this](std::string_view name, std::string) {
      if (name == "tick") ++ticks_;
      if (name == "rules") ++rulesEvents_;
    };
    auto e = Engine::New(&be_, dir_, emit, [this](std::string_view, std::string_view text) {
      std::lock_guard lk(logMu_);
      logs_.emplace_back(text);
    }, opts);
    ASSERT_TRUE(e.ok());
    eng_ = std::move(e).value();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    ASSERT_FALSE(eng_->Start(ctx));
    // The beat and the resolver wait on the clock.
    ASSERT_TRUE(pace_.AwaitIdle(2));
  }
  void TearDown() override {
    releaseLookups();
    be_.Unblock();
    if (cancel_) cancel_();
    eng_.reset();
    EngineBench::TearDown();
  }

  // Moves the clock on by `n` beats, one at a time, each awaited.
  void beats(int n) {
    for (int i = 0; i < n; ++i) {
      pace_.Advance(seconds(1));
      ASSERT_TRUE(pace_.AwaitIdle(2));
    }
  }
  void releaseLookups() {
    std::lock_guard lk(lookupMu_);
    lookupsHeld_ = false;
    lookupCv_.notify_all();
  }
  size_t errorLogs(const std::string& part) {
    std::lock_guard lk(logMu_);
    size_t n = 0;
    for (const auto& l : logs_) n += l.find(part) != std::string::npos;
    return n;
  }

  base::FakeWaitClock pace_;
  base::CancelFunc cancel_;
  std::atomic<int> ticks_{0};
  std::atomic<int> rulesEvents_{0};
  std::mutex lookupMu_;
  std::condition_variable lookupCv_;
  bool lookupsHeld_ = false;
  int lookups_ = 0;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// Changes that arrive while an application hangs are carried out together
// by the next one, which holds the latest settings; each change is answered
// only once an application that holds it has finished, the tick beating on
// meanwhile.
TEST_F(EngineApplier, ChangesDuringAnApplicationMergeIntoTheNextOne) {
  const size_t entered = be_.applyCount();
  be_.BlockApply();
  // What the backend had applied when each change was answered.
  struct Answer {
    std::string path;
    std::set<std::string> applied;
    bool ok = false;
  };
  auto change = [&](std::string path) {
    return std::async(std::launch::async, [this, path] {
      Answer a{path, {}, eng_->AddRule(blockApp(path)).ok()};
      auto applies = be_.applies();
      if (!applies.empty()) a.applied = blockedApps(applies.back());
      return a;
    });
  };
  auto first = change("/Applications/A.app");
  ASSERT_TRUE(be_.WaitApplies(entered + 1));  // the first application hangs
  std::vector<std::future<Answer>> later;
  for (const char* p : {"/Applications/B.app", "/Applications/C.app", "/Applications/D.app"}) later.push_back(change(p));
  ASSERT_TRUE(eventually([&] { return eng_->ApplyRequestsWaiting() == 3; }));
  EXPECT_EQ(eng_->GetConfig().rules.size(), 4u);

  // The beat goes on while the backend hangs, and nobody was answered.
  beats(3);
  EXPECT_EQ(ticks_.load(), 3);
  for (auto& f : later) EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  be_.Unblock();
  const Answer a = first.get();
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.applied.count(a.path)) << a.path;
  for (auto& f : later) {
    const Answer b = f.get();
    EXPECT_TRUE(b.ok);
    // Its answer came after an application that holds it (the first one
    // started before it was made, so this is the second).
    EXPECT_TRUE(b.applied.count(b.path)) << b.path;
  }
  // One application for the first change, one for the three after it.
  const auto applies = be_.applies();
  ASSERT_EQ(applies.size(), entered + 2);
  EXPECT_EQ(blockedApps(applies.back()),
            (std::set<std::string>{"/Applications/A.app", "/Applications/B.app", "/Applications/C.app",
                                   "/Applications/D.app"}));
  EXPECT_EQ(eng_->ApplyRequestsWaiting(), 0u);
  // The answers' events are those of a change applied on its own thread.
  EXPECT_EQ(rulesEvents_.load(), 4);
}

// A failed application leaves the policy stale; the 15-second step has the
// applier retry it (on its own task, not behind a name lookup that hangs),
// and once it succeeds nothing is retried any more.
TEST_F(EngineApplier, FailedApplicationIsRetriedByTheStepNotBehindALookup) {
  {
    std::lock_guard lk(lookupMu_);
    lookupsHeld_ = true;
  }
  be_.FailApply("pf is gone");
  Rule r = blockApp("/Applications/A.app");
  r.remote = {"example.com", "192.0.2.1"};
  ASSERT_TRUE(eng_->AddRule(r).ok());
  const size_t failed = be_.applyCount();
  EXPECT_EQ(errorLogs("pf is gone"), 1u);
  // The rule woke the resolver, whose lookup now hangs.
  {
    std::unique_lock lk(lookupMu_);
    ASSERT_TRUE(lookupCv_.wait_for(lk, seconds(5), [&] { return lookups_ >= 1; }));
  }
  be_.FailApply("");
  // The resolver hangs in its lookup: only the beat waits on the clock.
  for (int i = 1; i <= Engine::kMaintainEvery; ++i) {
    pace_.Advance(seconds(1));
    ASSERT_TRUE(pace_.AwaitIdle(1));
  }
  ASSERT_TRUE(be_.WaitApplies(failed + 1));
  // The retry succeeded: the next change applies an unchanged policy, which
  // does not go to the backend again.
  ASSERT_TRUE(eng_->SetSettings("{}").ok());
  EXPECT_EQ(be_.applyCount(), failed + 1);
  EXPECT_EQ(ticks_.load(), Engine::kMaintainEvery);
  EXPECT_EQ(blockedApps(be_.applies().back()), std::set<std::string>{"/Applications/A.app"});
}

// A change waiting for an application that hangs is answered (its change
// stored) when its request ends or the engine stops, and the engine's end
// does not wait past the backend's.
TEST_F(EngineApplier, WaitForAnApplicationEndsWithTheRequestOrTheEngine) {
  struct Case {
    const char* name;
    bool stopEngine;  // else the request's context ends
  };
  const Case cases[] = {{"request ends", false}, {"engine stops", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t entered = be_.applyCount();
    be_.BlockApply();
    auto [reqCtx, endRequest] = base::WithCancel(base::Background());
    const std::string path = std::string("/Applications/") + c.name + ".app";
    auto answer = std::async(std::launch::async, [&, ctx = reqCtx] { return eng_->AddRule(blockApp(path), ctx); });
    ASSERT_TRUE(be_.WaitApplies(entered + 1));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    if (c.stopEngine) {
      cancel_();
    } else {
      endRequest();
    }
    ASSERT_EQ(answer.wait_for(seconds(5)), std::future_status::ready);
    auto added = answer.get();
    ASSERT_TRUE(added.ok());
    EXPECT_EQ(eng_->GetConfig().rules.back().id, added->id);
    if (c.stopEngine) {
      // Once stopped, a change is stored and answered without waiting.
      EXPECT_TRUE(eng_->AddRule(blockApp("/Applications/Late.app")).ok());
      be_.Unblock();
      eng_->Wait();
    } else {
      be_.Unblock();
      // The application that hung goes on and holds the change.
      ASSERT_TRUE(eventually([&] { return be_.applies().size() == entered + 1; }));
      EXPECT_TRUE(blockedApps(be_.applies().back()).count(path));
    }
  }
}

}  // namespace
}  // namespace rr::core::testing
