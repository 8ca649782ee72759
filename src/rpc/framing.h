// Line framing of the client protocol: one JSON object per line.
//
// LineReader reads lines from a file descriptor through a 64 KiB buffer,
// enforcing a per-line byte limit, and can be woken out of a blocking wait by
// a second descriptor (the connection's close signal). LineWriter writes
// batches to a descriptor in pieces that never block past a close signal.
//
// Thread safety: a LineReader or LineWriter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rr::rpc {

// Size of the reading buffer and of the writer's batch buffer.
inline constexpr size_t kIOBufferSize = 65536;

// Removes every trailing carriage return and line feed.
std::string_view TrimLineEnd(std::string_view line);

class LineReader {
 public:
  enum class Status {
    kLine,     // a complete line (its line feed included in the count)
    kEnd,      // end of input; the final line without a line feed, maybe empty
    kTooLong,  // the line would exceed limit + 1 bytes with its line feed
    kFailed,   // a read error
    kClosed,   // the wake descriptor became readable
  };

  // Reads from `fd`; `wake_fd` (-1: none) ends any wait with kClosed as soon
  // as it is readable. Neither descriptor is owned.
  explicit LineReader(int fd, int wake_fd = -1);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line. Its byte count with the line feed may be at most
  // limit + 1; a longer one fails with kTooLong (and the reader is then
  // unusable). On kLine and kEnd, line() holds the line with its trailing
  // carriage returns and line feeds removed; it stays valid until the next
  // call.
  Status Next(size_t limit);
  std::string_view line() const { return line_; }
  // errno of the last kFailed.
  int error() const { return errno_; }

 private:
  // Refills the buffer; returns false with `*status` set when no more bytes
  // can come.
  bool Fill(Status* status);

  const int fd_;
  const int wakeFd_;
  char buf_[kIOBufferSize];
  size_t start_ = 0;
  size_t end_ = 0;
  std::string acc_;        // a line spanning several buffer fills
  std::string_view line_;  // into buf_ or acc_
  int errno_ = 0;
};

// Writes whole buffers to a descriptor. On sockets a gone peer is an EPIPE
// error, never a SIGPIPE (MSG_NOSIGNAL). For pipes every write(2) is at most
// PIPE_BUF bytes and happens only once poll(2) reports room, so a peer that
// stops reading never holds the writer in a system call: it waits in poll,
// which the wake descriptor ends.
class LineWriter {
 public:
  LineWriter(int fd, int wake_fd = -1);
  // Writes all of `data`. Returns 0 on success, else an errno value
  // (ECANCELED when the wake descriptor became readable first).
  int WriteAll(std::string_view data);

 private:
  const int fd_;
  const int wakeFd_;
  bool socket_ = true;  // until send(2) says otherwise
};

}  // namespace rr::rpc
