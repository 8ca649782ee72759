// BoundedQueue: a fixed-capacity FIFO shared between threads.
//
// Producers either wait for room (Push) or give up at once (TryPush, for
// senders that must never block, such as event fan-out). Consumers wait for
// an item (Pop), take one if present (TryPop), or drain everything queued at
// this moment (PopAll, for writers that batch before flushing).
//
// Close() makes every later push fail and wakes all waiters; items already
// queued can still be popped, and Pop returns nothing once the queue is
// closed and empty. A context passed to Push or Pop bounds the wait: once it
// is done the call returns false / nothing without touching the queue, even
// when it could have succeeded.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace rr::base {

template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 is treated as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `v` when there is room and the queue is open; never waits.
  // On false, `v` is left untouched.
  bool TryPush(T&& v) {
    MutexLock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    notEmpty_.Signal();
    return true;
  }
  bool TryPush(const T& v) {
    T copy(v);
    return TryPush(std::move(copy));
  }

  // Waits for room, then appends `v`. Returns false (and drops `v`) when the
  // queue is closed or `ctx` (may be null: no bound) is done first.
  bool Push(T v, const ContextPtr& ctx) {
    {
      MutexLock lk(mu_);
      if (Stopped(ctx)) return false;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(v));
        notEmpty_.Signal();
        return true;
      }
    }
    DoneRegistration reg = WakeOnDone(ctx);  // declared first: dies after lk
    MutexLock lk(mu_);
    while (!Stopped(ctx) && items_.size() >= capacity_) notFull_.Wait(mu_);
    if (Stopped(ctx)) return false;
    items_.push_back(std::move(v));
    notEmpty_.Signal();
    return true;
  }

  // Waits for an item and removes it. Returns nothing when `ctx` (may be
  // null) is done, or when the queue is closed and empty.
  std::optional<T> Pop(const ContextPtr& ctx) {
    {
      MutexLock lk(mu_);
      if (ctx && ctx->Done()) return std::nullopt;
      if (!items_.empty()) return Take();
      if (closed_) return std::nullopt;
    }
    DoneRegistration reg = WakeOnDone(ctx);  // declared first: dies after lk
    MutexLock lk(mu_);
    while (!(ctx && ctx->Done()) && !closed_ && items_.empty()) notEmpty_.Wait(mu_);
    if ((ctx && ctx->Done()) || items_.empty()) return std::nullopt;
    return Take();
  }

  // Removes the oldest item if there is one; never waits.
  std::optional<T> TryPop() {
    MutexLock lk(mu_);
    if (items_.empty()) return std::nullopt;
    return Take();
  }

  // Removes and returns everything queued right now (possibly nothing).
  std::vector<T> PopAll() {
    std::vector<T> out;
    PopAllInto(out);
    return out;
  }
  // Appends everything queued right now to `out`; returns how many.
  size_t PopAllInto(std::vector<T>& out) {
    MutexLock lk(mu_);
    size_t n = items_.size();
    for (auto& v : items_) out.push_back(std::move(v));
    items_.clear();
    if (n > 0) notFull_.SignalAll();
    return n;
  }

  // Refuses further pushes and wakes every waiter. Idempotent.
  void Close() {
    MutexLock lk(mu_);
    closed_ = true;
    notEmpty_.SignalAll();
    notFull_.SignalAll();
  }
  bool Closed() const {
    MutexLock lk(mu_);
    return closed_;
  }
  size_t Size() const {
    MutexLock lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  bool Stopped(const ContextPtr& ctx) const REQUIRES(mu_) { return closed_ || (ctx && ctx->Done()); }

  T Take() REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.Signal();
    return v;
  }

  // Wakes both condition variables when ctx becomes done. Must be created
  // without mu_ held and destroyed after mu_ is released: the callback takes
  // mu_, and destroying the handle waits for a running callback.
  DoneRegistration WakeOnDone(const ContextPtr& ctx) EXCLUDES(mu_) {
    if (!ctx) return {};
    return ctx->OnDone([this] {
      MutexLock lk(mu_);
      notEmpty_.SignalAll();
      notFull_.SignalAll();
    });
  }

  const size_t capacity_;
  // Lock order: mu_ is a leaf (a context's callback takes it with no context
  // lock held).
  mutable Mutex mu_;
  CondVar notEmpty_;
  CondVar notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace rr::base
