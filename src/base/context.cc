#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace rr::base {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

// One thread fires every deadline. Entries hold their context weakly, so a
// dropped context costs nothing but its entry, which its destructor removes.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction order, and the
    // thread parks on the condition variable until the process exits.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<Context> ctx) {
    MutexLock lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    uint64_t id = nextId_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, id), std::move(ctx));
    if (earliest) cv_.Signal();
    return id;
  }

  void Remove(SteadyTime when, uint64_t id) {
    MutexLock lk(mu_);
    entries_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() = default;

  void Run() {
    MutexLock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = entries_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.WaitUntil(mu_, first);
        continue;
      }
      std::vector<std::weak_ptr<Context>> due;
      auto now = std::chrono::steady_clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lk.Unlock();
      for (auto& w : due) {
        if (auto c = w.lock()) c->Cancel(expired_);
      }
      due.clear();  // a context may die here; its destructor takes mu_
      lk.Lock();
    }
  }

  // The timer outlives the process's static objects (it is never
  // destroyed), so it cancels with its own copy of the sentinel: the global
  // may already be gone when a deadline fires during exit.
  const Error expired_ = ErrDeadlineExceeded;
  // Lock order: taken after a context's mu_ is released (never nested).
  Mutex mu_;
  CondVar cv_;
  std::map<std::pair<SteadyTime, uint64_t>, std::weak_ptr<Context>> entries_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool started_ GUARDED_BY(mu_) = false;
};

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (id_ == 0) return;
  uint64_t id = std::exchange(id_, 0);
  if (auto c = ctx_.lock()) c->Unregister(id);
  ctx_.reset();
}

Context::Context(Private, ContextPtr parent, std::optional<SteadyTime> deadline, bool cancellable)
    : parent_(std::move(parent)), deadline_(deadline), cancellable_(cancellable) {}

Context::~Context() {
  // Drop the link to the parent first so it no longer calls into us.
  parentReg_.Reset();
  if (timerId_ != 0 && deadline_) DeadlineTimer::Get().Remove(*deadline_, timerId_);
}

Error Context::Err() const {
  if (!Done()) return Error();
  MutexLock lk(mu_);
  return err_;
}

void Context::Wait() const {
  MutexLock lk(mu_);
  while (!err_) cv_.Wait(mu_);
}

namespace {
// now + d, saturated so that huge durations mean "practically never".
SteadyTime AfterNow(Duration d) {
  auto now = std::chrono::steady_clock::now();
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  if (d > kFar) d = kFar;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}
}  // namespace

bool Context::WaitFor(Duration d) const { return WaitUntil(AfterNow(d)); }

bool Context::WaitUntil(SteadyTime t) const {
  MutexLock lk(mu_);
  while (!err_) {
    if (!cv_.WaitUntil(mu_, t)) return bool(err_);
  }
  return true;
}

DoneRegistration Context::OnDone(std::function<void()> cb) {
  if (!cancellable_ || !cb) return {};
  {
    MutexLock lk(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(cb));
      return DoneRegistration(weak_from_this(), id);
    }
  }
  cb();
  return {};
}

size_t Context::PendingCallbacks() const {
  MutexLock lk(mu_);
  return callbacks_.size();
}

void Context::Unregister(uint64_t id) {
  MutexLock lk(mu_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by Cancel: if it is running on another thread, wait for it
  // so the caller may free what the callback uses.
  while (runningId_ == id && runningThread_ != std::this_thread::get_id()) cv_.Wait(mu_);
}

void Context::Cancel(const Error& err) {
  uint64_t timer_id = 0;
  {
    MutexLock lk(mu_);
    if (err_) {
      // Another thread is cancelling: wait until it has reached everything
      // below this context, so that once a cancel returns, the children are
      // done too. A callback cancelling this context again runs on the
      // cancelling thread itself and returns at once.
      while (!propagated_ && canceller_ != std::this_thread::get_id()) cv_.Wait(mu_);
      return;
    }
    err_ = err;
    canceller_ = std::this_thread::get_id();
    done_.store(true, std::memory_order_release);
    timer_id = std::exchange(timerId_, 0);
    cv_.SignalAll();
  }
  if (timer_id != 0 && deadline_) DeadlineTimer::Get().Remove(*deadline_, timer_id);
  MutexLock lk(mu_);
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    uint64_t id = it->first;
    std::function<void()> cb = std::move(it->second);
    callbacks_.erase(it);
    runningId_ = id;
    runningThread_ = std::this_thread::get_id();
    lk.Unlock();
    cb();
    cb = nullptr;  // release captures before reporting the callback finished
    lk.Lock();
    runningId_ = 0;
    runningThread_ = std::thread::id();
    cv_.SignalAll();
  }
  propagated_ = true;
  canceller_ = std::thread::id();
  cv_.SignalAll();
}

ContextPtr Background() {
  static const ContextPtr bg =
      std::make_shared<Context>(Context::Private{}, nullptr, std::nullopt, /*cancellable=*/false);
  return bg;
}

struct ContextAccess {
  static CancelPair Make(const ContextPtr& parent_in, std::optional<SteadyTime> deadline) {
    ContextPtr parent = parent_in ? parent_in : Background();
    std::optional<SteadyTime> effective = parent->Deadline();
    if (deadline && (!effective || *deadline < *effective)) effective = deadline;
    auto ctx = std::make_shared<Context>(Context::Private{}, parent, effective, /*cancellable=*/true);
    std::weak_ptr<Context> weak = ctx;
    // Runs at once (cancelling ctx) when the parent is already done.
    ctx->parentReg_ = parent->OnDone([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->Cancel(p->Err());
    });
    if (effective && !ctx->Done()) {
      if (*effective <= std::chrono::steady_clock::now()) {
        ctx->Cancel(ErrDeadlineExceeded);
      } else {
        uint64_t id = DeadlineTimer::Get().Add(*effective, weak);
        bool remove = false;
        {
          MutexLock lk(ctx->mu_);
          if (ctx->err_) {
            remove = true;  // cancelled through the parent meanwhile
          } else {
            ctx->timerId_ = id;
          }
        }
        if (remove) DeadlineTimer::Get().Remove(*effective, id);
      }
    }
    // A copy of the sentinel, not the global: a detached thread may cancel
    // while the process exits and its static objects are destroyed.
    CancelFunc cancel = [ctx, canceled = ErrCanceled] { ctx->Cancel(canceled); };
    return CancelPair{ctx, std::move(cancel)};
  }
};

CancelPair WithCancel(const ContextPtr& parent) { return ContextAccess::Make(parent, std::nullopt); }

CancelPair WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  return ContextAccess::Make(parent, deadline);
}

CancelPair WithTimeout(const ContextPtr& parent, Duration timeout) {
  return ContextAccess::Make(parent, AfterNow(timeout));
}

}  // namespace rr::base
