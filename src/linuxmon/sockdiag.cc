/*
 * Asks the kernel for its TCP and UDP sockets over netlink and turns the binary replies into
 * DiagSock values. Dump sends one request per address family, and decodeDiagMessage appends one
 * entry per reply; ParseDiagMessages feeds the same decoder from a plain buffer. ReadSockCounts
 * and ParseSockstat are a cheap text-based check beside this: the sampler uses their counts to
 * decide which families to dump.
 */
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
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "base/netlink.h"

namespace rr::linuxmon {

namespace {

// The kernel's TCP states (as TcpStateName); 12 is a connection request
// not yet a socket of its own.
constexpr int kSynRecv = 3, kTimeWait = 6, kNewSynRecv = 12;

}  // namespace

// Any family but AF_INET is read as 16 bytes, so `words` must hold that many.
core::Addr DiagAddr(int family, const void* words) {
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

namespace {

// Appends one socket from a message body. A body too short for the fixed part adds nothing; a
// damaged attribute only ends the walk, and the entry stays with what was read so far.
void decodeDiagMessage(const uint8_t* body, size_t bodyLen, core::Proto proto, std::vector<DiagSock>& out) {
  if (bodyLen < sizeof(inet_diag_msg)) return;
  inet_diag_msg m;
  std::memcpy(&m, body, sizeof m);
  DiagSock& s = out.emplace_back();
  s.proto = proto;
  s.local = core::AddrPort(DiagAddr(m.idiag_family, m.id.idiag_src), ntohs(m.id.idiag_sport));
  s.remote = core::AddrPort(DiagAddr(m.idiag_family, m.id.idiag_dst), ntohs(m.id.idiag_dport));
  s.state = m.idiag_state;
  s.uid = m.idiag_uid;
  s.inode = m.idiag_inode;
  s.ifindex = m.id.idiag_if;
  // The kernel gives the cookie as two 32-bit halves, low half first: {5, 1} becomes 0x100000005.
  // The order matters because owners are looked up by this value.
  s.cookie = (static_cast<uint64_t>(m.id.idiag_cookie[1]) << 32) | m.id.idiag_cookie[0];
  size_t a = NLMSG_ALIGN(sizeof(inet_diag_msg));
  while (a + sizeof(rtattr) <= bodyLen) {
    rtattr ra;
    std::memcpy(&ra, body + a, sizeof ra);
    // A length below the header's own size could keep the loop from advancing, and one past the
    // body would read outside it.
    if (ra.rta_len < sizeof(rtattr) || a + ra.rta_len > bodyLen) break;
    const uint8_t* payload = body + a + RTA_LENGTH(0);
    const size_t plen = ra.rta_len - RTA_LENGTH(0);
    // tcp_info grows with kernel releases, so the length is checked before its fields are read.
    // bytes_received lies behind bytes_acked, so room for it covers both. With a shorter struct
    // hasBytes stays false, which tells "not reported" from a true zero.
    if (ra.rta_type == INET_DIAG_INFO && plen >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t)) {
      uint64_t v = 0;
      std::memcpy(&v, payload + offsetof(tcp_info, tcpi_bytes_acked), sizeof v);
      s.bytesAcked = v;
      std::memcpy(&v, payload + offsetof(tcp_info, tcpi_bytes_received), sizeof v);
      s.bytesReceived = v;
      s.hasBytes = true;
    }
    // Attributes start on 4-byte boundaries: one of length 10 is followed by the next at 12.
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
                                       // Messages of another type are passed over without an
                                       // error.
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

// Only the counts named in the text are written, so the two files can fill one SockCounts in turn.
void ParseSockstat(std::string_view text, SockCounts& c) {
  // "TCP: inuse 4 orphan 0 tw 0 alloc 6 mem 1", "UDP6: inuse 2", ...
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    int* slot = nullptr;
    std::string_view rest;
    for (auto [name, field] : {std::pair{std::string_view("TCP: inuse "), &c.tcp4},
                               std::pair{std::string_view("TCP6: inuse "), &c.tcp6},
                               std::pair{std::string_view("UDP: inuse "), &c.udp4},
                               std::pair{std::string_view("UDP6: inuse "), &c.udp6}}) {
      // The colon and "inuse" are part of the match, so "TCP6: inuse 2" is not taken for TCP.
      if (line.substr(0, name.size()) == name) {
        slot = field;
        rest = line.substr(name.size());
      }
    }
    if (!slot) continue;
    int v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // Parsing stops at the first non-digit: "4 orphan 0" gives 4. A value that does not parse
    // leaves the field as it was, at -1 for a fresh SockCounts, and the sampler then dumps that
    // family.
    if (ec == std::errc() && v >= 0) *slot = v;
  }
}

SockCounts ReadSockCounts(const std::string& procRoot) {
  SockCounts c;
  char buf[1024];
  // thread-self rather than self, because a thread can be in another network namespace than the
  // rest of its process.
  for (const char* name : {"/thread-self/net/sockstat", "/thread-self/net/sockstat6"}) {
    const int fd = ::open((procRoot + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) ParseSockstat(std::string_view(buf, static_cast<size_t>(n)), c);
  }
  return c;
}

// An error in the IPv4 dump returns before IPv6 is asked; sockets appended up to then stay in
// `out`.
base::Error SockDiag::Dump(core::Proto proto, std::vector<DiagSock>& out, bool v4, bool v6) {
  if (v4) {
    if (base::Error err = dumpFamily(proto, AF_INET, out)) return err;
  }
  if (v6) return dumpFamily(proto, AF_INET6, out);
  return {};
}

base::Error SockDiag::dumpFamily(core::Proto proto, int family, std::vector<DiagSock>& out) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<uint8_t>(family);
  r.sdiag_protocol = proto == core::Proto::kUDP ? IPPROTO_UDP : IPPROTO_TCP;
  // One bit per state number; UDP keeps them all set.
  r.idiag_states = ~0U;
  if (proto == core::Proto::kTCP) {
    // TIME-WAIT and SYN-RECEIVED sockets have no owner and move no payload.
    r.idiag_states &= ~((1U << kTimeWait) | (1U << kSynRecv) | (1U << kNewSynRecv));
    // Extensions are numbered from 1 but requested by bit from 0, hence the minus one. Without
    // this bit the replies carry no tcp_info and so no byte counters.
    r.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  }
  return nl_.Ask(SOCK_DIAG_BY_FAMILY, NLM_F_DUMP, &r, sizeof r,
                 [&](const nlmsghdr& h, const uint8_t* body, size_t n) -> base::Error {
                   if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) decodeDiagMessage(body, n, proto, out);
                   return {};
                 });
}

}  // namespace rr::linuxmon
