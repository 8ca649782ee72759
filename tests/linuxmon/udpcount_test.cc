// Decoding the headers the packet socket keeps, and the counts per socket.
#include "linuxmon/udpcount.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::linuxmon {
namespace {

std::vector<uint8_t> v4(uint8_t proto, uint16_t frag, uint16_t sport, uint16_t dport, uint16_t ulen) {
  std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 0, static_cast<uint8_t>(frag >> 8), static_cast<uint8_t>(frag),
                            64, proto, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  for (uint16_t v : {sport, dport, ulen, uint16_t{0}}) {
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
  }
  return p;
}

std::vector<uint8_t> v6(uint16_t sport, uint16_t dport, uint16_t ulen) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x60;
  p[6] = 17;
  p[8] = 0xfd;
  p[23] = 1;  // fd00::1
  p[24] = 0xfd;
  p[39] = 2;  // fd00::2
  for (uint16_t v : {sport, dport, ulen, uint16_t{0}}) {
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
  }
  return p;
}

TEST(UdpCountTest, DecodesHeadersOnly) {
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
    bool outgoing;
    bool ok;
    std::string local, remote;
    uint32_t payload;
  };
  const Case cases[] = {
      {"IPv4 out", v4(17, 0, 5000, 53, 1008), true, true, "10.0.0.1:5000", "10.0.0.2:53", 1000},
      {"IPv4 in", v4(17, 0, 53, 5000, 108), false, true, "10.0.0.2:5000", "10.0.0.1:53", 100},
      {"first fragment", v4(17, 0x2000, 1, 2, 3008), true, true, "10.0.0.1:1", "10.0.0.2:2", 3000},
      {"later fragment", v4(17, 0x00b9, 1, 2, 3008), true, false, "", "", 0},
      {"TCP", v4(6, 0, 1, 2, 100), true, false, "", "", 0},
      {"UDP length below its header", v4(17, 0, 1, 2, 7), true, false, "", "", 0},
      {"IPv6 in", v6(443, 6000, 1208), false, true, "[fd00::2]:6000", "[fd00::1]:443", 1200},
  };
  for (const Case& c : cases) {
    core::AddrPort local, remote;
    uint32_t payload = 0;
    EXPECT_EQ(DecodeUdp(c.packet.data(), c.packet.size(), c.outgoing, local, remote, payload), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(local.String(), c.local) << c.name;
    EXPECT_EQ(remote.String(), c.remote) << c.name;
    EXPECT_EQ(payload, c.payload) << c.name;
  }
  // Truncated packets.
  std::vector<uint8_t> p = v4(17, 0, 1, 2, 100);
  core::AddrPort l, r;
  uint32_t n = 0;
  for (size_t len : {size_t{0}, size_t{10}, size_t{24}}) EXPECT_FALSE(DecodeUdp(p.data(), len, true, l, r, n)) << len;
}

TEST(UdpCountTest, SocketsWithAndWithoutAPeer) {
  UdpCounter c;
  const core::AddrPort me(core::Addr::From4Uint(0x0a000001), 5000);
  const core::AddrPort dns(core::Addr::From4Uint(0x0a000002), 53), other(core::Addr::From4Uint(0x0a000003), 53);
  c.Add(me, dns, 100, true);
  c.Add(me, dns, 300, false);
  c.Add(me, other, 50, true);
  const core::AddrPort any(core::Addr::From4Uint(0), 5000), none(core::Addr::From4Uint(0), 0);
  UdpBytes unconnected = c.ForSocket(any, none);
  EXPECT_EQ(unconnected.out, 150u);
  EXPECT_EQ(unconnected.in, 300u);
  UdpBytes connected = c.ForSocket(me, dns);
  EXPECT_EQ(connected.out, 100u);
  EXPECT_EQ(connected.in, 300u);
  UdpBytes unknown = c.ForSocket(core::AddrPort(core::Addr::From4Uint(0), 6000), none);
  EXPECT_EQ(unknown.in + unknown.out, 0u);
}

// The tables keep the endpoints of the sockets the kernel lists and those
// that moved a datagram since the last sample, and forget the rest.
TEST(UdpCountTest, RetainForgetsEndpointsNoSocketUses) {
  UdpCounter c;
  const core::AddrPort me(core::Addr::From4Uint(0x0a000001), 5000), gone(core::Addr::From4Uint(0x0a000001), 6000);
  const core::AddrPort peer(core::Addr::From4Uint(0x0a000002), 53), none(core::Addr::From4Uint(0), 0);
  c.Add(me, peer, 100, true);
  c.Add(gone, peer, 70, true);
  // Both moved a datagram since the last call: kept, though only one is listed.
  c.Retain({{5000, peer}});
  EXPECT_EQ(c.ForSocket(gone, peer).out, 70u);
  // Quiet since: the listed socket keeps its counts, the other is forgotten.
  c.Retain({{5000, peer}});
  EXPECT_EQ(c.ForSocket(me, peer).out, 100u);
  EXPECT_EQ(c.ForSocket(me, none).out, 100u);
  EXPECT_EQ(c.ForSocket(gone, peer).out, 0u);
  EXPECT_EQ(c.ForSocket(gone, none).out, 0u);
  // A socket without a peer keeps its port's count, not the peers'.
  c.Retain({{5000, none}});
  EXPECT_EQ(c.ForSocket(me, none).out, 100u);
  EXPECT_EQ(c.ForSocket(me, peer).out, 0u);
}

}  // namespace
}  // namespace rr::linuxmon
