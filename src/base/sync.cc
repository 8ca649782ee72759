#include "base/sync.h"

#include <stdexcept>

namespace rr::base {

namespace {
SteadyTime Later(Duration d) {
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  if (d > kFar) d = kFar;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}
}  // namespace

void WakeSignal::Notify() {
  std::lock_guard lk(mu_);
  pending_ = true;
  cv_.notify_one();
}

bool WakeSignal::TryConsume() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

void WakeSignal::rouse() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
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
    std::lock_guard lk(mu_);
    if (ctx && ctx->Done()) return false;
    if (pending_) {
      pending_ = false;
      return true;
    }
  }
  auto until = Later(timeout);
  DoneRegistration reg = rouseOnDone(ctx);  // before the lock: see rouseOnDone
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, until, [&] { return pending_ || (ctx && ctx->Done()); });
  if (ctx && ctx->Done()) return false;
  return std::exchange(pending_, false);
}

void WaitGroup::Add(int64_t n) {
  std::lock_guard lk(mu_);
  if (count_ + n < 0) throw std::logic_error("WaitGroup: negative counter");
  count_ += n;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, Later(timeout), [&] { return count_ == 0; });
}

bool Semaphore::Acquire(const ContextPtr& ctx) {
  {
    std::lock_guard lk(mu_);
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
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0 || (ctx && ctx->Done()); });
  if (ctx && ctx->Done()) return false;
  --free_;
  return true;
}

bool Semaphore::TryAcquire() {
  std::lock_guard lk(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lk(mu_);
  ++free_;
  cv_.notify_one();
}

size_t Semaphore::Available() {
  std::lock_guard lk(mu_);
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
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  std::call_once(joinOnce_, [this] {
    for (auto& t : workers_) t.join();
  });
}

size_t WorkerPool::Pending() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void WorkerPool::Work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace rr::base
