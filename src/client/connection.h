// One conversation with the engine over a Transport: requests with numeric
// ids matched to their answers, and the events the engine pushes, kept in
// a bounded queue for whoever wants them.
//
// A line that is not JSON, a line over the limit, the end of the input or a
// failed write end the connection for good: every waiting call and every
// later one fails with the reason (Broken()). Nothing here ever waits
// without a deadline.
//
// The process must ignore SIGPIPE (writing to an engine that has gone must
// fail, not kill us).
//
// Thread safety: Call, NextEvent, Broken and Close may be used from any
// thread; one background thread reads the engine's lines. Lock order: mu_
// alone; writeMu_ before mu_, never the other way.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "client/transport.h"

namespace rr::client {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr milliseconds kCallTimeout{15000};

// An answer: the "result" member exactly as the engine wrote it, and parsed.
struct Reply {
  std::string raw;
  base::json::Value value;
};

// An event the engine pushed: its name and its "data" member.
struct Event {
  std::string name;
  base::json::Value data;
};

class Connection {
 public:
  // Starts reading from `t` at once.
  explicit Connection(std::unique_ptr<Transport> t);
  // Stops the reader and closes the transport.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends {"id":N,"method":M,"params":P} (`params_json` is JSON text, empty
  // for none) and waits for the answer. The engine's own errors come back
  // as errors carrying its code and message; a broken connection or no
  // answer within `timeout` is an error without a code.
  base::Result<Reply> Call(std::string_view method, std::string_view params_json = {},
                           milliseconds timeout = kCallTimeout);

  // The next event, waiting at most `timeout` (zero: only what is queued).
  // Nothing when none came; check Broken() to tell why. At most 4096 events
  // are kept; older ones are dropped first.
  std::optional<Event> NextEvent(milliseconds timeout = milliseconds(0));

  // Why the connection ended; success while it is up.
  base::Error Broken() const;

  // A short text for messages ("the service at PATH").
  std::string Describe() const { return what_; }

  // A descriptor that becomes readable whenever an event arrives or the
  // connection breaks (for poll loops); drained by NextEvent.
  int WakeFd() const { return wakeRd_; }

 private:
  void ReadLoop();
  void HandleLine(const std::string& line);
  void Fail(base::Error why);
  void Wake();
  base::Error WriteAll(std::string_view bytes, Clock::time_point deadline);

  std::unique_ptr<Transport> t_;
  std::string what_;
  int stopRd_ = -1, stopWr_ = -1;  // tells the reader to stop
  int wakeRd_ = -1, wakeWr_ = -1;  // tells event waiters something came

  base::Mutex writeMu_;  // serialises writes of whole lines

  mutable base::Mutex mu_;
  base::CondVar cv_;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::optional<base::Result<Reply>>> waiting_ GUARDED_BY(mu_);
  std::deque<Event> events_ GUARDED_BY(mu_);
  base::Error broken_ GUARDED_BY(mu_);

  std::thread reader_;
};

}  // namespace rr::client
