/*
 * Lines go out and come in on the caller's own threads, with no background reader. Sending polls
 * the transport together with a stop pipe until all bytes are written, while reading alternates
 * between taking a line from the splitter and doing one read to refill it. The first reason for
 * the end of input is kept under mu_, so Ended can be asked without waiting for a long read.
 */
#include "client/line_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/mutex.h"

namespace rr::client {
namespace {

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // Clamping turns a passed deadline into 0, since poll would take a negative value as no timeout
  // at all.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

LineConn::LineConn(std::unique_ptr<Transport> t, size_t max_line)
    : t_(std::move(t)), what_(t_->Describe()), lines_(max_line) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  stopRd_ = p[0], stopWr_ = p[1];
}

LineConn::~LineConn() {
  t_.reset();
  ::close(stopRd_);
  ::close(stopWr_);
}

base::Error LineConn::SendLine(std::string_view line, milliseconds timeout) {
  std::string data;
  data.reserve(line.size() + 1);
  // The line feed joins the same buffer, so no other writer can slip in between the two.
  data.append(line).push_back('\n');
  return Send(data, timeout);
}

base::Error LineConn::Send(std::string_view bytes, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  base::MutexLock wl(writeMu_);
  while (!bytes.empty()) {
    if (outputClosed_) return base::Errorf("the output to {} was closed", what_);
    const int fd = t_->WriteFd();
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopRd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, MillisLeft(deadline));
    if (r < 0 && errno != EINTR) return base::Errorf("poll: {}", std::strerror(errno));
    // CloseOutput's byte is left in the pipe, so later polls see it as well.
    if (fds[1].revents != 0) return base::Errorf("the output to {} was closed", what_);
    if (r <= 0) {
      if (Clock::now() >= deadline) return base::Errorf("{} does not read its input", what_);
      continue;
    }
    const ssize_t n = WriteNow(fd, bytes);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errorf("{} went away ({})", what_, std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void LineConn::End(base::Error why) {
  base::MutexLock lk(mu_);
  // The first reason wins; a later failure is usually a consequence of it.
  if (!ended_) ended_ = std::move(why);
}

base::Error LineConn::Ended() const {
  base::MutexLock lk(mu_);
  return ended_;
}

bool LineConn::Fill(Clock::time_point deadline) {
  if (Ended()) return false;
  pollfd p{t_->ReadFd(), POLLIN, 0};
  const int r = ::poll(&p, 1, MillisLeft(deadline));
  if (r < 0 && errno != EINTR) {
    End(base::Errorf("poll: {}", std::strerror(errno)));
    return false;
  }
  // A timeout or an interruption is not the end of input: true sends ReadLine back to check its
  // own deadline.
  if (r <= 0) return true;
  char buf[65536];
  const ssize_t n = ::read(t_->ReadFd(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < 0) {
    End(base::Errorf("reading from {} failed: {}", what_, std::strerror(errno)));
    return false;
  }
  if (n == 0) {
    std::string why = lines_.Partial() > 0 ? what_ + " stopped in the middle of a line"
                                           : what_ + " closed the connection";
    // The epitaph may wait a while for the child, so it is asked for before End takes mu_.
    const std::string epitaph = t_->Epitaph();
    if (!epitaph.empty()) why += " (" + epitaph + ")";
    End(base::Error::New(why));
    return false;
  }
  lines_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

std::optional<std::string> LineConn::ReadLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  base::MutexLock rl(readMu_);
  for (;;) {
    // The splitter is asked before the transport, so lines already buffered are still handed out
    // after the input has ended.
    auto next = lines_.Next();
    if (!next.ok()) {
      End(next.error());
      return std::nullopt;
    }
    if (*next) return std::move(**next);
    if (!Fill(deadline)) return std::nullopt;
    if (Clock::now() >= deadline) {
      // What the last read brought may still hold a line.
      next = lines_.Next();
      if (next.ok() && *next) return std::move(**next);
      if (!next.ok()) End(next.error());
      return std::nullopt;
    }
  }
}

bool LineConn::WaitClosed(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // A line that arrives only leads to another round; a negative remainder still allows one read
  // that does not wait.
  for (;;) {
    (void)ReadLine(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (Ended()) return true;
    if (Clock::now() >= deadline) return false;
  }
}

void LineConn::CloseOutput() {
  // The byte goes first because a waiting Send holds writeMu_; locking before waking it would wait
  // out that Send's deadline.
  char c = 0;
  (void)!::write(stopWr_, &c, 1);  // a write waiting for room gives up
  base::MutexLock wl(writeMu_);
  if (outputClosed_) return;
  outputClosed_ = true;
  (void)t_->CloseOutput();
}

}  // namespace rr::client
