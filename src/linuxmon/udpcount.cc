/*
 * Counts UDP payload bytes by watching packets on a packet socket. Open attaches a kernel filter
 * and starts a reader thread, which decodes the captured headers and adds their sizes to two
 * tables, one by local port and one by local port and remote endpoint. ForSocket reads those
 * tables and Retain prunes them, all under mu_. The destructor wakes the reader and joins it
 * before closing the descriptors it uses.
 */
#include "linuxmon/udpcount.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"

namespace rr::linuxmon {

namespace {

// Enough for the longest headers decoded here: 60 bytes of IPv4 with options plus 8 of UDP make
// 68, and IPv6 needs 48. The payload size comes from the UDP header, so cutting the packet loses
// nothing.
constexpr uint32_t kSnap = 96;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// Expects `p` at the IP header. `outgoing` decides whether source or destination is the local end.
// On false the output arguments are left unchanged.
bool DecodeUdp(const uint8_t* p, size_t len, bool outgoing, core::AddrPort& local, core::AddrPort& remote,
               uint32_t& payload) {
  if (len < 1) return false;
  const uint8_t version = p[0] >> 4;
  core::Addr src, dst;
  const uint8_t* udp = nullptr;
  size_t left = 0;
  if (version == 4) {
    if (len < 20) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || len < ihl + 8 || p[9] != IPPROTO_UDP) return false;
    // The mask keeps the fragment offset and drops the flags. A first fragment passes, and its UDP
    // length covers the whole datagram, so a fragmented datagram is counted once and in full.
    if ((be16(p + 6) & 0x1fff) != 0) return false;  // a later fragment
    src = core::Addr::From4({p[12], p[13], p[14], p[15]});
    dst = core::Addr::From4({p[16], p[17], p[18], p[19]});
    udp = p + ihl;
    left = len - ihl;
  } else if (version == 6) {
    if (len < 48 || p[6] != IPPROTO_UDP) return false;
    std::array<uint8_t, 16> s{}, d{};
    std::memcpy(s.data(), p + 8, 16);
    std::memcpy(d.data(), p + 24, 16);
    src = core::Addr::From16(s);
    dst = core::Addr::From16(d);
    udp = p + 40;
    left = len - 40;
  } else {
    return false;
  }
  if (left < 8) return false;
  const uint16_t ulen = be16(udp + 4);
  // The length includes the 8-byte UDP header: 108 means 100 bytes of payload. A smaller value
  // than 8 would wrap around in the unsigned subtraction.
  if (ulen < 8) return false;
  payload = ulen - 8u;
  const core::AddrPort s(src, be16(udp)), d(dst, be16(udp + 2));
  local = outgoing ? s : d;
  remote = outgoing ? d : s;
  return true;
}

base::Result<std::unique_ptr<UdpCounter>> UdpCounter::Open() {
  // SOCK_DGRAM strips the link-layer header, so data starts at the IP header, as the filter's
  // offsets and DecodeUdp assume. ETH_P_ALL is needed to see outgoing packets as well.
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) return base::Errorf("packet socket: {}", std::strerror(errno));
  // UDP over IPv4 or IPv6 (no extension headers), at most kSnap bytes.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 3, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 3),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kSnap),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // Jump offsets count the instructions to skip. For IPv4 UDP, the test on byte 9 skips three and
  // lands on the return of kSnap; a mismatch skips four and returns 0, which drops the packet.
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Errorf("packet socket filter: {}", std::strerror(e));
  }
  const int buf = 8 << 20;
  // The forced form may exceed the system's limit but needs privilege; the plain one is capped by
  // it. Failing both only leaves a smaller buffer.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  // Packets queued before the filter was attached may be of any kind:
  // decoding checks every packet anyway.
  auto c = std::make_unique<UdpCounter>();
  // From here the object owns the socket, so the error return below closes it through the
  // destructor.
  c->fd_ = fd;
  c->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (c->stopFd_ < 0) return base::Errorf("eventfd: {}", std::strerror(errno));
  // Started last, once both descriptors are set. The raw pointer stays valid because the
  // destructor joins the thread.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });
  return c;
}

UdpCounter::~UdpCounter() {
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  // Joining before the closes keeps the reader from using a closed descriptor or one reused for
  // something else.
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void UdpCounter::readLoop() {
  constexpr int kBatch = 64;
  std::vector<std::array<uint8_t, kSnap>> bufs(kBatch);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_ll, kBatch> from{};
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    for (;;) {
      for (int i = 0; i < kBatch; i++) {
        iov[i] = {bufs[i].data(), kSnap};
        // Rebuilt for every batch, since the kernel overwrites fields such as msg_namelen.
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      const int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      // Nothing more is queued, or the read failed: go on to the statistics and back to poll.
      if (n <= 0) break;
      for (int i = 0; i < n; i++) {
        core::AddrPort local, remote;
        uint32_t payload = 0;
        const bool outgoing = from[i].sll_pkttype == PACKET_OUTGOING;
        if (DecodeUdp(bufs[i].data(), std::min<size_t>(msgs[i].msg_len, kSnap), outgoing, local, remote, payload)) {
          Add(local, remote, payload, outgoing);
        }
      }
    }
    tpacket_stats st{};
    socklen_t len = sizeof st;
    // Reading these statistics resets them in the kernel, so each value is new drops and is added
    // up.
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) dropped_ += st.tp_drops;
  }
}

void UdpCounter::Add(const core::AddrPort& local, const core::AddrPort& remote, uint32_t payload, bool outgoing) {
  base::MutexLock lk(mu_);
  // Both entries are created at zero on first use. A payload of 100 bytes sent from port 5000 adds
  // 100 to `out` of that port and of its pair with the remote.
  Count& port = byPort_[local.Port()];
  Count& peer = byPeer_[{local.Port(), remote}];
  (outgoing ? port.bytes.out : port.bytes.in) += payload;
  (outgoing ? peer.bytes.out : peer.bytes.in) += payload;
  port.touched = true;
  peer.touched = true;
}

UdpBytes UdpCounter::ForSocket(const core::AddrPort& local, const core::AddrPort& remote) const {
  base::MutexLock lk(mu_);
  // A remote port of 0 stands for an unconnected socket, which gets the whole port's totals;
  // sockets sharing a port therefore see the same numbers.
  if (remote.Port() == 0) {
    auto it = byPort_.find(local.Port());
    return it == byPort_.end() ? UdpBytes{} : it->second.bytes;
  }
  auto it = byPeer_.find({local.Port(), remote});
  return it == byPeer_.end() ? UdpBytes{} : it->second.bytes;
}

// An entry is erased only if it is absent from `live` and had no packet since the previous call.
// One whose socket has just closed after traffic thus survives this call, and goes at the next if
// it stays quiet.
void UdpCounter::Retain(const std::vector<std::pair<uint16_t, core::AddrPort>>& live) {
  std::unordered_set<uint16_t> ports;
  std::set<std::tuple<uint16_t, core::AddrPort>> peers;
  for (const auto& [port, remote] : live) {
    ports.insert(port);
    if (remote.Port() != 0) peers.insert({port, remote});
  }
  // Taken only after the sets are built, so the reader thread waits less in Add.
  base::MutexLock lk(mu_);
  for (auto it = byPort_.begin(); it != byPort_.end();) {
    if (!it->second.touched && !ports.contains(it->first)) {
      it = byPort_.erase(it);
    } else {
      it->second.touched = false;
      ++it;
    }
  }
  for (auto it = byPeer_.begin(); it != byPeer_.end();) {
    // An unconnected socket in `live` does not hold its peers' entries; only recent packets do.
    if (!it->second.touched && !peers.contains(it->first)) {
      it = byPeer_.erase(it);
    } else {
      it->second.touched = false;
      ++it;
    }
  }
}

uint64_t UdpCounter::dropped() const { return dropped_.load(); }

}  // namespace rr::linuxmon
