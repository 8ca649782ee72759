/*
 * Checks how the pool adds threads, queues work and closes, using tasks that hold their thread
 * until released. Blocker keeps its counters and release flag under one mutex, so a test can wait
 * for an exact number of running or finished tasks before its next step.
 */
#include "rpc/executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace rr::rpc {
namespace {

// Tasks that block until released, counting how many run at once.
class Blocker {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lk(mu_);
      running_++;
      cv_.notify_all();
      // Waiting gives up the mutex, so other tasks can enter and be counted. The flag is never
      // reset, so a task starting after Release passes straight through.
      cv_.wait(lk, [&] { return released_; });
      running_--;
      done_++;
      cv_.notify_all();
    };
  }
  bool WaitRunning(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return running_ == n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return done_ == n; });
  }
  int Running() {
    std::lock_guard lk(mu_);
    return running_;
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int done_ = 0;
  bool released_ = false;
};

TEST(ExecutorTest, GrowsWhileAllThreadsAreBusyUpToItsMaximum) {
  auto exec = Executor::Create(/*core_threads=*/2, /*maxThreads=*/4);
  Blocker b;
  for (int i = 0; i < 4; i++) ASSERT_TRUE(exec->Submit(b.Task()));
  // All four run at once although the core is two threads.
  EXPECT_TRUE(b.WaitRunning(4));
  // At the maximum, a fifth waits in the queue.
  ASSERT_TRUE(exec->Submit(b.Task()));
  // Gives a wrongly started fifth task time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.Running(), 4);
  EXPECT_EQ(exec->Threads(), 4u);
  b.Release();
  EXPECT_TRUE(b.WaitDone(5));
  exec->Close();
  EXPECT_FALSE(exec->Submit([] {}));
}

TEST(ExecutorTest, CloseStillRunsQueuedTasks) {
  auto exec = Executor::Create(1, 1);
  Blocker b;
  std::atomic<int> after{0};
  ASSERT_TRUE(exec->Submit(b.Task()));
  // The only thread must be occupied first, so that the next task is still queued at Close.
  ASSERT_TRUE(b.WaitRunning(1));
  ASSERT_TRUE(exec->Submit([&] { after++; }));
  // Close has to return while the first task is still blocked, since Release comes after it.
  exec->Close();
  b.Release();
  for (int i = 0; i < 500 && after.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(after.load(), 1);
}

}  // namespace
}  // namespace rr::rpc
