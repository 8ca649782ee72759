// One observation of this network namespace: every TCP and UDP socket the
// kernel lists (sock_diag), each credited to its owning process (ProcTable),
// as the monitor's socket rows with TCP's payload byte counters.
//
// UDP rows carry the payload bytes of a UdpCounter when one is given.
//
// A socket that its process has closed but the kernel still finishes
// (FIN-WAIT, LAST-ACK) is listed without an owner; it stays with the process
// that held it when it was last seen (matched by the kernel's socket
// cookie), so the bytes of its last moments still count; once in
// TIME-WAIT (no counters, nothing moves) it is left out, so the connection
// closes. Sockets whose owner was never seen are left out.
//
// With a CloseWatch, the TCP sockets destroyed since the last sample are
// listed once more, in state "closed" with their final counters, credited
// by MatchClosed: so the bytes a connection moved after the last sample,
// and the whole of one that opened and closed between two samples, count
// for the app that owned it. Those nobody can be credited with are left out
// and counted (closeStats).
//
// With a SockIter, the sockets come from its BPF listing (its cost follows
// the number of sockets); a listing that fails falls back to sock_diag for
// that sample (listFailures counts them).
//
// Its tables and scratch (the cookies' owners, the rows' processes, the
// rows themselves) are kept across samples: once they have grown to the
// namespace's size, a sample allocates nothing, and a process that stays
// costs no copy of its identity.
//
// Thread safety: none; one thread (the backend's monitor task, or a
// benchmark) uses a sampler.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "core/records.h"
#include "linuxmon/closewatch.h"
#include "linuxmon/flatmap.h"
#include "linuxmon/procs.h"
#include "linuxmon/sockdiag.h"
#include "linuxmon/sockiter.h"
#include "linuxmon/udpcount.h"
#include "monitor/sock_row.h"

namespace rr::linuxmon {

class Sampler {
 public:
  // `procRoot` stands for /proc.
  explicit Sampler(std::string procRoot = "/proc");

  // UDP rows take their bytes from `udp` from now on (it must outlive the
  // sampler's use); without one they carry none.
  void setUdpCounter(UdpCounter* udp) { udp_ = udp; }
  // Destroyed TCP sockets come from `watch` from now on (it must outlive
  // the sampler's use); null stops that.
  void setCloseWatch(CloseWatch* watch) { watch_ = watch; }

  // The sockets come from `iter` from now on (it must outlive the
  // sampler's use), and so do the processes' socket descriptors where it
  // lists them; null goes back to sock_diag and the /proc folders.
  void setSockIter(SockIter* iter);
  // Samples whose BPF listing failed and that used sock_diag instead.
  uint64_t listFailures() const { return listFailures_; }

  // Opens the netlink socket; Sample calls it when needed.
  base::Error Open();
  // Replaces `rows` with this moment's sockets, grouped by process id.
  base::Error Sample(std::vector<monitor::SockRow>& rows);
  // The process behind a row of the latest sample into `out`; false when
  // the row's process is unknown.
  bool Lookup(int pid, core::Proc& out) const;

  // How the destroyed sockets of all samples so far were credited.
  struct CloseStats {
    uint64_t seen = 0, hook = 0, listener = 0, unknown = 0;
  };
  const CloseStats& closeStats() const { return closeStats_; }

  const ProcTable& procs() const { return procs_; }
  // The kernel's sockets of the latest sample, owned or not.
  const std::vector<DiagSock>& sockets() const { return socks_; }

 private:
  std::string root_;
  bool open_ = false;
  UdpCounter* udp_ = nullptr;
  CloseWatch* watch_ = nullptr;
  SockIter* iter_ = nullptr;
  uint64_t listFailures_ = 0;
  SockDiag diag_;
  ProcTable procs_;
  std::vector<DiagSock> socks_;
  std::vector<std::pair<uint16_t, core::AddrPort>> udpLive_;  // scratch: the UDP sockets listed
  std::vector<uint64_t> inodes_;
  FlatMap<int> cookieOwner_;  // cookie -> pid, from the latest sample
  FlatMap<int> nextCookies_;
  // pid -> process, for the latest sample's rows (and, while a sample is
  // built, those of the one before: an entry not marked with the sample's
  // number by its end is dropped). Kept across samples, so a process that
  // stays costs no copy.
  struct RowProc {
    core::Proc proc;
    uint64_t sample = 0;  // the sample that last had rows of this process
  };
  std::unordered_map<int, RowProc> rowProcs_;
  uint64_t sample_ = 0;
  std::vector<ClosedSock> closed_;                 // scratch: destroyed since the last sample
  std::vector<ListenerOwner> listeners_;           // TCP listeners of the latest sample
  std::vector<ListenerOwner> nextListeners_;
  CloseStats closeStats_;
  // Scratch for building the rows, kept across samples: one item per row
  // (a listed socket, or with kClosedBit a destroyed one) and the groups of
  // rows by process.
  static constexpr uint32_t kClosedBit = 1u << 31;
  struct Item {
    int pid;
    uint32_t source;      // index in socks_, or with kClosedBit in closed_
    uint32_t group;       // index in groups_
    const core::Proc* proc;
  };
  std::vector<Item> items_;
  struct Group {
    int pid;
    uint32_t next;  // where its next row goes
  };
  std::vector<Group> groups_;
  FlatMap<uint32_t> groupOf_;  // pid -> index in groups_
  std::vector<uint32_t> byPid_;  // indices of groups_ in order of pid
};

}  // namespace rr::linuxmon
