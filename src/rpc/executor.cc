#include "rpc/executor.h"

#include <thread>

#include "base/mutex.h"

namespace rr::rpc {

std::shared_ptr<Executor> Executor::Create(size_t core_threads, size_t maxThreads) {
  return std::shared_ptr<Executor>(new Executor(core_threads, maxThreads));
}

bool Executor::Submit(std::function<void()> task) {
  bool spawn = false;
  {
    base::MutexLock lk(mu_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_ < max_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) {
    // Detached: a thread holds the executor alive and leaves on its own, so
    // no owner ever has to join (and a task may drop the last owner).
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  } else {
    cv_.Signal();
  }
  return true;
}

void Executor::Close() {
  base::MutexLock lk(mu_);
  closed_ = true;
  cv_.SignalAll();
}

size_t Executor::Threads() const {
  base::MutexLock lk(mu_);
  return threads_;
}

void Executor::Work() {
  base::MutexLock lk(mu_);
  for (;;) {
    while (tasks_.empty()) {
      if (closed_) {
        --threads_;
        return;
      }
      ++idle_;
      bool extra = threads_ > core_;
      bool woke = true;
      if (extra) {
        const auto until = std::chrono::steady_clock::now() + kIdleExit;
        while (tasks_.empty() && !closed_) {
          if (!cv_.WaitUntil(mu_, until)) {
            woke = !tasks_.empty() || closed_;
            break;
          }
        }
      } else {
        while (tasks_.empty() && !closed_) cv_.Wait(mu_);
      }
      --idle_;
      if (!woke && threads_ > core_) {
        --threads_;
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.Unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lk.Lock();
  }
}

}  // namespace rr::rpc
