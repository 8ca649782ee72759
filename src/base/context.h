// Cancellation contexts: a tree of "done" flags with optional deadlines.
//
// A context is done once it is cancelled, its deadline passes, or its parent
// is done; it never becomes un-done. Cancelling a parent cancels every child
// (and their children). Deadlines fire from one shared timer thread, not one
// thread per context.
//
//   auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
//   ... pass ctx down; check ctx->Done(), block in ctx->WaitFor(...) ...
//   cancel();   // releases the timer early; safe to call more than once
//
// Thread safety: every member of Context and every function here may be used
// from any thread. A CancelFunc may be called any number of times, from any
// thread. A child keeps its parent alive; a parent holds its children only
// weakly, so dropping a child context (and its cancel function) frees it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace rr::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

// Err() of a context that was cancelled: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

// Handle of a callback registered with Context::OnDone. Destroying it (or
// calling Reset) unregisters the callback; when the callback is running at
// that moment on another thread, Reset waits for it to return, so the
// callback may safely use objects that die right after the handle. Reset from
// inside the callback itself does not wait. Move-only.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  ~DoneRegistration() { Reset(); }
  DoneRegistration(DoneRegistration&& other) noexcept
      : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;

  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once the context is cancelled or past its deadline.
  bool Done() const { return done_.load(std::memory_order_acquire); }

  // Success while not done; then ErrCanceled or ErrDeadlineExceeded (a child
  // cancelled through its parent reports the parent's reason).
  Error Err() const;

  // The deadline in force (the earliest of this context's and its
  // ancestors'), or nothing when there is none.
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `d` has passed; returns Done().
  bool WaitFor(Duration d) const;
  // Blocks until the context is done or `t` is reached; returns Done().
  bool WaitUntil(SteadyTime t) const;

  // Registers `cb` to run once when the context becomes done, on the thread
  // that cancels it (the timer thread for deadlines). When the context is
  // already done, `cb` runs right away on the calling thread and the returned
  // handle is empty. Callbacks run without any lock of the context held, and
  // must not block for long. The context that can never be done
  // (Background) drops `cb` and returns an empty handle.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> cb);

  // Number of OnDone callbacks registered and not yet run or unregistered
  // (children count one each); for diagnostics and tests.
  size_t PendingCallbacks() const;

  // Implementation detail of the factories below; use those.
  struct Private {};
  Context(Private, ContextPtr parent, std::optional<SteadyTime> deadline, bool cancellable);

 private:
  friend class DoneRegistration;
  friend class DeadlineTimer;
  friend struct ContextAccess;

  // Marks the context done with `err` and runs the registered callbacks.
  // Does nothing when already done.
  void Cancel(const Error& err) EXCLUDES(mu_);
  void Unregister(uint64_t id);

  const ContextPtr parent_;  // keeps the ancestry alive while we exist
  const std::optional<SteadyTime> deadline_;
  const bool cancellable_;

  std::atomic<bool> done_{false};
  // Lock order: mu_ is a leaf; no other lock is taken while holding it and
  // callbacks run with it released.
  mutable Mutex mu_;
  mutable CondVar cv_;
  Error err_ GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  uint64_t runningId_ GUARDED_BY(mu_) = 0;
  std::thread::id runningThread_ GUARDED_BY(mu_);
  uint64_t timerId_ GUARDED_BY(mu_) = 0;
  bool propagated_ GUARDED_BY(mu_) = false;  // Cancel ran every callback
  std::thread::id canceller_ GUARDED_BY(mu_);  // the thread running Cancel
  DoneRegistration parentReg_;                          // set once at creation
};

// The root context: never done, no deadline. Always the same object.
ContextPtr Background();

struct CancelPair {
  ContextPtr ctx;
  CancelFunc cancel;
};

// A child of `parent` (Background when null) that is done when `cancel` is
// called or the parent is done.
CancelPair WithCancel(const ContextPtr& parent);
// Like WithCancel, also done (ErrDeadlineExceeded) at `deadline`. The
// effective deadline is the earlier of `deadline` and the parent's.
CancelPair WithDeadline(const ContextPtr& parent, SteadyTime deadline);
// WithDeadline(parent, now + timeout).
CancelPair WithTimeout(const ContextPtr& parent, Duration timeout);

}  // namespace rr::base
