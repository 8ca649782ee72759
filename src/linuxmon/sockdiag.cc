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

#include "base/netlink.h"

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

void decodeDiagMessage(const uint8_t* body, size_t bodyLen, core::Proto proto, std::vector<DiagSock>& out) {
  if (bodyLen < sizeof(inet_diag_msg)) return;
  inet_diag_msg m;
  std::memcpy(&m, body, sizeof m);
  DiagSock& s = out.emplace_back();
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
    if (ra.rta_type == INET_DIAG_INFO && plen >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) {
      uint64_t v = 0;
      std::memcpy(&v, payload + offsetof(tcp_info, tcpi_bytes_acked), sizeof v);
      s.bytesAcked = v;
      std::memcpy(&v, payload + offsetof(tcp_info, tcpi_bytes_received), sizeof v);
      s.bytesReceived = v;
      s.hasBytes = true;
    }
    a += RTA_ALIGN(ra.rta_len);
  }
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
  return base::ForEachNetlinkMessage(data, len, 0, "sock_diag",
                                     [&](const nlmsghdr& h, const uint8_t* body, size_t n) -> base::Error {
                                       if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) decodeDiagMessage(body, n, proto, out);
                                       return {};
                                     });
}

base::Result<SockDiag> SockDiag::Open() {
  base::Result<base::Netlink> nl = base::Netlink::Open(NETLINK_SOCK_DIAG, "sock_diag");
  if (!nl.ok()) return nl.error();
  SockDiag d;
  d.nl_ = std::move(*nl);
  return d;
}

base::Error SockDiag::Dump(core::Proto proto, std::vector<DiagSock>& out) {
  if (base::Error err = dumpFamily(proto, AF_INET, out)) return err;
  return dumpFamily(proto, AF_INET6, out);
}

base::Error SockDiag::dumpFamily(core::Proto proto, int family, std::vector<DiagSock>& out) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<uint8_t>(family);
  r.sdiag_protocol = proto == core::Proto::kUDP ? IPPROTO_UDP : IPPROTO_TCP;
  r.idiag_states = ~0U;
  if (proto == core::Proto::kTCP) r.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  return nl_.Ask(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, &r, sizeof r,
                 [&](const nlmsghdr& h, const uint8_t* body, size_t n) -> base::Error {
                   if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) decodeDiagMessage(body, n, proto, out);
                   return {};
                 });
}

}  // namespace rr::linuxmon
