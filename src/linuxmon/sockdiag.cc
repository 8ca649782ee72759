#include "linuxmon/sockdiag.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>

#include "base/sys_error.h"

namespace rr::linuxmon {

namespace {

core::Addr addrOf(int family, const __be32* words) {
  std::array<uint8_t, 16> b{};
  if (family == AF_INET) {
    std::array<uint8_t, 4> v4{};
    std::memcpy(v4.data(), words, 4);
    return core::Addr::From4(v4);
  }
  std::memcpy(b.data(), words, 16);
  // A dual-stack socket talking IPv4 shows the mapped form: keep the IPv4
  // address, as the rest of the engine sees it.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped, 12) == 0) return core::Addr::From4({b[12], b[13], b[14], b[15]});
  return core::Addr::From16(b);
}

}  // namespace

std::string_view TcpStateName(uint8_t state) {
  switch (state) {
    case 1: return "established";
    case 2: return "syn-sent";
    case 3: return "syn-received";
    case 4: return "fin-wait-1";
    case 5: return "fin-wait-2";
    case 6: return "time-wait";
    case 7: return "closed";
    case 8: return "close-wait";
    case 9: return "last-ack";
    case 10: return "listen";
    case 11: return "closing";
    default: return "";
  }
}

base::Result<bool> ParseDiagMessages(const uint8_t* data, size_t len, core::Proto proto, std::vector<DiagSock>& out) {
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= len) {
    nlmsghdr h;
    std::memcpy(&h, data + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > len) {
      return base::Error::New("sock_diag: a truncated netlink message");
    }
    const uint8_t* body = data + off + NLMSG_HDRLEN;
    const size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      std::memcpy(&e, body, std::min(bodyLen, sizeof e));
      if (e.error == 0) return true;
      return base::Errorf("sock_diag: {}", std::strerror(-e.error));
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && bodyLen >= sizeof(inet_diag_msg)) {
      inet_diag_msg m;
      std::memcpy(&m, body, sizeof m);
      DiagSock s;
      s.proto = proto;
      s.local = core::AddrPort(addrOf(m.idiag_family, m.id.idiag_src), ntohs(m.id.idiag_sport));
      s.remote = core::AddrPort(addrOf(m.idiag_family, m.id.idiag_dst), ntohs(m.id.idiag_dport));
      s.state = m.idiag_state;
      s.uid = m.idiag_uid;
      s.inode = m.idiag_inode;
      s.ifindex = m.id.idiag_if;
      s.cookie = (static_cast<uint64_t>(m.id.idiag_cookie[1]) << 32) | m.id.idiag_cookie[0];
      size_t a = NLMSG_ALIGN(sizeof(inet_diag_msg));
      while (a + sizeof(rtattr) <= bodyLen) {
        rtattr ra;
        std::memcpy(&ra, body + a, sizeof ra);
        if (ra.rta_len < sizeof(rtattr) || a + ra.rta_len > bodyLen) break;
        const uint8_t* payload = body + a + RTA_LENGTH(0);
        const size_t plen = ra.rta_len - RTA_LENGTH(0);
        if (ra.rta_type == INET_DIAG_INFO &&
            plen >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) {
          uint64_t v = 0;
          std::memcpy(&v, payload + offsetof(tcp_info, tcpi_bytes_acked), sizeof v);
          s.bytesAcked = v;
          std::memcpy(&v, payload + offsetof(tcp_info, tcpi_bytes_received), sizeof v);
          s.bytesReceived = v;
          s.hasBytes = true;
        }
        a += RTA_ALIGN(ra.rta_len);
      }
      out.push_back(s);
    }
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return false;
}

base::Result<SockDiag> SockDiag::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::Errorf("sock_diag: cannot open a netlink socket: {}", std::strerror(errno));
  SockDiag d;
  d.fd_ = fd;
  d.buf_.resize(64 * 1024);
  return d;
}

SockDiag::SockDiag(SockDiag&& o) noexcept : fd_(std::exchange(o.fd_, -1)), seq_(o.seq_), buf_(std::move(o.buf_)) {}

SockDiag& SockDiag::operator=(SockDiag&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    seq_ = o.seq_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

SockDiag::~SockDiag() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error SockDiag::Dump(core::Proto proto, std::vector<DiagSock>& out) {
  if (base::Error err = dumpFamily(proto, AF_INET, out)) return err;
  return dumpFamily(proto, AF_INET6, out);
}

base::Error SockDiag::dumpFamily(core::Proto proto, int family, std::vector<DiagSock>& out) {
  if (fd_ < 0) return base::Error::New("sock_diag: not open");
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = ++seq_;
  req.r.sdiag_family = static_cast<uint8_t>(family);
  req.r.sdiag_protocol = proto == core::Proto::kUDP ? IPPROTO_UDP : IPPROTO_TCP;
  req.r.idiag_states = ~0U;
  if (proto == core::Proto::kTCP) req.r.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::Errorf("sock_diag: sending the dump request: {}", std::strerror(errno));
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("sock_diag: reading the dump: {}", std::strerror(errno));
    }
    if (n == 0) return base::Error::New("sock_diag: the dump ended early");
    base::Result<bool> done = ParseDiagMessages(buf_.data(), static_cast<size_t>(n), proto, out);
    if (!done.ok()) return done.error();
    if (*done) return {};
  }
}

}  // namespace rr::linuxmon
