/*
 * Turns a byte stream into lines and writes batches back out. Both classes call WaitReady before
 * each read or write, so a readable wake descriptor ends either wait. Next returns a view into
 * buf_ when a line lies within one fill, and copies into acc_ only when it spans several.
 */
#include "rpc/framing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>

namespace rr::rpc {

namespace {

// Waits until `fd` is ready for `events` or `wake_fd` is readable. Returns 0
// when ready, ECANCELED when woken, or an errno value.
int WaitReady(int fd, short events, int wake_fd) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Checked before the main descriptor, so a close wins even when data is ready too. The byte is
    // not read here, which leaves the descriptor readable for every later wait.
    if (n == 2 && fds[1].revents != 0) return ECANCELED;
    if (fds[0].revents & POLLNVAL) return EBADF;
    // POLLHUP/POLLERR: let the read or write itself report what happened.
    return 0;
  }
}

}  // namespace

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

LineReader::LineReader(int fd, int wake_fd) : fd_(fd), wakeFd_(wake_fd) {}

bool LineReader::Fill(Status* status) {
  // Overwrites the buffer from its start, so Next calls this only after moving any leftover bytes
  // to acc_.
  start_ = end_ = 0;
  for (;;) {
    int w = WaitReady(fd_, POLLIN, wakeFd_);
    if (w == ECANCELED) {
      *status = Status::kClosed;
      return false;
    }
    if (w != 0) {
      errno_ = w;
      *status = Status::kFailed;
      return false;
    }
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n > 0) {
      end_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      *status = Status::kEnd;
      return false;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    errno_ = errno;
    *status = Status::kFailed;
    return false;
  }
}

LineReader::Status LineReader::Next(size_t limit) {
  acc_.clear();
  line_ = {};
  const size_t max = limit + 1;  // bytes of one line, its line feed included
  for (;;) {
    if (start_ < end_) {
      const char* p = buf_ + start_;
      size_t avail = end_ - start_;
      const void* nl = std::memchr(p, '\n', avail);
      if (nl != nullptr) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
        // With a limit of 10, max is 11: ten characters and a line feed pass, eleven and a line
        // feed make 12 and fail. A carriage return counts as a character here, although it is
        // trimmed later.
        if (acc_.size() + n > max) return Status::kTooLong;
        start_ += n;
        if (acc_.empty()) {
          line_ = TrimLineEnd(std::string_view(p, n));
        } else {
          acc_.append(p, n);
          line_ = TrimLineEnd(acc_);
        }
        return Status::kLine;
      }
      if (acc_.size() + avail > max) return Status::kTooLong;
      acc_.append(p, avail);
      start_ = end_;
    }
    Status st;
    if (!Fill(&st)) {
      if (st == Status::kEnd) line_ = TrimLineEnd(acc_);
      return st;
    }
  }
}

LineWriter::LineWriter(int fd, int wake_fd) : fd_(fd), wakeFd_(wake_fd) {}

int LineWriter::WriteAll(std::string_view data) {
  while (!data.empty()) {
    int w = WaitReady(fd_, POLLOUT, wakeFd_);
    if (w != 0) return w;
    // A pipe that poll reports writable has room for PIPE_BUF bytes; a larger write could block on
    // a blocking descriptor, out of reach of the wake descriptor.
    size_t chunk = data.size() < PIPE_BUF ? data.size() : PIPE_BUF;
    ssize_t n;
    if (socket_) {
      n = ::send(fd_, data.data(), chunk, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        // Nothing was sent, so the loop retries the same bytes with write, and later calls skip
        // send altogether.
        socket_ = false;
        continue;
      }
    } else {
      n = ::write(fd_, data.data(), chunk);
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace rr::rpc
