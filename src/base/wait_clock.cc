/*
 * Implements timed waits that a context or a WakeSignal can cut short, once on the steady clock
 * and once on a clock moved by hand. Both versions register with the context, lock the signal and
 * loop over the same tests in the same order: context, time, pending wake-up. The manual clock
 * also lists its waiters, so that Advance can rouse them and AwaitIdle can tell when they have
 * seen the newest epoch.
 */
#include "base/wait_clock.h"

#include <thread>

#include "base/mutex.h"

namespace rr::base {

bool WaitClock::Sleep(const ContextPtr& ctx, Duration d) const {
  return WaitUntil(ctx, Mono() + std::chrono::duration_cast<SteadyTime::duration>(d), nullptr) == WaitResult::kTime;
}

class SystemWaitClockImpl : public WaitClock {
 public:
  Time Now() const override { return SystemClock().Now(); }
  SteadyTime Mono() const override { return std::chrono::steady_clock::now(); }

  WaitResult WaitUntil(const ContextPtr& ctx, SteadyTime until, WakeSignal* wake) const override {
    WakeSignal local;
    WakeSignal& w = wake ? *wake : local;
    DoneRegistration reg = w.rouseOnDone(ctx);  // before the lock
    MutexLock lk(w.mu_);
    for (;;) {
      if (ctx && ctx->Done()) return WaitResult::kDone;
      if (std::chrono::steady_clock::now() >= until) return WaitResult::kTime;
      if (w.pending_) {
        w.pending_ = false;
        return WaitResult::kWoken;
      }
      w.cv_.WaitUntil(w.mu_, until);
    }
  }
};

const WaitClock& SystemWaitClock() {
  static const SystemWaitClockImpl clock;
  return clock;
}

FakeWaitClock::FakeWaitClock(Time start) : now_(start), mono_(SteadyTime(std::chrono::hours(1))) {}

Time FakeWaitClock::Now() const {
  MutexLock lk(timeMu_);
  return now_;
}

SteadyTime FakeWaitClock::Mono() const {
  MutexLock lk(timeMu_);
  return mono_;
}

WaitResult FakeWaitClock::WaitUntil(const ContextPtr& ctx, SteadyTime until, WakeSignal* wake) const {
  WakeSignal local;
  WakeSignal& w = wake ? *wake : local;
  std::list<Entry>::iterator entry;
  {
    MutexLock lk(waitersMu_);
    // The node is built in place and does not move while other waiters come and go. Its seen
    // starts at 0 and epoch_ at 1, so it does not count as idle yet.
    entry = waiters_.emplace(waiters_.end());
    entry->wake = &w;
    entry->until = until;
  }
  WaitResult result;
  {
    // The inner block releases both the lock and the registration before waitersMu_ is taken again
    // below, since that lock comes before a signal's lock.
    DoneRegistration reg = w.rouseOnDone(ctx);  // before the lock
    MutexLock lk(w.mu_);
    for (;;) {
      // Read before the time: if Advance moves the epoch from 1 to 2 after this load, seen gets 1
      // and AwaitIdle does not count this waiter until it has looped again.
      const uint64_t epoch = epoch_.load();
      if (ctx && ctx->Done()) {
        result = WaitResult::kDone;
        break;
      }
      if (Mono() >= until) {
        result = WaitResult::kTime;
        break;
      }
      if (w.pending_) {
        w.pending_ = false;
        result = WaitResult::kWoken;
        break;
      }
      entry->seen.store(epoch);
      w.cv_.Wait(w.mu_);
    }
  }
  MutexLock lk(waitersMu_);
  waiters_.erase(entry);
  return result;
}

void FakeWaitClock::Advance(Duration d) {
  {
    MutexLock lk(timeMu_);
    now_ = now_.Add(d);
    mono_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    epoch_.fetch_add(1);
  }
  MutexLock lk(waitersMu_);
  // Holding waitersMu_ keeps a signal on a waiter's stack alive, because WaitUntil must take this
  // lock to erase its entry before it returns.
  for (Entry& e : waiters_) e.wake->rouse();
}

void FakeWaitClock::AdvanceTo(SteadyTime t) {
  SteadyTime now = Mono();
  if (t > now) Advance(t - now);
}

bool FakeWaitClock::AwaitIdle(size_t n, Duration timeout) const {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      MutexLock lk(waitersMu_);
      const uint64_t epoch = epoch_.load();
      size_t idle = 0;
      for (const Entry& e : waiters_) idle += e.seen.load() == epoch ? 1 : 0;
      if (idle >= n) return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::optional<SteadyTime> FakeWaitClock::NextDeadline() const {
  MutexLock lk(waitersMu_);
  std::optional<SteadyTime> out;
  for (const Entry& e : waiters_) {
    if (!out || e.until < *out) out = e.until;
  }
  return out;
}

size_t FakeWaitClock::Waiters() const {
  MutexLock lk(waitersMu_);
  return waiters_.size();
}

}  // namespace rr::base
