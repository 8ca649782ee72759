#include "linuxmon/sampler.h"

#include <algorithm>

namespace rr::linuxmon {

namespace {
constexpr uint8_t kTimeWait = 6;
constexpr uint8_t kListen = 10;
}  // namespace

Sampler::Sampler(std::string procRoot) : root_(procRoot), procs_(std::move(procRoot)) {}

base::Error Sampler::Open() {
  if (open_) return {};
  base::Result<SockDiag> d = SockDiag::Open();
  if (!d.ok()) return d.error();
  diag_ = std::move(*d);
  open_ = true;
  return {};
}

base::Error Sampler::Sample(std::vector<monitor::SockRow>& rows) {
  if (base::Error err = Open()) return err;
  // Taken before the dump: a socket reported destroyed is not in it.
  closed_.clear();
  if (watch_) watch_->Take(closed_);
  socks_.clear();
  bool listed = false;
  if (iter_) {
    listed = !iter_->List(socks_);
    if (!listed) {
      ++listFailures_;
      socks_.clear();
    }
  }
  if (!listed) {
    // A family with no socket in use is not dumped: its dump would still
    // walk the kernel's whole connection table (-1, unknown, dumps).
    const SockCounts n = ReadSockCounts(root_);
    if (base::Error err = diag_.Dump(core::Proto::kTCP, socks_, n.tcp4 != 0, n.tcp6 != 0)) return err;
    if (base::Error err = diag_.Dump(core::Proto::kUDP, socks_, n.udp4 != 0, n.udp6 != 0)) return err;
  }

  inodes_.clear();
  for (const DiagSock& s : socks_) {
    if (s.inode != 0) inodes_.push_back(s.inode);
  }
  procs_.Refresh(inodes_);

  rows.clear();
  nextCookies_.clear();
  nextListeners_.clear();
  std::unordered_map<int, core::Proc>& procs = nextProcs_;
  procs.clear();
  // The process of a pid known from the latest samples, into `procs`; false
  // when it is known nowhere.
  auto known = [&](int pid) {
    if (procs.contains(pid)) return true;
    if (const ProcEntry* e = procs_.Find(pid)) {
      procs.emplace(pid, e->proc);
    } else if (auto p = rowProcs_.find(pid); p != rowProcs_.end()) {
      procs.emplace(pid, p->second);  // the process has exited meanwhile
    } else {
      return false;
    }
    return true;
  };
  auto addRow = [&](const DiagSock& s, int pid, std::string_view state) {
    monitor::SockRow r;
    r.pid = pid;
    r.name = procs[pid].name;
    r.proto = s.proto;
    r.local = s.local;
    r.remote = s.remote;
    r.state = std::string(state);
    if (s.hasBytes) {
      r.in = s.bytesReceived;
      r.out = s.bytesAcked;
    } else if (s.proto == core::Proto::kUDP && udp_) {
      const UdpBytes b = udp_->ForSocket(s.local, s.remote);
      r.in = b.in;
      r.out = b.out;
    }
    rows.push_back(std::move(r));
  };
  for (const DiagSock& s : socks_) {
    int pid = 0;
    if (s.inode != 0) {
      if (const ProcEntry* e = procs_.Owner(s.inode)) {
        pid = e->proc.pid;
        if (!procs.contains(pid)) procs.emplace(pid, e->proc);
      }
    } else if (s.proto == core::Proto::kTCP && s.state == kTimeWait) {
      // Done: nothing more moves, and the kernel keeps it a minute.
    } else if (auto it = cookieOwner_.find(s.cookie); it != cookieOwner_.end()) {
      // Closed by its process, still finishing in the kernel.
      pid = known(it->second) ? it->second : 0;
    }
    if (pid == 0) continue;
    nextCookies_.emplace(s.cookie, pid);
    if (s.proto == core::Proto::kTCP && s.state == kListen) nextListeners_.push_back({s.local, pid});
    addRow(s, pid, s.proto == core::Proto::kTCP ? TcpStateName(s.state) : std::string_view());
  }
  // The sockets destroyed since the last sample, once more with their final
  // counters. A listener of this sample or the last one may have accepted.
  if (!closed_.empty()) {
    listeners_.insert(listeners_.end(), nextListeners_.begin(), nextListeners_.end());
    for (const ClosedSock& c : closed_) {
      const ClosedMatch m = MatchClosed(c, cookieOwner_, listeners_);
      bool ok = false;
      switch (m.how) {
        case CloseOwner::kSeen:
        case CloseOwner::kListener:
          ok = known(m.pid);
          break;
        case CloseOwner::kHook:
          ok = procs.contains(m.pid) || procs.emplace(m.pid, c.creator).second;
          break;
        case CloseOwner::kUnknown:
          break;
      }
      if (!ok) {
        ++closeStats_.unknown;
        continue;
      }
      ++(m.how == CloseOwner::kSeen ? closeStats_.seen
                                    : m.how == CloseOwner::kHook ? closeStats_.hook : closeStats_.listener);
      addRow(c.sock, m.pid, "closed");
    }
  }
  if (udp_) {
    udpLive_.clear();
    for (const DiagSock& s : socks_) {
      if (s.proto == core::Proto::kUDP) udpLive_.emplace_back(s.local.Port(), s.remote);
    }
    udp_->Retain(udpLive_);
  }
  // Grouped by process, in listing order within each: the rows stay where
  // they are unless out of order, and then move once.
  if (!std::is_sorted(rows.begin(), rows.end(),
                      [](const monitor::SockRow& a, const monitor::SockRow& b) { return a.pid < b.pid; })) {
    order_.clear();
    for (uint32_t i = 0; i < rows.size(); ++i) order_.emplace_back(rows[i].pid, i);
    std::sort(order_.begin(), order_.end());
    sorted_.clear();
    for (const auto& [pid, i] : order_) sorted_.push_back(std::move(rows[i]));
    rows.swap(sorted_);
  }
  cookieOwner_.swap(nextCookies_);
  listeners_.swap(nextListeners_);
  rowProcs_.swap(nextProcs_);
  return {};
}

bool Sampler::Lookup(int pid, core::Proc& out) const {
  auto it = rowProcs_.find(pid);
  if (it == rowProcs_.end()) return false;
  out = it->second;
  return true;
}

}  // namespace rr::linuxmon
