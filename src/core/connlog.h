// Connection event log: a fixed-size in-memory ring of the most recent
// connection events (opened, closed, asked, answered) that clients search.
//
// Thread safety: every method of ConnLog is safe to call from any thread.
// The log's lock is a leaf: it is taken after the engine's state lock and
// nothing else is ever called while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"

namespace rr::core {

// One connection event. The log gives it its ID; producers fill the rest.
struct ConnEvent {
  uint64_t id = 0;         // sequence number, from 1
  base::Time time;         // when it happened
  std::string event;       // "connect", "closed", "ask", "allowed", "blocked"
  std::string app;         // display name of the app
  int pid = 0;
  std::string proto;       // "tcp" or "udp"
  std::string direction;   // "in", "out" or empty
  std::string local;       // local address and port
  std::string remote;      // remote address and port
  std::string domain;      // remote's domain name when known
  uint64_t in = 0;         // bytes received over the connection's life
  uint64_t out = 0;        // bytes sent
  double duration = 0;     // lifetime in seconds
  std::string rule;        // what decided

  static constexpr auto JsonFields() {
    using F = ConnEvent;
    namespace j = rr::base::json;
    return std::make_tuple(
        j::Field("id", &F::id), j::Field("time", &F::time), j::Field("event", &F::event),
        j::Field("app", &F::app), j::Field("pid", &F::pid, j::kOmitEmpty),
        j::Field("proto", &F::proto), j::Field("direction", &F::direction, j::kOmitEmpty),
        j::Field("local", &F::local), j::Field("remote", &F::remote),
        j::Field("domain", &F::domain, j::kOmitEmpty), j::Field("in", &F::in, j::kOmitEmpty),
        j::Field("out", &F::out, j::kOmitEmpty),
        j::Field("duration", &F::duration, j::kOmitEmpty),
        j::Field("rule", &F::rule, j::kOmitEmpty));
  }
};

class ConnLog {
 public:
  static constexpr size_t kCapacity = 20000;

  // Allocates the whole ring up front.
  explicit ConnLog(size_t capacity = kCapacity);
  ConnLog(const ConnLog&) = delete;
  ConnLog& operator=(const ConnLog&) = delete;

  // Stores a copy of `event` with the next ID (its own id is ignored) and
  // returns that ID. Once the ring is full the oldest event is overwritten.
  // Slots keep their string capacity, so a warmed-up ring stores events
  // without allocating.
  uint64_t Add(const ConnEvent& event);

  // Returns the stored events with an ID above `after` that match `filter`,
  // oldest first; when `limit` > 0 only the `limit` most recent matches.
  //
  // The filter is split into white-space separated words, lower-cased; an
  // event must match every word:
  //   event:KIND  the event kind equals KIND;
  //   app:TEXT    the lower-cased app name contains TEXT;
  //   any other word, taken whole, is searched in the lower-cased app name,
  //   the remote endpoint and the lower-cased domain.
  //
  // Matching runs over the slots under the lock without allocating (the
  // lower-cased forms are prepared by Add); only the matches are copied out.
  std::vector<ConnEvent> Query(std::string_view filter, uint64_t after, int limit) const;

  // Number of events currently held (at most the capacity).
  size_t Size() const;

 private:
  struct Slot {
    ConnEvent event;
    std::string appLower;     // lower-cased event.app
    std::string domainLower;  // lower-cased event.domain
  };

  // Lock order: leaf (taken after the engine's state lock, never before it).
  mutable base::Mutex mu_;
  std::vector<Slot> ring_ GUARDED_BY(mu_);  // fixed size, allocated once
  size_t next_ GUARDED_BY(mu_) = 0;         // slot written next
  bool full_ GUARDED_BY(mu_) = false;       // the ring has wrapped at least once
  uint64_t seq_ GUARDED_BY(mu_) = 0;        // last ID given
};

}  // namespace rr::core
