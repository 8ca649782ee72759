#include "rpc/executor.h"

#include <thread>

namespace rr::rpc {

std::shared_ptr<Executor> Executor::Create(size_t core_threads, size_t maxThreads) {
  return std::shared_ptr<Executor>(new Executor(core_threads, maxThreads));
}

bool Executor::Submit(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lk(mu_);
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
    cv_.notify_one();
  }
  return true;
}

void Executor::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

size_t Executor::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

void Executor::Work() {
  std::unique_lock lk(mu_);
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
        woke = cv_.wait_for(lk, kIdleExit, [&] { return !tasks_.empty() || closed_; });
      } else {
        cv_.wait(lk, [&] { return !tasks_.empty() || closed_; });
      }
      --idle_;
      if (!woke && threads_ > core_) {
        --threads_;
        return;
      }
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lk.lock();
  }
}

}  // namespace rr::rpc
