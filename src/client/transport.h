// The two ways to reach the engine: the service's Unix socket, or an engine
// started as this program's child with its standard input and output as the
// pipe. Both hand the connection a pair of descriptors; what is behind them
// stays here.
//
// Thread safety: the descriptors may be used by different threads (one
// reader, one writer); CloseOutput by the writer, never during a write;
// Epitaph and the destructor by one thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rr::client {

class Transport {
 public:
  virtual ~Transport() = default;
  // Where the engine's lines are read from.
  virtual int ReadFd() const = 0;
  // Where requests are written to.
  virtual int WriteFd() const = 0;
  // After the input ended: what is known about why (the child's exit status
  // and the last line it logged); empty when nothing is.
  virtual std::string Epitaph() { return {}; }
  // Short description for messages: "the service at PATH", "engine PATH".
  virtual std::string Describe() const = 0;
  // Ends what we write: the engine reads the end of its input. Reading goes
  // on. The default shuts down the writing half of a socket.
  virtual base::Error CloseOutput();
};

// Connects to the Unix socket at `path`. The errors name the path and say
// whether nothing is there, nothing listens or access was refused.
base::Result<std::unique_ptr<Transport>> DialUnix(const std::string& path);

// Adopts a pair of descriptors already connected to an engine (or to a
// server for tests): lines are read from `read_fd` and written to
// `write_fd`, which may be the same socket. Both are closed with the
// transport; the writing one is made non-blocking. `what` names the peer in
// messages.
std::unique_ptr<Transport> AdoptFds(int read_fd, int write_fd, std::string what);

// Starts `argv` (argv[0] an absolute path) in a process group of its own
// with pipes on its standard input and output, and its standard error kept
// aside (its last lines go into the epitaph; nothing reaches the terminal).
// `env` entries "K=V" are added to this process's environment. Destroying
// the transport closes the engine's input (which stops it), waits a little
// and then kills it; the child is always reaped.
base::Result<std::unique_ptr<Transport>> SpawnChild(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env);

// Writes what a transport's writing descriptor takes now of `bytes`, without
// waiting and without SIGPIPE (send on a socket, write on a pipe): the count,
// or -1 with errno set (EAGAIN when it takes nothing now).
ssize_t WriteNow(int fd, std::string_view bytes);

}  // namespace rr::client
