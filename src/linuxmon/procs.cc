#include "linuxmon/procs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace rr::linuxmon {

namespace {

// Reads a small file whole; empty when it cannot be read.
std::string readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  return out;
}

bool parsePid(const char* s, int& pid) {
  const char* end = s + std::strlen(s);
  if (s == end) return false;
  auto [p, ec] = std::from_chars(s, end, pid);
  return ec == std::errc() && p == end && pid > 0;
}

// "socket:[12345]" -> 12345.
bool socketInode(std::string_view link, uint64_t& inode) {
  constexpr std::string_view kPrefix = "socket:[";
  if (link.size() < kPrefix.size() + 2 || link.substr(0, kPrefix.size()) != kPrefix || link.back() != ']') {
    return false;
  }
  const char* b = link.data() + kPrefix.size();
  const char* e = link.data() + link.size() - 1;
  auto [p, ec] = std::from_chars(b, e, inode);
  return ec == std::errc() && p == e;
}

bool earlier(const ProcEntry& a, const ProcEntry& b) {
  if (a.startTicks != b.startTicks) return a.startTicks < b.startTicks;
  return a.proc.pid < b.proc.pid;
}

}  // namespace

ProcTable::ProcTable(std::string root) : root_(std::move(root)), loadavg_(root_ + "/loadavg") {
  const long t = ::sysconf(_SC_CLK_TCK);
  if (t > 0) ticks_ = t;
  const std::string stat = readSmall(root_ + "/stat");
  if (size_t at = stat.find("\nbtime "); at != std::string::npos) {
    const char* b = stat.data() + at + 7;
    std::from_chars(b, stat.data() + stat.size(), bootSec_);
  }
  // loadavg's last id is that of the reader's process id namespace: it
  // stands for `root_` only when that is the /proc of the same one.
  char self[32];
  const ssize_t n = ::readlink((root_ + "/self").c_str(), self, sizeof self - 1);
  int pid = 0;
  if (n > 0) {
    self[n] = 0;
    stampable_ = parsePid(self, pid) && pid == ::getpid();
  }
}

// "0.01 0.05 0.10 2/193 26405": the count of tasks (after the slash) and the
// id given last, packed in one number.
bool ParseLoadavgStamp(std::string_view text, uint64_t& stamp) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const char* p = text.data() + slash + 1;
  const char* end = text.data() + text.size();
  uint32_t tasks = 0, last = 0;
  auto [q, ec] = std::from_chars(p, end, tasks);
  if (ec != std::errc() || q == end || *q != ' ') return false;
  auto [r, ec2] = std::from_chars(q + 1, end, last);
  if (ec2 != std::errc() || (r != end && *r != '\n')) return false;
  stamp = (static_cast<uint64_t>(tasks) << 32) | last;
  return true;
}

bool ProcTable::listMayHaveChanged(uint64_t& stamp) {
  if (!stampable_) return true;
  const int fd = ::open(loadavg_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || !ParseLoadavgStamp(std::string_view(buf, static_cast<size_t>(n)), stamp)) return true;
  return !listed_ || stamp != stamp_;
}

const ProcEntry* ProcTable::Find(int pid) const {
  auto it = procs_.find(pid);
  return it == procs_.end() ? nullptr : &it->second;
}

const ProcEntry* ProcTable::Owner(uint64_t inode) const {
  const ProcEntry* const* e = owner_.Get(inode);
  return e ? *e : nullptr;
}

bool ProcTable::Identify(int pid, core::Proc& out) {
  ProcEntry e;
  // An exited process not yet reaped still has its stat, but no executable.
  if (!readIdentity(pid, e) || e.proc.path.empty()) return false;
  out = std::move(e.proc);
  return true;
}

bool ProcTable::unknown(uint64_t inode) const {
  return inode != 0 && !owner_.Contains(inode) && !ownerless_.Contains(inode);
}

void ProcTable::Refresh(const std::vector<uint64_t>& inodes) {
  ++refresh_;
  ++sinceFull_;
  listAndAddNew();
  auto missing = [&] { return std::any_of(inodes.begin(), inodes.end(), [this](uint64_t i) { return unknown(i); }); };
  if (sinceFull_ < kFullScanEvery) {
    if (!missing()) return;
    // A process that holds sockets is the likeliest to have opened the new
    // ones (a browser, a server accepting): read those first, and all the
    // others only if some socket is still unknown.
    rescanSocketHolders();
    if (!missing()) return;
  }
  // Some socket has no known owner (a process opened it since its last
  // read), or it is time for the periodic check: read every process again.
  sinceFull_ = 0;
  ++stats_.fullScans;
  std::vector<int> gone;
  const bool listed = listAllFds();
  for (auto& [pid, e] : procs_) {
    if (e.identified == refresh_) continue;  // read just now
    // Read again: the id may have been reused, or the process may have
    // run another program since (exec keeps the id and start time).
    if (!reidentify(pid, e)) {
      gone.push_back(pid);
      continue;
    }
    e.seen = refresh_;
    if (!listed && e.scanned != refresh_) scanFds(e);
  }
  for (int pid : gone) procs_.erase(pid);
  rebuildOwners();
  ownerless_.Clear();
  for (uint64_t i : inodes) {
    if (i != 0 && !owner_.Contains(i)) ownerless_.Put(i, 1);
  }
}

bool ProcTable::listAllFds() {
  if (!fdSource_) return false;
  fds_.clear();
  if (!fdSource_(fds_)) return false;
  ++stats_.fdListings;
  for (auto& [pid, e] : procs_) {
    e.inodes.clear();
    e.scanned = refresh_;
  }
  // A process's descriptors come together in the listing.
  ProcEntry* last = nullptr;
  for (const SocketFd& f : fds_) {
    if (!last || last->proc.pid != f.pid) {
      auto it = procs_.find(f.pid);
      if (it == procs_.end()) {
        last = nullptr;  // came after the process list was read: the next listing adds it
        continue;
      }
      last = &it->second;
    }
    last->inodes.push_back(f.inode);
  }
  return true;
}

void ProcTable::rescanSocketHolders() {
  ++stats_.holderRescans;
  const bool listed = listAllFds();
  std::vector<int> gone;
  for (auto& [pid, e] : procs_) {
    if (e.inodes.empty()) continue;
    if (!listed) {
      if (e.scanned == refresh_) continue;
      scanFds(e);
    }
    // New sockets in a process that may have run another program since its
    // last read (exec keeps the id and start time): read it again, so they
    // are credited to the program that holds them now.
    if (std::any_of(e.inodes.begin(), e.inodes.end(), [this](uint64_t i) { return unknown(i); }) &&
        !reidentify(pid, e)) {
      gone.push_back(pid);
    }
  }
  for (int pid : gone) procs_.erase(pid);
  rebuildOwners();
}

bool ProcTable::reidentify(int pid, ProcEntry& e) {
  ProcEntry fresh;
  if (!readIdentity(pid, fresh)) return false;
  fresh.inodes = std::move(e.inodes);
  fresh.seen = e.seen;
  fresh.scanned = e.scanned;
  e = std::move(fresh);
  return true;
}

void ProcTable::listAndAddNew() {
  // Taken before the listing: a process that comes or goes during it
  // changes the stamp after this read, so the next refresh lists again.
  uint64_t stamp = 0;
  if (!listMayHaveChanged(stamp)) {
    ++stats_.unchanged;
    return;
  }
  ++stats_.listings;
  DIR* d = ::opendir(root_.c_str());
  if (!d) return;
  while (dirent* ent = ::readdir(d)) {
    int pid = 0;
    if (!parsePid(ent->d_name, pid)) continue;
    auto it = procs_.find(pid);
    if (it != procs_.end()) {
      it->second.seen = refresh_;
      continue;
    }
    ProcEntry e;
    if (!readIdentity(pid, e)) continue;  // exited while we looked, or unreadable
    e.seen = refresh_;
    scanFds(e);
    ++stats_.procReads;
    auto [slot, ok] = procs_.emplace(pid, std::move(e));
    index(slot->second);
  }
  ::closedir(d);
  stamp_ = stamp;
  listed_ = stampable_;
  bool anyGone = false;
  for (auto it = procs_.begin(); it != procs_.end();) {
    if (it->second.seen != refresh_) {
      it = procs_.erase(it);
      anyGone = true;
    } else {
      ++it;
    }
  }
  // A socket of a process that is gone may live on in another (inherited).
  if (anyGone) rebuildOwners();
}

bool ProcTable::readIdentity(int pid, ProcEntry& e) {
  const std::string dir = root_ + "/" + std::to_string(pid);
  const std::string stat = readSmall(dir + "/stat");
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  // Fields after the name: 3 (state) ... 22 (start time) is the 20th.
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  uint64_t start = 0;
  int field = 2;
  size_t i = 0;
  while (i < rest.size() && field < 22) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    const size_t b = i;
    while (i < rest.size() && rest[i] != ' ') ++i;
    if (i == b) break;
    if (++field == 22) {
      auto [p, ec] = std::from_chars(rest.data() + b, rest.data() + i, start);
      if (ec != std::errc()) return false;
    }
  }
  if (field != 22) return false;
  e.identified = refresh_;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  e.startTicks = start;
  e.proc.pid = pid;
  e.proc.name = stat.substr(open + 1, close - open - 1);
  e.proc.user = userName(st.st_uid);
  e.proc.startTime = base::Time::FromUnixNano(bootSec_ * 1000000000LL +
                                              static_cast<int64_t>(start) * (1000000000LL / ticks_));
  char buf[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  e.proc.path.clear();
  if (n > 0) {
    std::string_view p(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.size() > kDeleted.size() && p.substr(p.size() - kDeleted.size()) == kDeleted) {
      p.remove_suffix(kDeleted.size());
    }
    e.proc.path = std::string(p);
  }
  return true;
}

void ProcTable::scanFds(ProcEntry& e) {
  ++stats_.fdScans;
  e.scanned = refresh_;
  e.inodes.clear();
  const std::string dir = root_ + "/" + std::to_string(e.proc.pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  char buf[64];
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(dfd, ent->d_name, buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) continue;  // vanished, or not a socket
    uint64_t inode = 0;
    if (socketInode(std::string_view(buf, static_cast<size_t>(n)), inode)) e.inodes.push_back(inode);
  }
  ::closedir(d);
}

void ProcTable::index(const ProcEntry& e) {
  for (uint64_t i : e.inodes) {
    auto [owner, added] = owner_.TryPut(i, &e);
    if (added) {
      ownerless_.Erase(i);
      continue;
    }
    if (earlier(e, **owner)) *owner = &e;
  }
}

void ProcTable::rebuildOwners() {
  owner_.Clear();
  for (const auto& [pid, e] : procs_) index(e);
}

std::string ProcTable::userName(uint32_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  std::string name = std::to_string(uid);
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) name = found->pw_name;
  users_.emplace(uid, name);
  return name;
}

}  // namespace rr::linuxmon
