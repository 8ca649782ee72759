/*
 * Reduces the system's interface list to physical interface names, and guards a file with an
 * exclusive lock. physicalIfaces copies what getifaddrs reports into plain IfaceInfo values, and
 * selectPhysical filters those without touching the system. lockFile passes its locked descriptor
 * to a FileLock, which owns it from then on: a move hands it over, and destruction unlocks and
 * closes it.
 */
#include "darwin/ifaces.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "base/sys_error.h"
#include "darwin/pf_anchor.h"

namespace rr::darwin {

const base::Error ErrLockHeld = base::Error::Sentinel("held by another process");

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isVirtualIface(std::string_view name) {
  if (name == "lo0") return true;
  static constexpr std::string_view kPrefixes[] = {"utun", "ipsec", "ppp",    "gif",    "stf",
                                                   "tun",  "tap",   "bridge", "vmenet", "feth"};
  for (std::string_view p : kPrefixes) {
    // The strict size test keeps name[p.size()] in range, so a bare "bridge" is not virtual.
    if (name.size() > p.size() && name.substr(0, p.size()) == p && isDigit(name[p.size()])) return true;
  }
  return false;
}

std::vector<std::string> selectPhysical(const std::vector<IfaceInfo>& all) {
  std::vector<std::string> out;
  for (const IfaceInfo& i : all) {
    if (!i.loopback && validIfaceName(i.name) && !isVirtualIface(i.name)) out.push_back(i.name);
  }
  // std::unique drops only adjacent repeats, hence the sort; getifaddrs gives an interface one
  // entry per address.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> physicalIfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<IfaceInfo> all;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    all.push_back({a->ifa_name, (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return selectPhysical(all);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    // Leaves `o` empty, so its destructor cannot close the descriptor now owned here.
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<FileLock> lockFile(const std::string& path) {
  // An flock belongs to the open file, so without O_CLOEXEC a program started from here would
  // inherit it and could keep the lock alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysError("open", path, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because close() may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Error::Wrap("lock " + path + ": " + ErrLockHeld.message(), ErrLockHeld);
    return base::SysError("lock", path, err);
  }
  return FileLock(fd);
}

}  // namespace rr::darwin
