// The kernel's socket listing over the socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG): every TCP and UDP socket of the caller's network
// namespace with its owner's socket inode, and for TCP the payload byte
// counters of tcp_info (bytes acknowledged by the peer, bytes received).
//
//   auto d = SockDiag::Open();
//   std::vector<DiagSock> socks;
//   d->Dump(core::Proto::kTCP, socks);   // AF_INET then AF_INET6, appended
//
// Thread safety: a SockDiag is used by one thread at a time (it owns one
// base::Netlink). DiagSock is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netlink.h"
#include "core/netaddr.h"
#include "core/records.h"

namespace rr::linuxmon {

// One socket as the kernel lists it.
struct DiagSock {
  core::Proto proto = core::Proto::kTCP;
  core::AddrPort local;
  core::AddrPort remote;  // the unspecified address, port 0, without a peer
  uint8_t state = 0;      // the kernel's TCP state number (UDP: 7 unconnected, 1 connected)
  uint32_t uid = 0;
  uint64_t inode = 0;     // 0 for a socket no descriptor holds any more (time-wait, orphaned)
  uint64_t cookie = 0;    // the kernel's socket cookie, unique while the system runs
  uint32_t ifindex = 0;   // bound device, 0 when none
  bool hasBytes = false;  // the byte counters below were reported
  uint64_t bytesAcked = 0;     // sent payload the peer acknowledged
  uint64_t bytesReceived = 0;  // received payload

  friend bool operator==(const DiagSock&, const DiagSock&) = default;
};

// An address as the kernel writes it (network order; 4 bytes for AF_INET,
// 16 for AF_INET6). An IPv4-mapped IPv6 address, as a dual-stack socket
// talking IPv4 shows, is given as the IPv4 address the rest of the engine
// sees.
core::Addr DiagAddr(int family, const void* bytes);

// The state as the monitor writes it ("established", "syn-sent", "listen",
// ...); UDP sockets have no state words and give "".
std::string_view TcpStateName(uint8_t state);

// How many sockets of each kind are in use in the caller's network
// namespace, from `procRoot`/thread-self/net/sockstat{,6}; -1 where it
// cannot be read. Reading them costs far less than the kernel's walk of its
// whole connection table for a family that has no socket.
struct SockCounts {
  int tcp4 = -1, tcp6 = -1, udp4 = -1, udp6 = -1;
};
SockCounts ReadSockCounts(const std::string& procRoot);
// The counts in the text of sockstat or sockstat6, into `c`.
void ParseSockstat(std::string_view text, SockCounts& c);

// Reads one netlink reply buffer of a SOCK_DIAG_BY_FAMILY dump into `out`
// (appended). Returns true when the buffer held the end of the dump.
// Separate from the socket so the decoding can be tested on crafted bytes.
base::Result<bool> ParseDiagMessages(const uint8_t* data, size_t len, core::Proto proto, std::vector<DiagSock>& out);

class SockDiag {
 public:
  static base::Result<SockDiag> Open();
  SockDiag() = default;

  // Appends every socket of `proto` (IPv4, then IPv6; a family that is
  // false is skipped) in any state but TCP's TIME-WAIT and SYN-RECEIVED
  // (connections not yet accepted), which no process holds.
  base::Error Dump(core::Proto proto, std::vector<DiagSock>& out, bool v4 = true, bool v6 = true);

 private:
  base::Error dumpFamily(core::Proto proto, int family, std::vector<DiagSock>& out);

  base::Netlink nl_;
};

}  // namespace rr::linuxmon
