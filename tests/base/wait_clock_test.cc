/*
 * Checks waits that end at a point in time, on a wake-up signal or when a context is cancelled.
 * With the fake clock, the wait runs on a second thread and the test moves time by hand. AwaitIdle
 * comes between the two, so that the wait has begun before time or a signal changes. The real
 * clock gets the same kinds of ending with short delays.
 */
#include "base/wait_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace rr::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeWaitClock, WaitEndsOnlyWhenTimeReachesItsPoint) {
  FakeWaitClock clock;
  const SteadyTime start = clock.Mono();
  auto done = std::async(std::launch::async, [&] { return clock.WaitUntil(nullptr, start + 5s, nullptr); });
  ASSERT_TRUE(clock.AwaitIdle(1));
  EXPECT_EQ(clock.NextDeadline(), start + 5s);
  clock.Advance(4999ms);
  ASSERT_TRUE(clock.AwaitIdle(1)) << "woken, looked, still waiting";
  // 4999 ms is one short of the 5 s asked for, so the wait must look at the time again and go on.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  const Time wall = clock.Now();
  clock.Advance(1ms);
  EXPECT_EQ(done.get(), WaitResult::kTime);
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_EQ(clock.Now().Sub(wall), 1ms) << "wall time moves along";
  EXPECT_FALSE(clock.NextDeadline().has_value());
}

TEST(FakeWaitClock, SignalAndContextEndAWait) {
  FakeWaitClock clock;
  WakeSignal wake;
  auto woken = std::async(std::launch::async, [&] { return clock.WaitUntil(nullptr, clock.Mono() + 1h, &wake); });
  ASSERT_TRUE(clock.AwaitIdle(1));
  wake.Notify();
  EXPECT_EQ(woken.get(), WaitResult::kWoken);
  EXPECT_FALSE(wake.TryConsume()) << "the wake-up was consumed";

  auto [ctx, cancel] = WithCancel(Background());
  // The init-capture copies the context, since a structured binding could not be captured by name
  // before C++20.
  auto done = std::async(std::launch::async, [&, c = ctx] { return clock.Sleep(c, 1h); });
  ASSERT_TRUE(clock.AwaitIdle(1));
  cancel();
  EXPECT_FALSE(done.get());

  // Precedence when everything holds at once: the context, then the time.
  wake.Notify();
  EXPECT_EQ(clock.WaitUntil(ctx, clock.Mono(), &wake), WaitResult::kDone);
  EXPECT_EQ(clock.WaitUntil(nullptr, clock.Mono(), &wake), WaitResult::kTime);
  // The wait ended for another reason, so it must not use up the signal; a later wait would miss
  // it.
  EXPECT_TRUE(wake.TryConsume()) << "left pending";
}

TEST(FakeWaitClock, AwaitIdleTimesOutWithoutWaiters) {
  FakeWaitClock clock;
  EXPECT_FALSE(clock.AwaitIdle(1, 5ms));
  EXPECT_TRUE(clock.AwaitIdle(0, 5ms));
}

TEST(SystemWaitClock, WaitsInRealTime) {
  const WaitClock& clock = SystemWaitClock();
  EXPECT_EQ(clock.WaitUntil(nullptr, clock.Mono() - 1s, nullptr), WaitResult::kTime);
  WakeSignal wake;
  wake.Notify();
  // The signal came before the wait and has to be remembered. If it were lost, this line would
  // block for an hour.
  EXPECT_EQ(clock.WaitUntil(nullptr, clock.Mono() + 1h, &wake), WaitResult::kWoken);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(2ms);
    c();
  });
  EXPECT_EQ(clock.WaitUntil(ctx, clock.Mono() + 1h, nullptr), WaitResult::kDone);
  canceller.join();
  // Sleep returns true when the full time has passed and false when the context ended it.
  EXPECT_TRUE(clock.Sleep(nullptr, 1ms));
}

}  // namespace
}  // namespace rr::base
