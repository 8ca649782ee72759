// A watcher ticker driven by the test instead of the clock.
#ifndef RR_TESTS_SYSNET_MANUAL_TICKER_H_
#define RR_TESTS_SYSNET_MANUAL_TICKER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "sysnet/host.h"

namespace rr::sysnet::testing {

// Ticks when the test says so, and lets the test wait until the watcher is
// back waiting for a tick (its probe and delivery done).
class ManualTicks {
 public:
  TickerFactory Factory() {
    return [this](base::Duration interval) {
      {
        std::lock_guard lk(mu_);
        intervals_.push_back(interval);
      }
      return std::make_unique<Ticker>(this);
    };
  }
  void Tick() {
    std::lock_guard lk(mu_);
    ++pending_;
    cv_.notify_all();
  }
  // Waits until the watcher has started waiting for its n-th tick.
  bool WaitForWaits(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return waits_ >= n; });
  }
  int Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  std::vector<base::Duration> Intervals() {
    std::lock_guard lk(mu_);
    return intervals_;
  }

 private:
  class Ticker : public sysnet::Ticker {
   public:
    explicit Ticker(ManualTicks* t) : t_(t) {}
    bool Wait(const base::ContextPtr& ctx) override {
      base::DoneRegistration reg = ctx->OnDone([this] {
        std::lock_guard lk(t_->mu_);
        t_->cv_.notify_all();
      });
      std::unique_lock lk(t_->mu_);
      ++t_->waits_;
      t_->cv_.notify_all();
      t_->cv_.wait(lk, [&] { return ctx->Done() || t_->pending_ > 0; });
      if (ctx->Done()) return false;
      --t_->pending_;
      return true;
    }

   private:
    ManualTicks* t_;
  };

  std::mutex mu_;  // a leaf; guards the fields below
  std::condition_variable cv_;
  int pending_ = 0;
  int waits_ = 0;
  std::vector<base::Duration> intervals_;
};

}  // namespace rr::sysnet::testing

#endif  // RR_TESTS_SYSNET_MANUAL_TICKER_H_
