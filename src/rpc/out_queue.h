// OutQueue: a connection's queue of encoded lines, between the tasks that
// answer requests or broadcast events and the connection's writer thread.
//
// Replies wait for room. A reply made on the connection's own reading
// thread waits right there (PushWait); one made on a shared handler thread
// must not keep that thread, so when the queue is full it is parked
// (PushOrPark) and enters the queue, in order, as soon as the writer makes
// room; PopAll reports how many parked replies got in, so that the caller
// can end their requests then. Parked replies are not counted against the
// capacity; the caller bounds them (the in-flight slots of a socket
// connection). Events never wait (TryPush) and, to keep a broadcast to many
// connections cheap, leave waking the writer to the caller: TryPush reports
// whether the writer sleeps and must be woken with Wake (the server does
// that from a thread of its own that runs nothing else).
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace rr::rpc {

using Line = std::shared_ptr<const std::string>;

class OutQueue {
 public:
  explicit OutQueue(size_t capacity) : capacity_(capacity) {}
  OutQueue(const OutQueue&) = delete;
  OutQueue& operator=(const OutQueue&) = delete;

  enum class Offer { kDropped, kQueued, kQueuedWakeWriter };
  // Appends without waiting and without waking the writer; kDropped when the
  // queue is full or closed.
  Offer TryPush(const Line& line) {
    base::MutexLock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return Offer::kDropped;
    items_.push_back(line);
    return writerWaiting_ ? Offer::kQueuedWakeWriter : Offer::kQueued;
  }
  // Wakes the writer (after TryPush said so).
  void Wake() {
    base::MutexLock lk(mu_);
    notEmpty_.Signal();
  }
  // Waits for room, appends and wakes the writer. False when closed first.
  bool PushWait(Line line) {
    base::MutexLock lk(mu_);
    while (!closed_ && items_.size() >= capacity_) notFull_.Wait(mu_);
    if (closed_) return false;
    items_.push_back(std::move(line));
    if (writerWaiting_) notEmpty_.Signal();
    return true;
  }
  enum class Placed { kDropped, kQueued, kParked };
  // Appends without waiting when there is room (and no reply is parked
  // before it), else parks the line behind the parked ones. kDropped when
  // closed.
  Placed PushOrPark(Line line) {
    base::MutexLock lk(mu_);
    if (closed_) return Placed::kDropped;
    if (!parked_.empty() || items_.size() >= capacity_) {
      parked_.push_back(std::move(line));
      return Placed::kParked;
    }
    items_.push_back(std::move(line));
    if (writerWaiting_) notEmpty_.Signal();
    return Placed::kQueued;
  }
  // Waits for at least one line and moves every queued line into `out`;
  // then parked replies take the room that made, oldest first, and
  // `*admitted` (when given) is set to how many did. False once closed
  // (queued and parked lines are dropped).
  bool PopAll(std::vector<Line>& out, size_t* admitted = nullptr) {
    if (admitted != nullptr) *admitted = 0;
    base::MutexLock lk(mu_);
    // Whatever the last call handed out has been written by now.
    writing_ = false;
    if (items_.empty() && parked_.empty()) written_.SignalAll();
    while (items_.empty() && !closed_) {
      writerWaiting_ = true;
      notEmpty_.Wait(mu_);
      writerWaiting_ = false;
    }
    if (closed_) return false;
    for (auto& l : items_) out.push_back(std::move(l));
    items_.clear();
    size_t in = 0;
    while (!parked_.empty() && items_.size() < capacity_) {
      items_.push_back(std::move(parked_.front()));
      parked_.pop_front();
      in++;
    }
    if (admitted != nullptr) *admitted = in;
    writing_ = true;
    if (items_.size() < capacity_) notFull_.SignalAll();
    return true;
  }
  // Waits until the writer has written every line queued or parked so far
  // (it is back in PopAll with nothing queued), the queue is closed, or
  // `deadline`.
  void WaitWritten(std::chrono::steady_clock::time_point deadline) {
    base::MutexLock lk(mu_);
    while (!closed_ && !(items_.empty() && parked_.empty() && !writing_)) {
      if (!written_.WaitUntil(mu_, deadline)) break;
    }
  }
  // Refuses further lines, drops queued and parked ones and wakes every
  // waiter.
  void Close() {
    base::MutexLock lk(mu_);
    closed_ = true;
    items_.clear();
    parked_.clear();
    notEmpty_.SignalAll();
    notFull_.SignalAll();
    written_.SignalAll();
  }

 private:
  const size_t capacity_;
  // Lock order: a leaf.
  base::Mutex mu_;
  base::CondVar notEmpty_;
  base::CondVar notFull_;
  base::CondVar written_;
  std::deque<Line> items_ GUARDED_BY(mu_);
  std::deque<Line> parked_ GUARDED_BY(mu_);  // not empty only while items_ is full
  bool writing_ GUARDED_BY(mu_) = false;  // PopAll handed out lines not yet written
  bool closed_ GUARDED_BY(mu_) = false;
  bool writerWaiting_ GUARDED_BY(mu_) = false;
};

}  // namespace rr::rpc
