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

void Sampler::setSockIter(SockIter* iter) {
  iter_ = iter;
  if (iter && iter->HasSocketFds()) {
    procs_.setSocketFdSource([iter](std::vector<SocketFd>& out) { return !iter->ListSocketFds(out); });
  } else {
    procs_.setSocketFdSource({});
  }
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

  ++sample_;
  nextCookies_.Clear();
  nextListeners_.clear();
  items_.clear();
  // Marks `pid` as a process of this sample's rows; the first process given
  // for it in a sample stands. The entry stays put until it is dropped.
  auto take = [&](int pid, const core::Proc& p) -> const core::Proc* {
    auto [it, added] = rowProcs_.try_emplace(pid);
    RowProc& rp = it->second;
    if (rp.sample != sample_) {
      if (added || rp.proc != p) rp.proc = p;
      rp.sample = sample_;
    }
    return &rp.proc;
  };
  // The process of a pid known from the latest samples; null when it is
  // known nowhere.
  auto known = [&](int pid) -> const core::Proc* {
    auto it = rowProcs_.find(pid);
    if (it != rowProcs_.end() && it->second.sample == sample_) return &it->second.proc;
    if (const ProcEntry* e = procs_.Find(pid)) return take(pid, e->proc);
    if (it != rowProcs_.end()) {
      it->second.sample = sample_;  // the process has exited meanwhile
      return &it->second.proc;
    }
    return nullptr;
  };
  // The owned sockets' processes come in runs (a process's sockets sit
  // together in the kernel's lists more often than not).
  const ProcEntry* lastOwner = nullptr;
  const core::Proc* lastProc = nullptr;
  for (uint32_t i = 0; i < socks_.size(); ++i) {
    const DiagSock& s = socks_[i];
    int pid = 0;
    const core::Proc* proc = nullptr;
    if (s.inode != 0) {
      if (const ProcEntry* e = procs_.Owner(s.inode)) {
        pid = e->proc.pid;
        if (e != lastOwner) {
          lastOwner = e;
          lastProc = take(pid, e->proc);
        }
        proc = lastProc;
      }
    } else if (s.proto == core::Proto::kTCP && s.state == kTimeWait) {
      // Done: nothing more moves, and the kernel keeps it a minute.
    } else if (const int* owner = cookieOwner_.Get(s.cookie)) {
      // Closed by its process, still finishing in the kernel.
      proc = known(*owner);
      pid = proc ? *owner : 0;
    }
    if (pid == 0) continue;
    nextCookies_.TryPut(s.cookie, pid);
    if (s.proto == core::Proto::kTCP && s.state == kListen) nextListeners_.push_back({s.local, pid});
    items_.push_back({pid, i, 0, proc});
  }
  // The sockets destroyed since the last sample, once more with their final
  // counters. A listener of this sample or the last one may have accepted.
  if (!closed_.empty()) {
    listeners_.insert(listeners_.end(), nextListeners_.begin(), nextListeners_.end());
    for (uint32_t i = 0; i < closed_.size(); ++i) {
      const ClosedSock& c = closed_[i];
      const ClosedMatch m = MatchClosed(c, cookieOwner_, listeners_);
      const core::Proc* proc = nullptr;
      switch (m.how) {
        case CloseOwner::kSeen:
        case CloseOwner::kListener:
          proc = known(m.pid);
          break;
        case CloseOwner::kHook:
          proc = take(m.pid, c.creator);
          break;
        case CloseOwner::kUnknown:
          break;
      }
      if (!proc) {
        ++closeStats_.unknown;
        continue;
      }
      ++(m.how == CloseOwner::kSeen ? closeStats_.seen
                                    : m.how == CloseOwner::kHook ? closeStats_.hook : closeStats_.listener);
      items_.push_back({m.pid, i | kClosedBit, 0, proc});
    }
  }
  if (udp_) {
    udpLive_.clear();
    for (const DiagSock& s : socks_) {
      if (s.proto == core::Proto::kUDP) udpLive_.emplace_back(s.local.Port(), s.remote);
    }
    udp_->Retain(udpLive_);
  }
  // Grouped by process in order of pid, in listing order within each: each
  // row is written once, in its place, over the caller's rows of the last
  // sample (their strings keep their room).
  groups_.clear();
  groupOf_.Clear();
  for (Item& it : items_) {
    auto [g, added] = groupOf_.TryPut(static_cast<uint64_t>(it.pid), static_cast<uint32_t>(groups_.size()));
    if (added) groups_.push_back({it.pid, 0});
    it.group = *g;
    ++groups_[*g].next;  // counts the group's rows for now
  }
  byPid_.resize(groups_.size());
  for (uint32_t g = 0; g < groups_.size(); ++g) byPid_[g] = g;
  std::sort(byPid_.begin(), byPid_.end(), [this](uint32_t a, uint32_t b) { return groups_[a].pid < groups_[b].pid; });
  uint32_t at = 0;
  for (uint32_t g : byPid_) {
    const uint32_t n = groups_[g].next;
    groups_[g].next = at;
    at += n;
  }
  rows.resize(items_.size());
  for (const Item& it : items_) {
    monitor::SockRow& r = rows[groups_[it.group].next++];
    const bool closed = (it.source & kClosedBit) != 0;
    const DiagSock& s = closed ? closed_[it.source & ~kClosedBit].sock : socks_[it.source];
    r.pid = it.pid;
    r.name = it.proc->name;
    r.proto = s.proto;
    r.local = s.local;
    r.remote = s.remote;
    r.iface.clear();
    if (closed) {
      r.state = "closed";
    } else if (s.proto == core::Proto::kTCP) {
      r.state = TcpStateName(s.state);
    } else {
      r.state.clear();
    }
    r.in = 0;
    r.out = 0;
    if (s.hasBytes) {
      r.in = s.bytesReceived;
      r.out = s.bytesAcked;
    } else if (s.proto == core::Proto::kUDP && udp_) {
      const UdpBytes b = udp_->ForSocket(s.local, s.remote);
      r.in = b.in;
      r.out = b.out;
    }
  }
  // The processes of no row of this sample are dropped.
  for (auto it = rowProcs_.begin(); it != rowProcs_.end();) {
    if (it->second.sample != sample_) {
      it = rowProcs_.erase(it);
    } else {
      ++it;
    }
  }
  std::swap(cookieOwner_, nextCookies_);
  listeners_.swap(nextListeners_);
  return {};
}

bool Sampler::Lookup(int pid, core::Proc& out) const {
  auto it = rowProcs_.find(pid);
  if (it == rowProcs_.end()) return false;
  out = it->second.proc;
  return true;
}

}  // namespace rr::linuxmon
