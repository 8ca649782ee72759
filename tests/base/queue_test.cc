/*
 * Exercises BoundedQueue, first from one thread to fix its order, capacity and close rules, then
 * with a second thread parked in Push or Pop. The blocking tests share a pattern: start the call
 * with std::async, confirm through StillWaiting that it really blocks, trigger one event, and
 * check the result the call returns. A closing stress test mixes the blocking, non-blocking and
 * batch calls and compares a count and a sum to show that items are neither lost nor duplicated.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace rr::base {
namespace {

using namespace std::chrono_literals;

// True when `f` is still unfinished after a short while (the call blocks).
template <class T>
bool StillWaiting(std::future<T>& f) {
  // A timeout shows the call has not returned within 50 ms; a ready future would give another
  // status and make this false.
  return f.wait_for(50ms) == std::future_status::timeout;
}

TEST(QueueTest, TryPushUntilFullThenFifo) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.Capacity(), 3u);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryPop(), 1);
  // A null context is accepted by Pop and, like Background(), sets no end to the wait.
  EXPECT_EQ(q.Pop(nullptr), 2);
  EXPECT_EQ(q.Pop(Background()), 3);
  EXPECT_FALSE(q.TryPop().has_value());
}

TEST(QueueTest, FailedTryPushLeavesTheValue) {
  BoundedQueue<std::string> q(1);
  ASSERT_TRUE(q.TryPush(std::string("a")));
  std::string line = "keep me";
  // std::move is only a cast, so a refused TryPush must leave the string unmoved for the caller to
  // retry.
  EXPECT_FALSE(q.TryPush(std::move(line)));
  EXPECT_EQ(line, "keep me");  // NOLINT(bugprone-use-after-move): documented
}

TEST(QueueTest, CloseRefusesPushesButDrainsQueuedItems) {
  BoundedQueue<int> q(4);
  q.TryPush(1);
  q.TryPush(2);
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_FALSE(q.Push(3, nullptr));
  // Closing stops input only: the queued 1 and 2 still come out, and an empty result appears once
  // both are gone.
  EXPECT_EQ(q.Pop(nullptr), 1);
  EXPECT_EQ(q.PopAll(), std::vector<int>{2});
  EXPECT_FALSE(q.Pop(nullptr).has_value());
}

TEST(QueueTest, PopAllTakesEverythingAndFreesRoom) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.PopAll().empty());
  q.TryPush(1);
  q.TryPush(2);
  q.TryPush(3);
  auto blocked = std::async(std::launch::async, [&] { return q.Push(4, nullptr); });
  EXPECT_TRUE(StillWaiting(blocked));
  // The leading 0 shows that PopAllInto appends to the vector instead of replacing its contents,
  // and that its count covers just the 3 new items.
  std::vector<int> got{0};
  EXPECT_EQ(q.PopAllInto(got), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  // Waiting for the pusher first guarantees that 4 is in the queue before PopAll looks.
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(q.PopAll(), std::vector<int>{4});
}

// Each way a blocked call ends: the awaited event, Close, or its context.
TEST(QueueTest, BlockedPushEnds) {
  struct Case {
    const char* name;
    std::function<void(BoundedQueue<int>&, const CancelFunc&)> act;
    bool pushed;
  };
  const Case cases[] = {
      {"room", [](BoundedQueue<int>& q, const CancelFunc&) { q.TryPop(); }, true},
      {"close", [](BoundedQueue<int>& q, const CancelFunc&) { q.Close(); }, false},
      {"cancel", [](BoundedQueue<int>&, const CancelFunc& cancel) { cancel(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh queue and context, since closing and cancelling cannot be undone.
    BoundedQueue<int> q(1);
    q.TryPush(1);
    auto [ctx, cancel] = WithCancel(Background());
    // The init-capture gives the task its own context pointer; C++17 does not let a lambda capture
    // a structured binding directly.
    auto f = std::async(std::launch::async, [&, ctx = ctx] { return q.Push(2, ctx); });
    EXPECT_TRUE(StillWaiting(f));
    c.act(q, cancel);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.pushed);
    // However the push ended, it must have removed the callback it registered on the context, or a
    // long-lived context would collect them.
    EXPECT_EQ(ctx->PendingCallbacks(), 0u);
  }
}

TEST(QueueTest, BlockedPopEnds) {
  struct Case {
    const char* name;
    std::function<void(BoundedQueue<int>&, const CancelFunc&)> act;
    std::optional<int> got;
  };
  const Case cases[] = {
      {"item", [](BoundedQueue<int>& q, const CancelFunc&) { q.TryPush(7); }, 7},
      {"close", [](BoundedQueue<int>& q, const CancelFunc&) { q.Close(); }, std::nullopt},
      {"cancel", [](BoundedQueue<int>&, const CancelFunc& cancel) { cancel(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(1);
    auto [ctx, cancel] = WithCancel(Background());
    auto f = std::async(std::launch::async, [&, ctx = ctx] { return q.Pop(ctx); });
    EXPECT_TRUE(StillWaiting(f));
    c.act(q, cancel);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.got);
  }
}

TEST(QueueTest, DoneContextWinsOverAvailableWork) {
  BoundedQueue<int> q(2);
  q.TryPush(1);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The queue has room for one more and holds one item, so both calls could succeed at once; the
  // finished context is checked first and Size stays 1.
  EXPECT_FALSE(q.Push(2, ctx));
  EXPECT_FALSE(q.Pop(ctx).has_value());
  EXPECT_EQ(q.Size(), 1u);
}

TEST(QueueTest, DeadlineEndsAWait) {
  BoundedQueue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_FALSE(q.Pop(ctx).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kPer = 5000;
  BoundedQueue<int> q(8);
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      std::vector<int> batch;
      for (;;) {
        // Consumers 0 and 2 take single items, consumer 1 takes batches. The batch path starts
        // with a blocking Pop so that it sleeps on an empty queue instead of spinning.
        if (c % 2 == 0) {
          auto v = q.Pop(nullptr);
          if (!v) return;
          sum += *v;
          count++;
        } else {
          batch.clear();
          auto first = q.Pop(nullptr);
          if (!first) return;
          batch.push_back(*first);
          q.PopAllInto(batch);
          for (int v : batch) sum += v;
          count += static_cast<int>(batch.size());
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kPer; ++i) {
        // Producer p sends p*5000+1 to p*5000+5000, so producer 1 sends 5001 to 10000 and together
        // they send 1 to 20000 once each.
        int v = p * kPer + i;
        if (i % 4 == 0) {
          while (!q.TryPush(v)) std::this_thread::yield();
        } else {
          ASSERT_TRUE(q.Push(v, nullptr));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  // Close belongs between the two joins: earlier, it would refuse pushes still to come; later, the
  // consumers would never leave their blocking Pop.
  q.Close();
  for (auto& t : consumers) t.join();
  long long n = static_cast<long long>(kProducers) * kPer;
  EXPECT_EQ(count.load(), n);
  // For n = 20000 the sum is 20000 * 20001 / 2 = 200010000; a lost item paired with a duplicate
  // would pass the count but usually not this.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

}  // namespace
}  // namespace rr::base
