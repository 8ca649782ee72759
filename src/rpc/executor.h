// Executor: the threads that run request handlers.
//
// A fixed core of threads is always there. When a task is submitted while
// every thread is busy (say, handlers waiting on a slow tool), a new thread
// is started instead of queueing, up to `maxThreads`; threads beyond the
// core leave after a short idle spell. So one connection's slow handlers
// never hold up another connection's requests, while the usual load (quick
// handlers) runs on the core threads with no thread start-up per request.
// Only when `maxThreads` handlers are running at once do further tasks wait
// in the queue (first in, first out). Tasks should not block on anything a
// client controls: the server's handlers never wait for a client to read
// (a reply that finds its connection's queue full is parked, see server.h),
// and the socket transport's per-connection in-flight bound limits how many
// tasks one client can have.
//
// Thread safety: every member may be called from any thread, tasks included.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"

namespace rr::rpc {

class Executor : public std::enable_shared_from_this<Executor> {
 public:
  static constexpr size_t kCoreThreads = 8;
  static constexpr size_t kMaxThreads = 256;
  static constexpr std::chrono::seconds kIdleExit{2};

  // Threads start lazily, on the first Submit calls.
  static std::shared_ptr<Executor> Create(size_t core_threads = kCoreThreads,
                                          size_t maxThreads = kMaxThreads);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`. Tasks must not throw. False (task dropped) after Close.
  bool Submit(std::function<void()> task);
  // Refuses new tasks; queued ones still run, then the threads leave. Does not
  // wait (it may be called from a task). Threads keep the executor alive
  // until they are gone.
  void Close();
  // Threads alive now (for tests and benchmarks).
  size_t Threads() const;

 private:
  Executor(size_t core, size_t max) : core_(core == 0 ? 1 : core), max_(max < core ? core : max) {}
  void Work();

  const size_t core_;
  const size_t max_;
  // Lock order: mu_ is a leaf; tasks run with it released.
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace rr::rpc
