/*
 * Exercises cancellation contexts: how an end starts, how it travels down to derived contexts, and
 * which reason it leaves behind. WithCancel, WithTimeout and WithDeadline each return a context
 * with its cancel function, and the first cause to end a context fixes what Err() reports. The
 * tests see that end by asking Done(), by blocking in Wait or WaitFor, or through an OnDone
 * callback. The object OnDone returns owns the registration, so tests keep it in a variable for as
 * long as the callback should be able to run.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace rr::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  ContextPtr bg = Background();
  EXPECT_EQ(bg, Background());
  EXPECT_FALSE(bg->Done());
  EXPECT_TRUE(bg->Err().ok());
  EXPECT_FALSE(bg->Deadline().has_value());
  // False means the time ran out with the context still live; true would mean it had ended.
  EXPECT_FALSE(bg->WaitFor(5ms));
  bool ran = false;
  // A context that cannot end has no use for the callback, so it isn't kept and the pending count
  // stays at 0.
  auto reg = bg->OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg->PendingCallbacks(), 0u);
}

TEST(ContextTest, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
  EXPECT_FALSE(Is(ErrCanceled, ErrDeadlineExceeded));
}

TEST(ContextTest, CancelWakesWaitersAndReportsCanceled) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Err().ok());
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each thread captures its own copy of the pointer, so it waits on a context it holds itself.
    waiters.emplace_back([&, c = ctx] {
      c->Wait();
      woken++;
    });
  }
  // Gives the threads time to block in Wait, so that the check below can catch one that returns
  // too early.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err(), ErrCanceled));
  cancel();  // a second call changes nothing
  EXPECT_TRUE(Is(ctx->Err(), ErrCanceled));
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  // A null parent is accepted and gives a root that can be cancelled like one under Background().
  auto [root, cancel_root] = WithCancel(nullptr);
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  EXPECT_TRUE(mid->Done());
  EXPECT_TRUE(leaf->Done());
  EXPECT_TRUE(Is(leaf->Err(), ErrCanceled));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());

  cancel_root();
  EXPECT_TRUE(sibling->Done());
}

TEST(ContextTest, ChildOfDoneParentIsDoneAtOnceWithParentsReason) {
  auto [parent, cancel] = WithTimeout(Background(), 1ms);
  // The parent must have ended before the child is derived; otherwise this would test propagation
  // instead of derivation.
  ASSERT_TRUE(parent->WaitFor(5s));
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));
  // The reason passes through the child, which has no timer of its own, and the hour asked for
  // here plays no part.
  auto [grandchild, c3] = WithTimeout(child, 1h);
  EXPECT_TRUE(Is(grandchild->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineFiresAndIsInheritedWhenEarlier) {
  // Read before the context is made, so the time measured at the end covers the whole 50ms
  // timeout; the check asks for 45ms to leave some slack.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  ASSERT_TRUE(ctx->Deadline().has_value());
  // The earlier of the two deadlines wins: the child asks for an hour but gets its parent's 50ms.
  EXPECT_EQ(child->Deadline(), ctx->Deadline());
  EXPECT_FALSE(ctx->Done());
  ASSERT_TRUE(child->WaitFor(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsItsOwnEarlierDeadline) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 20ms);
  ASSERT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(child->Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent->Done());
}

TEST(ContextTest, PastDeadlineIsDoneImmediately) {
  auto [ctx, cancel] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
  // A timeout of zero puts the deadline at the present moment, which already counts as passed, so
  // no wait is needed before reading Err().
  auto [zero, cancel_zero] = WithTimeout(Background(), Duration::zero());
  EXPECT_TRUE(Is(zero->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  cancel();
  // Sleeps past the 30ms deadline, giving the timer its chance to replace the reason that cancel()
  // set.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(Is(ctx->Err(), ErrCanceled));
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  // Adding the largest duration to the current time would overflow, and a wrapped result could
  // land in the past and end the context at once.
  auto [ctx, cancel] = WithTimeout(Background(), Duration::max());
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->WaitFor(10ms));
  // A negative wait acts as one that has run out already.
  EXPECT_FALSE(ctx->WaitFor(-5s));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(Duration::max()));
}

TEST(ContextTest, ManyDeadlinesAllFireInOrder) {
  std::vector<ContextPtr> ctxs;
  std::vector<CancelFunc> cancels;
  std::vector<DoneRegistration> regs;
  std::mutex mu;
  std::vector<SteadyTime> fired;
  std::condition_variable all_fired;
  const SteadyTime base = std::chrono::steady_clock::now() + 100ms;
  for (int i = 0; i < 200; ++i) {
    // Since 7 and 60 share no factor, each run of 60 steps gives every offset from 0 to 59 once,
    // out of order: 0, 7, 14 and so on to 56, then 3. The 200 contexts therefore share 60
    // deadlines, and equal neighbours still count as sorted.
    auto [c, f] = WithDeadline(Background(), base + std::chrono::milliseconds((i * 7) % 60));
    ctxs.push_back(c);
    cancels.push_back(f);
    regs.push_back(c->OnDone([&, d = *c->Deadline()] {
      std::lock_guard lk(mu);
      fired.push_back(d);
      if (fired.size() == 200) all_fired.notify_all();
    }));
  }
  // Read after the last registration. The earliest deadline is base itself, so a clock still below
  // base proves that no callback was registered late.
  const bool registered_in_time = std::chrono::steady_clock::now() < base;
  for (auto& c : ctxs) ASSERT_TRUE(c->WaitFor(5s));
  for (auto& c : ctxs) EXPECT_TRUE(Is(c->Err(), ErrDeadlineExceeded));
  // Done() turns true before the callbacks run: wait for the last of them.
  std::unique_lock lk(mu);
  all_fired.wait_for(lk, 5s, [&] { return fired.size() == ctxs.size(); });
  ASSERT_EQ(fired.size(), ctxs.size());
  // A callback registered after its deadline runs at registration, out of
  // the timer's order; only a timely setup shows the order.
  if (registered_in_time) {
    EXPECT_TRUE(std::is_sorted(fired.begin(), fired.end()));
  }
}

TEST(ContextTest, OnDoneRunsOnceUnlessUnregistered) {
  auto [ctx, cancel] = WithCancel(Background());
  int a = 0, b = 0;
  auto reg_a = ctx->OnDone([&] { a++; });
  {
    // Leaving this scope destroys reg_b and unregisters its callback, which takes the count from 2
    // to 1 and keeps b at 0.
    auto reg_b = ctx->OnDone([&] { b++; });
    EXPECT_EQ(ctx->PendingCallbacks(), 2u);
  }
  EXPECT_EQ(ctx->PendingCallbacks(), 1u);
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(ctx->PendingCallbacks(), 0u);

  int c = 0;
  auto reg_c = ctx->OnDone([&] { c++; });  // already done: runs right here
  EXPECT_EQ(c, 1);
}

TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // Held by pointer so that the test picks the moment the registration is destroyed.
  auto reg = std::make_unique<DoneRegistration>(ctx->OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  // The callback runs inside the cancel call, so cancelling needs its own thread to leave this one
  // free to drop the registration meanwhile.
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Background());
  // Declared ahead of the callback, which captures it by reference and resets it while running.
  DoneRegistration reg;
  bool ran = false;
  reg = ctx->OnDone([&] {
    reg.Reset();  // from inside the callback: must not wait for itself
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, DroppedChildrenUnregisterFromTheirParent) {
  auto [parent, cancel] = WithCancel(Background());
  // Watches the first child without keeping it alive, so it expires only once every owner has let
  // go.
  std::weak_ptr<Context> probe;
  for (int i = 0; i < 1000; ++i) {
    // With an hour to run, these children never end by themselves; dropping the context and its
    // cancel function must be enough to free them.
    auto [child, cancel_child] = WithTimeout(parent, 1h);
    if (i == 0) probe = child;
  }
  EXPECT_TRUE(probe.expired());
  EXPECT_EQ(parent->PendingCallbacks(), 0u);
}

TEST(ContextTest, CancelFuncKeepsTheContextAndItsChildrenLinked) {
  auto [ctx, cancel] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  ctx.reset();  // the parent is held by the child and by its cancel function
  cancel();
  EXPECT_TRUE(Is(child->Err(), ErrCanceled));

  // A middle context that nobody holds any more still links its children to
  // the root.
  auto [root, cancel_root] = WithCancel(Background());
  ContextPtr leaf;
  {
    auto [mid, cancel_mid] = WithCancel(root);
    // Keeps just the context and drops the leaf's cancel function. At the end of this scope mid
    // loses both its names, and only the leaf's link to it remains.
    leaf = WithCancel(mid).ctx;
  }
  cancel_root();
  EXPECT_TRUE(leaf->Done());
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, r = root] {
        for (int i = 0; i < 50; ++i) {
          auto [c, f] = WithCancel(r);
          auto [g, gf] = WithTimeout(c, 1h);
          if (i % 3 == 0) {
            f();
            // Holds whichever cancel came first: once f() returns, c has ended through it or
            // through the root, and g with it.
            EXPECT_TRUE(g->Done());
          }
        }
      });
    }
    // Cancels the root while the other four threads are still deriving from it, so children meet a
    // live, an ending or an ended parent.
    threads.emplace_back([c = cancel_root] { c(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(root->Done());
    EXPECT_EQ(root->PendingCallbacks(), 0u);
  }
}

}  // namespace
}  // namespace rr::base
