// Small synchronisation helpers: a coalescing wake-up, a wait group and a
// fixed-size worker pool.
//
// Thread safety: every member of these classes may be called from any thread,
// except where a comment says otherwise.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"

namespace rr::base {

class FakeWaitClock;
class SystemWaitClockImpl;

// Holds at most one pending wake-up: several Notify calls before a Wait are
// seen as one. Used to poke a background loop ("something changed, look
// again") without ever blocking the notifier.
class WakeSignal {
 public:
  // Sets the pending wake-up (if it is not set already) and wakes a waiter.
  void Notify();
  // Waits for a pending wake-up and consumes it: true. False when `ctx` (may
  // be null: no bound) is done first; a pending wake-up is then left alone.
  bool Wait(const ContextPtr& ctx);
  // Like Wait, also giving up (false) after `timeout`.
  bool WaitFor(const ContextPtr& ctx, Duration timeout);
  // Consumes a pending wake-up without waiting: true when there was one.
  bool TryConsume();

 private:
  // The wait clocks (wait_clock.h) wait on a WakeSignal's own lock and
  // condition, so one wait ends on the signal, the time or the context.
  friend class FakeWaitClock;
  friend class SystemWaitClockImpl;

  // Wakes every waiter without setting a wake-up, so each looks again at
  // what else it waits for (a context that ended, a clock that moved).
  void rouse() EXCLUDES(mu_);
  // Rouses the waiters when `ctx` (may be null) ends, for as long as the
  // returned handle lives. The handle must be destroyed without mu_ held:
  // destroying it waits for a running callback, which takes mu_.
  [[nodiscard]] DoneRegistration rouseOnDone(const ContextPtr& ctx);

  // Lock order: a leaf, except that a wait clock reads its time (its own
  // leaf lock) while holding it, and FakeWaitClock takes its waiters lock
  // before it.
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

// Counts outstanding work; Wait blocks until the count is back to zero.
// Add must not drive the count below zero (that throws std::logic_error).
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Waits at most `timeout`; true when the count reached zero.
  bool WaitFor(Duration timeout);

 private:
  // Lock order: mu_ is a leaf.
  Mutex mu_;
  CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

// A counting semaphore whose waits are bounded by a context: a fixed number
// of slots (for example the requests one client may have in flight).
class Semaphore {
 public:
  explicit Semaphore(size_t slots) : free_(slots) {}
  // Takes a slot, waiting for one: true. False (nothing taken) when `ctx`
  // (may be null: no bound) is done first.
  bool Acquire(const ContextPtr& ctx);
  // Takes a slot if one is free; never waits.
  bool TryAcquire();
  // Gives a slot back.
  void Release();
  size_t Available();

 private:
  // Lock order: mu_ is a leaf.
  Mutex mu_;
  CondVar cv_;
  size_t free_ GUARDED_BY(mu_);
};

// A fixed number of threads running submitted tasks in submission order from
// one unbounded queue.
//
// Tasks must not let exceptions escape: an exception leaving a task ends the
// process through std::terminate, as with any thread. Wrap work that may
// throw and handle the failure inside the task.
class WorkerPool {
 public:
  // Starts `threads` workers (at least one).
  explicit WorkerPool(size_t threads);
  // Shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false (task dropped) once Shutdown has begun.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, lets the workers finish everything already queued,
  // then joins them. Idempotent; must not be called from a task of this pool
  // (it would wait for itself).
  void Shutdown();
  size_t Threads() const { return workers_.size(); }
  // Tasks queued and not yet started.
  size_t Pending();

 private:
  void Work();

  // Lock order: mu_ is a leaf; tasks run with it released.
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;         // written only by ctor/Shutdown
  std::once_flag joinOnce_;
};

}  // namespace rr::base
