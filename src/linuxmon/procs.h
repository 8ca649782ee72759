// Socket owners from /proc: which process holds which socket inode (the
// "socket:[N]" links under /proc/<pid>/fd), and each process's executable
// path, user, name and start time.
//
// The table is a cache: a process is read once (its identity is fixed by
// its id and start time); its descriptors are read again only when the
// kernel lists a socket whose owner is not known: first in processes not
// seen before, then in the processes that held sockets at their last read
// (the likeliest to open more: a busy machine's new connections are mostly
// its browsers' and servers'), and only if some stay unknown, in every
// process. Sockets no
// readable process holds (another user's, as an ordinary user) are
// remembered as ownerless until the next full scan, at most every
// kFullScanEvery refreshes, so they do not cost a scan each sample.
//
// A socket held by several processes (a descriptor inherited across fork or
// exec) is credited to its first owner: the process that started first
// (then the lower id). The kernel does not say which holder moves the bytes.
//
// The process list itself is read only when it may have changed: the
// kernel's count of tasks and the id it gave last (`root`/loadavg) are
// compared with those of the previous read, and any process or thread
// created or reaped since changes one of them. When `root` is not the /proc
// of this process's own process id namespace (`root`/self is not our id),
// or loadavg cannot be read, the list is read every time.
//
// Where a source of every process's socket descriptors at once is given
// (the BPF descriptor listing, as root), the rereads of descriptors take
// them from one listing instead of the folders, process by process.
//
// A process that exits mid-scan, a descriptor that vanishes while being
// read and an entry that cannot be read are skipped; what was read of the
// others stands.
//
// Thread safety: none; one thread uses a table at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "linuxmon/flatmap.h"

namespace rr::linuxmon {

struct ProcEntry {
  core::Proc proc;           // pid, path, name, user, startTime
  uint64_t startTicks = 0;   // field 22 of /proc/<pid>/stat
  std::vector<uint64_t> inodes;  // socket inodes at the last read of its descriptors
  uint64_t seen = 0;         // the refresh that last found this process
  uint64_t scanned = 0;      // the refresh that last read its descriptors
  uint64_t identified = 0;   // the refresh that last read its identity
};

// A socket descriptor of a process.
struct SocketFd {
  int pid = 0;
  uint64_t inode = 0;
};
// Appends every process's socket descriptors to its argument; false when
// that failed this time.
using SocketFdSource = std::function<bool(std::vector<SocketFd>&)>;

// The count of tasks and the id given last in the text of /proc/loadavg,
// packed in `stamp`; false when the text is not laid out so.
bool ParseLoadavgStamp(std::string_view text, uint64_t& stamp);

class ProcTable {
 public:
  static constexpr int kFullScanEvery = 60;

  // `root` stands for /proc (tests give a folder laid out like it).
  explicit ProcTable(std::string root = "/proc");

  // Makes sure the owners of `inodes` are known where /proc can tell.
  void Refresh(const std::vector<uint64_t>& inodes);
  // Descriptors are read again through `source` from now on; empty goes
  // back to the folders.
  void setSocketFdSource(SocketFdSource source) { fdSource_ = std::move(source); }
  // The owner of a socket inode, or null.
  const ProcEntry* Owner(uint64_t inode) const;
  const ProcEntry* Find(int pid) const;
  // Reads one process's identity (pid, path, name, user, start time) now,
  // without keeping it; false when it is gone or cannot be read.
  bool Identify(int pid, core::Proc& out);

  // Counters for tests and benchmarks.
  struct Stats {
    uint64_t listings = 0;   // reads of the process list
    uint64_t unchanged = 0;  // refreshes that found the process list unchanged and did not read it
    uint64_t procReads = 0;  // processes read for the first time
    uint64_t fdScans = 0;    // descriptor folders read
    uint64_t holderRescans = 0;  // refreshes that read the socket holders again
    uint64_t fullScans = 0;      // refreshes that read every process again
    uint64_t fdListings = 0;     // rereads that took every process's descriptors from the source
  };
  const Stats& stats() const { return stats_; }
  size_t size() const { return procs_.size(); }

 private:
  // Reads the process list; adds new processes (identity and descriptors)
  // and forgets those gone.
  void listAndAddNew();
  // Reads the descriptors of every process that held sockets again (and the
  // identity of those holding new ones).
  void rescanSocketHolders();
  // Whether the process list may have changed since the last listing (and
  // the stamp to keep once it is read).
  bool listMayHaveChanged(uint64_t& stamp);
  bool readIdentity(int pid, ProcEntry& e);
  // Reads a known process's identity again, keeping what was read of its
  // descriptors; false when it is gone.
  bool reidentify(int pid, ProcEntry& e);
  void scanFds(ProcEntry& e);
  // Every known process's descriptors from the source, marked read in this
  // refresh; false (nothing changed) without a source or when it failed.
  bool listAllFds();
  void index(const ProcEntry& e);
  void rebuildOwners();
  std::string userName(uint32_t uid);
  bool unknown(uint64_t inode) const;

  const std::string root_;
  const std::string loadavg_;
  int64_t bootSec_ = 0;
  long ticks_ = 100;
  uint64_t refresh_ = 0;
  int sinceFull_ = 0;
  bool stampable_ = false;  // root_ is our own process id namespace's /proc
  bool listed_ = false;     // stamp_ holds the stamp of a listing
  uint64_t stamp_ = 0;      // tasks and last id of loadavg at the last listing
  std::unordered_map<int, ProcEntry> procs_;
  // inode -> its owner's entry in procs_ (nodes stay put; every erase from
  // procs_ is followed by rebuildOwners).
  FlatMap<const ProcEntry*> owner_;
  FlatMap<char> ownerless_;  // unknown after a full scan
  std::unordered_map<uint32_t, std::string> users_;
  Stats stats_;
  SocketFdSource fdSource_;
  std::vector<SocketFd> fds_;  // the source's last listing (kept for its capacity)
};

}  // namespace rr::linuxmon
