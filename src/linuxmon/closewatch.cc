/*
 * Runs a background reader that turns the kernel's TCP destroy messages into a queue of closed
 * sockets, each with its creator where one can be found. The reader sleeps in poll, notes new
 * creators from the hook, parses what the netlink socket holds and queues the result under mu_,
 * the one lock shared with callers. Callers empty the queue with Take and then pass each entry to
 * MatchClosed to find whom to credit.
 */
#include "linuxmon/closewatch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/mutex.h"
#include "base/sys_error.h"

namespace rr::linuxmon {

ClosedMatch MatchClosed(const ClosedSock& c, const FlatMap<int>& seen, const std::vector<ListenerOwner>& listeners) {
  if (const int* pid = seen.Get(c.sock.cookie)) return {CloseOwner::kSeen, *pid};
  if (c.creator.pid > 0) return {CloseOwner::kHook, c.creator.pid};
  // Accepted connections are not created by a socket() call of their
  // process; the listener that accepted them is.
  const ListenerOwner* best = nullptr;
  for (const ListenerOwner& l : listeners) {
    if (l.local.Port() != c.sock.local.Port()) continue;
    if (l.local.Address() == c.sock.local.Address()) return {CloseOwner::kListener, l.pid};
    if (!l.local.Address().IsValid() || l.local.Address().IsUnspecified()) best = &l;
  }
  if (best) return {CloseOwner::kListener, best->pid};
  return {};
}

base::Result<std::unique_ptr<CloseWatch>> CloseWatch::Open(std::unique_ptr<SockHook> hook, std::string procRoot) {
  // Non-blocking because run() reads until EAGAIN; a blocking recv would keep the reader from ever
  // polling wake_ again.
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::SysError("destroy notifications: socket", "", errno);
  // Room for bursts of closing connections between two reads (as root the
  // limit of net.core.rmem_max does not apply; without it the kernel caps it).
  const int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Group n is bit n-1 of the mask: groups 1 and 3 give 1 | 4 = 5.
  sa.nl_groups = (1U << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1U << (SKNLGRP_INET6_TCP_DESTROY - 1));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::SysError("destroy notifications: subscribing", "", err);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return base::SysError("destroy notifications: eventfd", "", err);
  }
  std::unique_ptr<CloseWatch> w(new CloseWatch(fd, wake, std::move(hook), std::move(procRoot)));
  // Started last, once every member the thread uses is built.
  w->reader_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

CloseWatch::CloseWatch(int fd, int wake, std::unique_ptr<SockHook> hook, std::string procRoot)
    : fd_(fd), wake_(wake), hook_(std::move(hook)), procs_(std::move(procRoot)) {}

CloseWatch::~CloseWatch() {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The reader must be gone before the descriptors close, or it could poll a closed or reused
  // number.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
  ::close(wake_);
}

void CloseWatch::Take(std::vector<ClosedSock>& out) {
  base::MutexLock lk(mu_);
  // The swap moves the whole queue without touching its entries, and leaves the caller's old
  // capacity for the next ones.
  if (out.empty()) {
    out.swap(pending_);
  } else {
    out.insert(out.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  }
  pending_.clear();
}

CloseWatch::Stats CloseWatch::stats() const {
  base::MutexLock lk(mu_);
  return stats_;
}

void CloseWatch::run() {
  std::vector<uint8_t> buf(64 * 1024);
  std::vector<DiagSock> socks;
  std::vector<int> pids;
  for (;;) {
    pollfd p[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {hook_ ? hook_->ringFd() : -1, POLLIN, 0}};
    if (::poll(p, hook_ ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    // New sockets' creators first: a destroyed socket's creator may be
    // among them.
    if (hook_) {
      pids.clear();
      hook_->Drain(pids);
      created(pids);
    }
    // Everything queued, then back to waiting.
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The kernel reports the loss once and the socket stays usable, so reading goes on with
        // what is still queued.
        if (errno == ENOBUFS) {
          base::MutexLock lk(mu_);
          ++stats_.overflows;
          continue;
        }
        break;  // EAGAIN: drained
      }
      socks.clear();
      // Each notification is one message; the parser takes them as a dump's.
      (void)ParseDiagMessages(buf.data(), static_cast<size_t>(n), core::Proto::kTCP, socks);
      received(socks);
    }
  }
}

void CloseWatch::created(std::vector<int>& pids) {
  const auto now = std::chrono::steady_clock::now();
  // Expired identities go first; if that is not enough, all go. The check precedes the inserts, so
  // one batch can pass the limit until the next call.
  if (creators_.size() > kMaxCreators) {
    std::erase_if(creators_, [&](const auto& kv) { return now - kv.second.read > kCreatorTtl; });
    if (creators_.size() > kMaxCreators) creators_.clear();
  }
  for (int pid : pids) {
    auto it = creators_.find(pid);
    if (it != creators_.end() && now - it->second.read <= kCreatorTtl) continue;
    Creator c;
    if (!procs_.Identify(pid, c.proc)) continue;
    c.read = now;
    creators_.insert_or_assign(pid, std::move(c));
  }
}

bool CloseWatch::creator(int pid, core::Proc& out) {
  if (procs_.Identify(pid, out)) return true;
  // Exited since: as read when it created the socket.
  auto it = creators_.find(pid);
  if (it == creators_.end() || std::chrono::steady_clock::now() - it->second.read > kCreatorTtl) return false;
  out = it->second.proc;
  return true;
}

void CloseWatch::received(std::vector<DiagSock>& socks) {
  std::vector<ClosedSock> got;
  got.reserve(socks.size());
  for (DiagSock& s : socks) {
    ClosedSock c;
    c.sock = s;
    if (hook_) {
      // Asked for every destroyed socket, so the map keeps only live ones.
      if (const int pid = hook_->Take(s.cookie); pid > 0) {
        // Back to pid 0, so that MatchClosed goes on to the listeners.
        if (!creator(pid, c.creator)) c.creator = core::Proc{};
      }
    }
    got.push_back(std::move(c));
  }
  // Locked only now, after the /proc reads above, so Take never waits for them.
  base::MutexLock lk(mu_);
  stats_.received += got.size();
  for (ClosedSock& c : got) {
    // The oldest are kept: with 65,530 waiting, a batch of 10 adds 6 and loses 4, yet received
    // grows by 10.
    if (pending_.size() >= kMaxPending) {
      ++stats_.lost;
      continue;
    }
    pending_.push_back(std::move(c));
  }
}

}  // namespace rr::linuxmon
