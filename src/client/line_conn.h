// A conversation in raw lines over a Transport, for callers that must send
// lines the other side may refuse and see exactly what it writes back: the
// protocol's own tests, and tools that relay lines as they are. Nothing is
// parsed: no ids, no events, every line as it came (without its line feed
// and trailing carriage returns). Use Connection for calls and events.
//
// Nothing here waits without a deadline. The process must ignore SIGPIPE
// when the transport is a pipe (writing to a reader that has gone must
// fail, not kill us).
//
// Thread safety: one thread may read (ReadLine, WaitClosed) while another
// writes (Send, SendLine, CloseOutput); readers are serialised with each
// other, and so are writers. CloseOutput may be called while a write waits
// for room: the write then fails. Ended and Describe are safe from any
// thread. Lock order: readMu_ before mu_; writeMu_ alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "client/connection.h"
#include "client/framing.h"
#include "client/transport.h"

namespace rr::client {

class LineConn {
 public:
  // Lines longer than `max_line` end the conversation (see Ended).
  explicit LineConn(std::unique_ptr<Transport> t, size_t max_line = kMaxLineBytes);
  // Closes the transport.
  ~LineConn();
  LineConn(const LineConn&) = delete;
  LineConn& operator=(const LineConn&) = delete;

  // Writes `line` and a line feed, waiting at most `timeout` for the other
  // side to take it all. On failure part of it may have been written.
  base::Error SendLine(std::string_view line, milliseconds timeout = kCallTimeout);
  // Writes `bytes` exactly as they are (no line feed added).
  base::Error Send(std::string_view bytes, milliseconds timeout = kCallTimeout);

  // The next line, waiting at most `timeout`; nothing when none came in
  // time or the input ended (then Ended() says why).
  std::optional<std::string> ReadLine(milliseconds timeout);

  // Waits at most `timeout` for the other side to close the connection,
  // skipping the lines it still sends; true once the input ended.
  bool WaitClosed(milliseconds timeout);

  // Why the input ended (closed, cut in the middle of a line, a line over
  // the limit, a failed read); success while it is open.
  base::Error Ended() const;

  // Ends our output: the other side reads the end of its input. Later
  // writes fail; reading goes on.
  void CloseOutput();

  std::string Describe() const { return what_; }

 private:
  // One read into the splitter, waiting until `deadline`; false when the
  // input ended.
  bool Fill(Clock::time_point deadline) REQUIRES(readMu_);
  void End(base::Error why);

  std::unique_ptr<Transport> t_;
  const std::string what_;
  int stopRd_ = -1, stopWr_ = -1;  // wakes a write waiting for room

  base::Mutex writeMu_;  // held for whole writes
  bool outputClosed_ GUARDED_BY(writeMu_) = false;

  base::Mutex readMu_;  // held for whole reads
  LineSplitter lines_ GUARDED_BY(readMu_);

  mutable base::Mutex mu_;
  base::Error ended_ GUARDED_BY(mu_);
};

}  // namespace rr::client
