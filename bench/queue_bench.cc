// Costs of the shared concurrency pieces on the hot paths: event fan-out into
// a connection queue (never waiting), the writer draining it, a blocked
// hand-off between threads, per-request contexts, and the worker pool.
#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/queue.h"
#include "base/sync.h"

namespace {

using rr::base::Background;
using rr::base::BoundedQueue;
using rr::base::WithCancel;
using rr::base::WithTimeout;

// One event line offered to a 512-slot queue, drained in batches as the
// connection writer does.
void BM_TryPushPopAll(benchmark::State& state) {
  BoundedQueue<std::string> q(512);
  const std::string line(200, 'e');
  std::vector<std::string> batch;
  batch.reserve(512);
  for (auto _ : state) {
    if (!q.TryPush(line)) {
      batch.clear();
      q.PopAllInto(batch);
      benchmark::DoNotOptimize(batch.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryPushPopAll);

// A full queue refusing an event: the cost a slow client adds to a broadcast.
void BM_TryPushFull(benchmark::State& state) {
  BoundedQueue<std::string> q(1);
  (void)q.TryPush(std::string("x"));
  const std::string line(200, 'e');
  for (auto _ : state) benchmark::DoNotOptimize(q.TryPush(line));
}
BENCHMARK(BM_TryPushFull);

// Producer and consumer on two threads, every Push/Pop bounded by a context.
void BM_PushPopAcrossThreads(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  auto [ctx, cancel] = WithCancel(Background());
  for (auto _ : state) {
    state.PauseTiming();
    BoundedQueue<int> q(cap);
    constexpr int kItems = 100000;
    state.ResumeTiming();
    std::thread consumer([&, c = ctx] {
      for (int i = 0; i < kItems; ++i) benchmark::DoNotOptimize(q.Pop(c));
    });
    for (int i = 0; i < kItems; ++i) q.Push(i, ctx);
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_PushPopAcrossThreads)->Arg(4)->Arg(512)->UseRealTime();

// A per-request child context created and dropped (connection -> request).
void BM_WithCancelChild(benchmark::State& state) {
  auto [parent, cancel] = WithCancel(Background());
  for (auto _ : state) {
    auto [child, cancel_child] = WithCancel(parent);
    benchmark::DoNotOptimize(child.get());
  }
}
BENCHMARK(BM_WithCancelChild);

// A context with a deadline created and dropped (a tool run's time limit).
void BM_WithTimeout(benchmark::State& state) {
  for (auto _ : state) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    benchmark::DoNotOptimize(ctx.get());
    cancel();
  }
}
BENCHMARK(BM_WithTimeout);

// Cancelling a parent with many children.
void BM_CancelTree(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto [root, cancel] = WithCancel(Background());
    std::vector<rr::base::ContextPtr> kids;
    kids.reserve(n);
    for (int i = 0; i < n; ++i) kids.push_back(WithCancel(root).ctx);
    state.ResumeTiming();
    cancel();
    benchmark::DoNotOptimize(kids.back()->Done());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CancelTree)->Arg(1000);

// Tiny tasks through a two-thread pool.
void BM_WorkerPoolSubmit(benchmark::State& state) {
  std::atomic<long> ran{0};
  for (auto _ : state) {
    rr::base::WorkerPool pool(2);
    for (int i = 0; i < 10000; ++i) pool.Submit([&] { ran.fetch_add(1, std::memory_order_relaxed); });
    pool.Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_WorkerPoolSubmit)->UseRealTime();

}  // namespace
