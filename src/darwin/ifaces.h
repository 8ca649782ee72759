// Physical network interfaces (whole-machine limits apply on these only) and
// the single-instance lock file of the backend.
//
// Thread safety: all functions are thread-safe. A FileLock is owned by one
// thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rr::darwin {

// True for "lo0" and for names made of a virtual kind's prefix (utun, ipsec,
// ppp, gif, stf, tun, tap, bridge, vmenet, feth) followed by a digit: utun3
// and bridge100 are virtual, en0 and tunnelx are not.
bool isVirtualIface(std::string_view name);

// One interface as the system lists it.
struct IfaceInfo {
  std::string name;
  bool loopback = false;
};

// The physical interfaces among `all`: not loopback, a name that can stand in
// a rule (validIfaceName), not virtual; sorted, without duplicates.
// Interfaces that are down count.
std::vector<std::string> selectPhysical(const std::vector<IfaceInfo>& all);

// selectPhysical of the system's interface list (none when it cannot be
// read).
std::vector<std::string> physicalIfaces();

// An exclusive advisory lock on a file, held until release() or destruction.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return fd_ >= 0; }
  // Unlocks and closes the file (the file itself stays); safe to repeat.
  void release();

 private:
  int fd_ = -1;
};

// Wrapped by lockFile's error when another open file holds the lock.
extern const base::Error ErrLockHeld;

// Opens `path` for reading and writing (created with permissions 0600 when
// missing) and takes an exclusive, non-blocking lock on it. Fails wrapping
// ErrLockHeld when the lock is held elsewhere (another process, or another
// open of the file in this one); any other failure is returned as is.
base::Result<FileLock> lockFile(const std::string& path);

}  // namespace rr::darwin
