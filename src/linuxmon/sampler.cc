#include "linuxmon/sampler.h"

#include <algorithm>

namespace rr::linuxmon {

namespace {
constexpr uint8_t kTimeWait = 6;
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
  socks_.clear();
  if (base::Error err = diag_.Dump(core::Proto::kTCP, socks_)) return err;
  if (base::Error err = diag_.Dump(core::Proto::kUDP, socks_)) return err;

  inodes_.clear();
  for (const DiagSock& s : socks_) {
    if (s.inode != 0) inodes_.push_back(s.inode);
  }
  procs_.Refresh(inodes_);

  rows.clear();
  nextCookies_.clear();
  std::unordered_map<int, core::Proc> procs;
  procs.reserve(rowProcs_.size() + 8);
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
      pid = it->second;
      if (!procs.contains(pid)) {
        if (const ProcEntry* e = procs_.Find(pid)) {
          procs.emplace(pid, e->proc);
        } else if (auto p = rowProcs_.find(pid); p != rowProcs_.end()) {
          procs.emplace(pid, p->second);  // the process has exited meanwhile
        } else {
          pid = 0;
        }
      }
    }
    if (pid == 0) continue;
    nextCookies_.emplace(s.cookie, pid);
    monitor::SockRow r;
    r.pid = pid;
    r.name = procs[pid].name;
    r.proto = s.proto;
    r.local = s.local;
    r.remote = s.remote;
    if (s.proto == core::Proto::kTCP) r.state = std::string(TcpStateName(s.state));
    if (s.hasBytes) {
      r.in = s.bytesReceived;
      r.out = s.bytesAcked;
    } else if (s.proto == core::Proto::kUDP && udp_) {
      const UdpBytes b = udp_->ForSocket(s.local, s.remote);
      r.in = b.in;
      r.out = b.out;
    }
    rows.push_back(std::move(r));
  }
  if (udp_) {
    udpLive_.clear();
    for (const DiagSock& s : socks_) {
      if (s.proto == core::Proto::kUDP) udpLive_.emplace_back(s.local.Port(), s.remote);
    }
    udp_->Retain(udpLive_);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const monitor::SockRow& a, const monitor::SockRow& b) { return a.pid < b.pid; });
  cookieOwner_.swap(nextCookies_);
  rowProcs_.swap(procs);
  return {};
}

bool Sampler::Lookup(int pid, core::Proc& out) const {
  auto it = rowProcs_.find(pid);
  if (it == rowProcs_.end()) return false;
  out = it->second;
  return true;
}

}  // namespace rr::linuxmon
