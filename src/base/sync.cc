/*
 * Blocking helpers for threads: a one-flag wake-up, a counter to wait on, a counted permit and a
 * task queue served by worker threads. Each keeps its state under its own mutex and rechecks it in
 * a loop around a condition variable, so spurious wakeups do no harm. Where a wait takes a
 * context, a callback registered with OnDone locks the same mutex and wakes the sleepers, which
 * then see Done() and return false.
 */
#include "base/sync.h"

#include <stdexcept>

#include "base/mutex.h"

namespace rr::base {

namespace {
SteadyTime Later(Duration d) {
  // WakeSignal::Wait passes Duration::max(), and adding that to now() could overflow; anything
  // above 876000 hours is cut to that.
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  if (d > kFar) d = kFar;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}
}  // namespace

void WakeSignal::Notify() {
  MutexLock lk(mu_);
  // A flag, not a count: three calls before a wait let just one wait through.
  pending_ = true;
  cv_.Signal();
}

bool WakeSignal::TryConsume() {
  MutexLock lk(mu_);
  return std::exchange(pending_, false);
}

void WakeSignal::rouse() {
  MutexLock lk(mu_);
  cv_.SignalAll();
}

DoneRegistration WakeSignal::rouseOnDone(const ContextPtr& ctx) {
  if (!ctx) return {};
  return ctx->OnDone([this] { rouse(); });
}

bool WakeSignal::Wait(const ContextPtr& ctx) {
  return WaitFor(ctx, Duration::max());
}

bool WakeSignal::WaitFor(const ContextPtr& ctx, Duration timeout) {
  {
    MutexLock lk(mu_);
    if (ctx && ctx->Done()) return false;
    if (pending_) {
      pending_ = false;
      return true;
    }
  }
  auto until = Later(timeout);
  // Locals die in reverse order, so mu_ is released before the registration ends; its callback
  // needs mu_.
  DoneRegistration reg = rouseOnDone(ctx);  // before the lock: see rouseOnDone
  MutexLock lk(mu_);
  while (!pending_ && !(ctx && ctx->Done())) {
    if (!cv_.WaitUntil(mu_, until)) break;
  }
  // A finished context wins over a notification, which stays pending for a later call.
  if (ctx && ctx->Done()) return false;
  return std::exchange(pending_, false);
}

void WaitGroup::Add(int64_t n) {
  MutexLock lk(mu_);
  // Checked before the change: with count_ at 1, Add(-2) throws and leaves 1.
  if (count_ + n < 0) throw std::logic_error("WaitGroup: negative counter");
  count_ += n;
  if (count_ == 0) cv_.SignalAll();
}

void WaitGroup::Wait() {
  MutexLock lk(mu_);
  while (count_ != 0) cv_.Wait(mu_);
}

bool WaitGroup::WaitFor(Duration timeout) {
  const SteadyTime until = Later(timeout);
  MutexLock lk(mu_);
  while (count_ != 0) {
    // The count may reach zero just as the time runs out, so it decides the result.
    if (!cv_.WaitUntil(mu_, until)) return count_ == 0;
  }
  return true;
}

bool Semaphore::Acquire(const ContextPtr& ctx) {
  {
    MutexLock lk(mu_);
    if (ctx && ctx->Done()) return false;
    if (free_ > 0) {
      --free_;
      return true;
    }
  }
  // Declared before the lock: the callback takes mu_.
  DoneRegistration reg;
  if (ctx) {
    reg = ctx->OnDone([this] {
      MutexLock lk(mu_);
      cv_.SignalAll();
    });
  }
  MutexLock lk(mu_);
  while (free_ == 0 && !(ctx && ctx->Done())) cv_.Wait(mu_);
  if (ctx && ctx->Done()) return false;
  --free_;
  return true;
}

bool Semaphore::TryAcquire() {
  MutexLock lk(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  MutexLock lk(mu_);
  ++free_;
  cv_.Signal();
}

size_t Semaphore::Available() {
  MutexLock lk(mu_);
  return free_;
}

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) {
  if (!task) return false;
  MutexLock lk(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  cv_.Signal();
  return true;
}

void WorkerPool::Shutdown() {
  {
    MutexLock lk(mu_);
    stopping_ = true;
    cv_.SignalAll();
  }
  // Concurrent callers block here until the joins are done. A task must not call this, as its
  // worker would join itself.
  std::call_once(joinOnce_, [this] {
    for (auto& t : workers_) t.join();
  });
}

size_t WorkerPool::Pending() {
  MutexLock lk(mu_);
  return tasks_.size();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lk(mu_);
      while (!stopping_ && tasks_.empty()) cv_.Wait(mu_);
      // Tasks queued before the stop still run, since a worker leaves only on an empty queue.
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without mu_, so a task can call Submit itself.
    task();
  }
}

}  // namespace rr::base
