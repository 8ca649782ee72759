/*
 * Tests four threading helpers: WakeSignal, WaitGroup, Semaphore and WorkerPool. Blocking calls
 * run in a std::async task, are seen to time out once, and are then released by one event, so a
 * call that never blocked would be caught. Contexts follow one rule throughout: a finished context
 * makes the wait fail and consumes nothing, neither a pending wake-up nor a slot. The pool tests
 * rely on Shutdown and the destructor running queued tasks before they return.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace rr::base {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignalTest, HoldsOnePendingWakeUp) {
  WakeSignal w;
  EXPECT_FALSE(w.TryConsume());
  w.Notify();
  w.Notify();
  w.Notify();
  // The wake-up is already pending, so even a zero timeout succeeds, and it uses the wake-up.
  EXPECT_TRUE(w.WaitFor(nullptr, 0ms));
  EXPECT_FALSE(w.WaitFor(nullptr, 10ms));  // the three notifies were one
  w.Notify();
  EXPECT_TRUE(w.TryConsume());
  EXPECT_FALSE(w.TryConsume());
}

TEST(WakeSignalTest, NotifyWakesAWaiter) {
  WakeSignal w;
  auto f = std::async(std::launch::async, [&] { return w.Wait(Background()); });
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  w.Notify();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(WakeSignalTest, ContextEndsTheWaitAndKeepsThePendingWakeUp) {
  WakeSignal w;
  auto [ctx, cancel] = WithCancel(Background());
  // The context is copied into the lambda under a new name because C++17 lambdas cannot capture a
  // structured binding.
  auto f = std::async(std::launch::async, [&, c = ctx] { return w.Wait(c); });
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  w.Notify();
  EXPECT_FALSE(w.Wait(ctx));  // done context: not consumed
  // The wake-up from the Notify above is still there, so a cancelled waiter does not steal it from
  // the next one.
  EXPECT_TRUE(w.TryConsume());
}

TEST(WakeSignalTest, TimeoutWithoutNotify) {
  WakeSignal w;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.WaitFor(Background(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(WaitGroupTest, WaitReturnsWhenAllAreDone) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> finished{0};
  // Add comes before the threads start; otherwise Wait could see a count of zero and return before
  // any work was done.
  wg.Add(3);
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      std::this_thread::sleep_for(10ms);
      // The increment precedes Done, so once Wait returns all three are visible. The joins come
      // after the check because they would hide a Wait that returned early.
      finished++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), 3);
  for (auto& t : ts) t.join();
}

TEST(WaitGroupTest, WaitForTimesOutAndNegativeCountThrows) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(10ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
  // The count is already 0, so another Done would make it negative and throws instead.
  EXPECT_THROW(wg.Done(), std::logic_error);
  EXPECT_TRUE(wg.WaitFor(0ms));  // the failed Done changed nothing
}

TEST(QueueSemaphoreTest, SlotsAreTakenAndGivenBack) {
  Semaphore sem(2);
  EXPECT_TRUE(sem.Acquire(nullptr));
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_EQ(sem.Available(), 0u);
  auto waiter = std::async(std::launch::async, [&] { return sem.Acquire(Background()); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  sem.Release();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  // The released slot went to the waiter, so none is left although Release was called.
  EXPECT_EQ(sem.Available(), 0u);
}

TEST(QueueSemaphoreTest, ContextEndsTheWaitWithoutTakingASlot) {
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  auto [ctx, cancel] = WithCancel(Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return sem.Acquire(c); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  sem.Release();
  // Had the cancelled waiter taken a slot on its way out, this would be 0.
  EXPECT_EQ(sem.Available(), 1u);
  EXPECT_FALSE(sem.Acquire(ctx));  // done context: nothing taken
  EXPECT_EQ(sem.Available(), 1u);
}

TEST(QueueSemaphoreTest, NeverMoreHoldersThanSlots) {
  Semaphore sem(3);
  std::atomic<int> holders{0}, peak{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sem.Acquire(nullptr));
        int now = ++holders;
        int seen = peak.load();
        // Raises peak to at least now. A failed exchange reloads seen, so the loop ends once the
        // swap succeeds or another thread has stored an equal or higher value.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Counting down before Release matters: in the other order a new holder could count itself
        // first and push the peak to 4 with only 3 slots.
        --holders;
        sem.Release();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.Available(), 3u);
}

TEST(WorkerPoolTest, RunsEveryTaskAndShutdownDrainsTheQueue) {
  std::atomic<int> ran{0};
  WorkerPool pool(2);
  EXPECT_EQ(pool.Threads(), 2u);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(pool.Submit([&] { ran++; }));
  }
  // Shutdown refuses new tasks but first runs those accepted, so the count is exact without any
  // other wait. A second call does nothing more.
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 1000);
  EXPECT_FALSE(pool.Submit([&] { ran++; }));
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 1000);
}

TEST(WorkerPoolTest, TasksRunInParallelUpToThePoolSize) {
  WorkerPool pool(3);
  std::atomic<int> arrived{0};
  std::promise<void> release;
  // A shared future can be copied into each task, so a single set_value opens the gate for all
  // three.
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&, gate] {
      arrived++;
      gate.wait();
    });
  }
  // All three must be running at once.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (arrived.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(arrived.load(), 3);
  // A fourth waits for a free thread.
  std::atomic<bool> fourth{false};
  pool.Submit([&] { fourth = true; });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(fourth.load());
  // Pending counts queued tasks and not running ones: 1 here, while three more are held at the
  // gate.
  EXPECT_EQ(pool.Pending(), 1u);
  // The gate must open before Shutdown, which waits for the running tasks and would otherwise
  // never return.
  release.set_value();
  pool.Shutdown();
  EXPECT_TRUE(fourth.load());
}

TEST(WorkerPoolTest, DestructorFinishesQueuedWork) {
  // Declared outside the block so that it outlives the pool, whose tasks still write to it during
  // destruction.
  std::atomic<int> ran{0};
  {
    WorkerPool pool(0);  // treated as one thread
    EXPECT_EQ(pool.Threads(), 1u);
    for (int i = 0; i < 50; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(100us);
        ran++;
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace rr::base
