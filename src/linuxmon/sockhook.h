// A socket-creation hook, as root: a small BPF program run by the kernel
// whenever any process of the system creates a TCP socket, which notes the
// socket's cookie with the creating process's id in a bounded map (least
// recently used entries go first). A connection that opens and closes
// between two samples is never listed, but its cookie, given again when the
// kernel reports it destroyed, names the process that made it.
//
//   auto h = SockHook::Open();          // root, cgroup2 mounted, BPF allowed
//   int pid = h->Take(cookie);           // 0 when the hook never saw it
//
// The program also writes each creating process's id to a ring buffer
// whose descriptor (ringFd) becomes readable when ids wait: a reader that
// reads those processes' identities at once still finds the ones that exit
// the moment their connection ends.
//
// The program is attached to the root of the cgroup2 hierarchy through a
// BPF link that only this object's descriptor holds: closing it, or the
// engine dying in any way (kill -9 included), detaches and frees the
// program and its map. Nothing is pinned and nothing stays on the system.
//
// Thread safety: Take may be called from any thread (each call is one
// system call on the map); Drain from one thread at a time; Open and the
// destructor from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rr::linuxmon {

// The mount point of the cgroup2 hierarchy in a /proc/self/mountinfo text,
// or "" when none is mounted.
std::string Cgroup2Mount(std::string_view mountinfo);

class SockHook {
 public:
  static constexpr uint32_t kMapEntries = 65536;
  static constexpr uint32_t kRingBytes = 64 * 1024;

  // Loads and attaches the program. Fails (with the reason) without root,
  // without a cgroup2 mount, or when the kernel refuses the program.
  static base::Result<std::unique_ptr<SockHook>> Open(const std::string& mountinfoPath = "/proc/self/mountinfo");
  ~SockHook();
  SockHook(const SockHook&) = delete;
  SockHook& operator=(const SockHook&) = delete;

  // The id of the process that created the socket with this cookie, and
  // forgets it; 0 when unknown.
  int Take(uint64_t cookie);

  // Readable (poll) when creators' ids wait in the ring buffer.
  int ringFd() const { return ringFd_; }
  // Appends the ids of the processes that created TCP sockets since the
  // last call (one per socket, in order) to `pids`.
  void Drain(std::vector<int>& pids);

  // The kernel's id of the loaded program (for checks that it goes away).
  uint32_t progId() const { return progId_; }

 private:
  SockHook() = default;

  int mapFd_ = -1;
  int ringFd_ = -1;
  void* ringCons_ = nullptr;  // the consumer position page (ours to write)
  void* ringProd_ = nullptr;  // the producer position page, then the data twice over
  size_t pageSize_ = 0;
  int progFd_ = -1;
  int linkFd_ = -1;
  uint32_t progId_ = 0;
};

}  // namespace rr::linuxmon
