/*
 * Opens the service socket and accepts connections in a way another thread can interrupt. Accept
 * polls the socket together with a wake pipe, and Close sets closed_ and writes one byte that is
 * never read, so later polls see it as well. accepting_ settles who closes fd_: Close does it when
 * no Accept is under way, otherwise Accept does on its way out.
 */
#include "rpc/listen.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/mutex.h"
#include "base/sys_error.h"

namespace rr::rpc {

const base::Error ErrListenerClosed = base::Error::Sentinel("use of closed network connection");

namespace {

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Accept failures that pass once descriptors or memory free up again.
bool resourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

Listener::Listener(int fd, int wake_rd, int wake_wr, std::string path)
    : fd_(fd), wakeRd_(wake_rd), wakeWr_(wake_wr), path_(std::move(path)) {}

Listener::~Listener() {
  Close();
  if (fd_ >= 0) ::close(fd_);
  ::close(wakeRd_);
  ::close(wakeWr_);
}

void Listener::Close() {
  base::MutexLock lk(mu_);
  if (closed_) return;
  closed_ = true;
  // Closing a descriptor that Accept may be polling would free its number for reuse, and Accept
  // could then act on an unrelated file.
  if (!accepting_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  char b = 1;
  ssize_t r = ::write(wakeWr_, &b, 1);
  (void)r;
}

base::Result<int> Listener::Accept() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    {
      base::MutexLock lk(mu_);
      if (closed_) {
        accepting_ = false;
        if (fd_ >= 0) {
          ::close(fd_);
          fd_ = -1;
        }
        return ErrListenerClosed;
      }
      // Set under the same lock that checked closed_, so a Close either was seen above or finds
      // accepting_ set and leaves fd_ open.
      accepting_ = true;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::SysError("poll", path_, errno);
      base::MutexLock lk(mu_);
      accepting_ = false;
      return err;
    }
    if (fds[1].revents != 0) continue;  // closed: reported at the top
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      base::MutexLock lk(mu_);
      accepting_ = false;
      setCloexec(c);
      return c;
    }
    int err = errno;
    // These concern a signal or a single connection that went away, not the listening socket, so
    // accepting goes on.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO) continue;
    if (resourceShortage(err)) {
      // Out of descriptors (a connection flood): wait for some to close
      // rather than end the service.
      pollfd wake = {wakeRd_, POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(backoff.count()));
      // The waits grow as 5, 10, 20 and so on up to 640, then stay at 1000 ms. Only the wake pipe
      // is polled meanwhile, because the connection still pending would keep the socket readable
      // and turn the wait into a busy loop.
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    base::MutexLock lk(mu_);
    accepting_ = false;
    return base::SysError("accept", path_, err);
  }
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely is refused, since the zeroed address must keep a
  // terminating zero byte after the copy.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Errorf("listen unix {}: invalid socket path", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return base::SysError("socket", path, errno);
  setCloexec(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    base::Error err = base::SysError("listen unix", path, errno);
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    base::Error err = base::SysError("listen unix", path, errno);
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  }
  ::chmod(path.c_str(), 0666);
  int wake[2];
  if (::pipe(wake) != 0) {
    base::Error err = base::SysError("pipe", "", errno);
    ::close(fd);
    return err;
  }
  setCloexec(wake[0]);
  setCloexec(wake[1]);
  return std::unique_ptr<Listener>(new Listener(fd, wake[0], wake[1], path));
}

std::pair<int, bool> PeerPID(int fd) {
#ifdef __APPLE__
  pid_t pid = 0;
  socklen_t len = sizeof(pid);
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0 || pid <= 0) return {0, false};
  return {static_cast<int>(pid), true};
#else
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return {0, false};
  return {static_cast<int>(cred.pid), true};
#endif
}

}  // namespace rr::rpc
