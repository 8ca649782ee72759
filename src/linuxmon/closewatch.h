// TCP sockets the kernel destroys, as they go (as root): a sock_diag netlink
// socket subscribed to the kernel's destroy notifications for TCP over IPv4
// and IPv6. Each notification carries the socket's cookie, addresses and
// final payload counters, but no owner: the sampler pairs it with what it
// knew of that cookie (MatchClosed), so the bytes a socket moved since the
// last sample, or all its bytes when it opened and closed between two
// samples, still count for its app.
//
// A reader thread takes the notifications as they arrive. With a SockHook
// it also reads the identity (/proc) of each process the hook reports
// creating a TCP socket, as it happens, and keeps it a while (kCreatorTtl);
// for each destroyed socket it asks the hook which process created it and
// takes that process's identity as read now, or, if it has exited, as read
// at the creation. The sampler collects all this with Take at each sample.
//
//   auto w = CloseWatch::Open(std::move(hook), "/proc");   // hook may be null
//   std::vector<ClosedSock> got;
//   w->Take(got);
//
// A receive buffer that overflows loses notifications; the kernel says so
// (ENOBUFS), and stats() counts it.
//
// Thread safety: Take and stats may be called from any thread; Open and the
// destructor (which stops the reader) from one. Locks: mu_ (the pending
// notifications and the counters; a leaf, never held during I/O).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/records.h"
#include "linuxmon/flatmap.h"
#include "linuxmon/procs.h"
#include "linuxmon/sockdiag.h"
#include "linuxmon/sockhook.h"

namespace rr::linuxmon {

// One destroyed socket with its final counters and, when the creation hook
// knew it, the process that created it (pid 0 when not).
struct ClosedSock {
  DiagSock sock;
  core::Proc creator;
};

// Who is credited with a destroyed socket.
enum class CloseOwner {
  kSeen,      // the owner it had when a sample listed it
  kHook,      // the process the creation hook saw create it
  kListener,  // the owner of the listener on its local port (an accepted connection)
  kUnknown,   // nobody: left out and counted
};

struct ClosedMatch {
  CloseOwner how = CloseOwner::kUnknown;
  int pid = 0;
};

// A TCP listener of a sample and its owner.
struct ListenerOwner {
  core::AddrPort local;
  int pid = 0;
};

// Pairs one destroyed socket with an owner: the cookie's owner in the
// samples, then the hook's creator, then the owner of a listener on the same
// local port whose address is the socket's or the unspecified one.
ClosedMatch MatchClosed(const ClosedSock& c, const FlatMap<int>& seen,
                        const std::vector<ListenerOwner>& listeners);

class CloseWatch {
 public:
  // At most this many notifications wait for a Take; past it they are
  // dropped and counted as lost.
  static constexpr size_t kMaxPending = 65536;
  // How long a creator's identity is kept for its sockets' ends; past it a
  // process id may have been reused.
  static constexpr std::chrono::seconds kCreatorTtl{30};
  static constexpr size_t kMaxCreators = 8192;

  struct Stats {
    uint64_t received = 0;  // destroyed sockets reported
    uint64_t overflows = 0; // times the kernel said notifications were lost (ENOBUFS)
    uint64_t lost = 0;      // dropped because too many waited for a Take
  };

  // Subscribes (needs CAP_NET_ADMIN) and starts the reader. `hook` may be
  // null; `procRoot` stands for /proc.
  static base::Result<std::unique_ptr<CloseWatch>> Open(std::unique_ptr<SockHook> hook, std::string procRoot);
  ~CloseWatch();
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

  // Appends the sockets destroyed since the last call to `out`.
  void Take(std::vector<ClosedSock>& out);
  Stats stats() const;
  bool hooked() const { return hook_ != nullptr; }

 private:
  CloseWatch(int fd, int wake, std::unique_ptr<SockHook> hook, std::string procRoot);
  void run();
  void received(std::vector<DiagSock>& socks);
  void created(std::vector<int>& pids);
  bool creator(int pid, core::Proc& out);

  // The reader's own: creators' identities as read at their sockets' creation.
  struct Creator {
    core::Proc proc;
    std::chrono::steady_clock::time_point read;
  };
  std::unordered_map<int, Creator> creators_;

  const int fd_;
  const int wake_;  // an eventfd that stops the reader
  const std::unique_ptr<SockHook> hook_;
  ProcTable procs_;  // the reader's own, for identities only
  std::thread reader_;

  // Lock order: a leaf.
  mutable base::Mutex mu_;
  std::vector<ClosedSock> pending_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace rr::linuxmon
