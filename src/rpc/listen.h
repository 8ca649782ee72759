// The service socket: a Unix stream socket any local user may connect to,
// and the process id of the peer of an accepted connection.
//
//   auto ln = rpc::Listen("/var/run/com.example.sock");
//   std::thread t([&] { srv->Serve(**ln); });   // the accept loop
//   ...
//   (*ln)->Close();                               // Serve returns
//
// Thread safety: Accept is called by one thread at a time; Close may be
// called from any thread, any number of times, and wakes Accept. PeerPID is
// a pure system query.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace rr::rpc {

// Returned by Accept once the listener is closed.
extern const base::Error ErrListenerClosed;

class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection's descriptor (close-on-exec; the caller owns it).
  // Waits while the process is out of descriptors instead of failing.
  // Fails with ErrListenerClosed after Close, or with the accept error.
  base::Result<int> Accept();
  // Stops accepting: closes the socket, or has a waiting Accept close it as
  // it returns. The socket file stays.
  void Close();

  const std::string& Path() const { return path_; }

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);
  Listener(int fd, int wake_rd, int wake_wr, std::string path);

  int fd_;
  int wakeRd_;
  int wakeWr_;
  std::string path_;
  // A leaf lock. fd_ is written under it; Accept reads it while accepting_
  // holds off Close.
  base::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool accepting_ GUARDED_BY(mu_) = false;  // an Accept is between its checks and may use fd_
};

// Removes whatever is at `path` (ignoring failure), listens on a Unix stream
// socket there and sets its permission bits to 0666 (ignoring failure).
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// The process id of the peer of the connected Unix socket `fd`, and whether
// it is known (a positive number the kernel reported).
std::pair<int, bool> PeerPID(int fd);

}  // namespace rr::rpc
