// Clocks that can also be waited on, so loops with timers (tickers, restart
// delays, polling periods) run on a fake clock in tests.
//
//   WaitClock& clock = SystemWaitClock();
//   WakeSignal wake;                               // poked by a producer
//   switch (clock.WaitUntil(ctx, clock.Mono() + 250ms, &wake)) { ... }
//
// A WaitClock wait ends when the clock's monotonic time reaches the given
// point, the context is done, or the signal (if any) was notified. On
// SystemWaitClock time passes by itself; on FakeWaitClock only through
// Advance/AdvanceTo, which wake every waiter so it can look at the new time.
//
// Thread safety: every member may be called from any thread. Lock order:
// FakeWaitClock's waiters lock is taken before a WakeSignal's lock; a
// WakeSignal's lock before the clock's time lock (a leaf).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/time.h"

namespace rr::base {

enum class WaitResult {
  kTime,   // the clock reached the point
  kWoken,  // the signal was notified (its wake-up is consumed)
  kDone,   // the context is done
};

class WaitClock : public Clock {
 public:
  // Blocks until Mono() reaches `until`, `ctx` (may be null) is done, or
  // `wake` (may be null) is notified. When several hold, a done context
  // wins, then the time; a wake-up is consumed only when it is the answer.
  virtual WaitResult WaitUntil(const ContextPtr& ctx, SteadyTime until, WakeSignal* wake) const = 0;

  // WaitUntil(ctx, Mono() + d, nullptr) == kTime: false when ctx ended first.
  bool Sleep(const ContextPtr& ctx, Duration d) const;
};

// The real clock, process-wide.
const WaitClock& SystemWaitClock();

// A clock that moves only when told to. Waits made on it end when an
// Advance reaches their point; tests synchronise with the waiting threads
// through AwaitIdle.
class FakeWaitClock : public WaitClock {
 public:
  explicit FakeWaitClock(Time start = Time::Date(2024, 1, 15, 12, 0, 0));

  Time Now() const override;
  SteadyTime Mono() const override;
  WaitResult WaitUntil(const ContextPtr& ctx, SteadyTime until, WakeSignal* wake) const override;

  // Moves wall and monotonic time forward and wakes every waiter.
  void Advance(Duration d);
  // Advance to `t` (nothing when it is not ahead).
  void AdvanceTo(SteadyTime t);

  // Waits (in real time, at most `timeout`) until at least `n` threads are
  // blocked in WaitUntil and each of them has looked at the clock since the
  // last Advance; true when that happened.
  bool AwaitIdle(size_t n, Duration timeout = std::chrono::seconds(5)) const;
  // The earliest point a current waiter waits for, if any.
  std::optional<SteadyTime> NextDeadline() const;
  // Number of threads blocked in WaitUntil now.
  size_t Waiters() const;

 private:
  struct Entry {
    WakeSignal* wake;
    SteadyTime until;
    std::atomic<uint64_t> seen{0};  // the epoch the waiter last looked at
  };

  mutable Mutex timeMu_;  // a leaf
  Time now_ GUARDED_BY(timeMu_);
  SteadyTime mono_ GUARDED_BY(timeMu_);
  std::atomic<uint64_t> epoch_{1};  // grows with every Advance

  mutable Mutex waitersMu_;  // taken before a WakeSignal's lock
  mutable std::list<Entry> waiters_ GUARDED_BY(waitersMu_);
};

}  // namespace rr::base
