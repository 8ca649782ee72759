// The parsers of the network tools' outputs and the tunnel rules.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "sysnet/captures.h"
#include "sysnet/netid.h"

namespace rr::sysnet {
namespace {

namespace cap = captures;

// Feeds fixed text to the parsers of routing, port and Wi-Fi tool output, and fixed names to the
// functions that sort interfaces and ports into kinds. No command runs, so results do not depend
// on the machine. Foreign or damaged text must give empty fields, lists or maps, and such input
// stands beside the good samples. The route tests chain two steps: parseNetstatRoutes turns text
// into rows, and macRoutesVPN judges those rows.
TEST(InterfaceNamesTest, VPNAndTunnelPrefixes) {
  struct Case {
    std::string name;
    bool vpn, tunnel;
  };
  // Tunnel is the wider class: each VPN name here is also a tunnel, while names such as tap0,
  // tailscale0 and wt0 are tunnels only. Case and surrounding spaces do not matter, so " UTUN0 "
  // counts as utun.
  const std::vector<Case> cases = {
      {"utun3", true, true},       {" UTUN0 ", true, true},     {"wg0", true, true},
      {"ppp0", true, true},        {"ipsec0", true, true},      {"gpd0", true, true},
      {"cscotun0", true, true},    {"nordlynx", true, true},    {"ProtonVPN", true, true},
      {"mullvad-x", true, true},   {"tun0", true, true},        {"vti1", true, true},
      {"tap0", false, true},       {"tailscale0", false, true}, {"zt3jn", false, true},
      {"wt0", false, true},        {"ZTUN9", false, true},      {"en0", false, false},
      {"bridge0", false, false},   {"lo0", false, false},       {"", false, false},
      {"awdl0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isVPNInterfaceName(c.name), c.vpn) << c.name;
    EXPECT_EQ(isTunnelRoute(c.name), c.tunnel) << c.name;
  }
}

TEST(RouteGetTest, GatewayAndInterface) {
  struct Case {
    std::string out, gateway, iface;
  };
  // The scoped address fe80::1%en0 is not reported as a gateway, though its interface is, while
  // 2001:db8::1 is kept. When the interface line repeats, the last one wins, here en1. A key with
  // stray bytes around it does not match.
  const std::vector<Case> cases = {
      {cap::kRouteGetEn0, "192.168.1.1", "en0"},
      {cap::kRouteGetUtun4, "", "utun4"},
      {"gateway: fe80::1%en0\ninterface: en0\n", "", "en0"},
      {"gateway: 2001:db8::1\ninterface: en0\ninterface: en1\n", "2001:db8::1", "en1"},
      {"route: writing to routing socket: not in table\n", "", ""},
      {"\x01\x02gateway\xff: 1.2.3.4\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    RouteGet r = parseRouteGet(c.out);
    EXPECT_EQ(r.gateway, c.gateway) << c.out;
    EXPECT_EQ(r.interface, c.iface) << c.out;
  }
}

TEST(NetstatTest, RowsFollowTheLatestHeader) {
  auto rows = parseNetstatRoutes(cap::kNetstatPlain);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], (RouteEntry{"default", "192.168.1.1", "UGScg", "en0"}));
  EXPECT_EQ(rows[6], (RouteEntry{"192.168.1.1", "a4:91:b1:12:34:56", "UHLWIir", "en0"}));

  // Older systems print Refs and Use before Netif; a second section may
  // redefine the columns; lines before any header and short lines yield
  // nothing; a header without the four columns stops rows until the next.
  const char* mixed =
      "default 1.1.1.1 UG en9\n"
      "Destination  Gateway      Flags  Refs  Use   Netif Expire\n"
      "default      10.0.0.1     UGSc   12    340   en1\n"
      "10/8         link#4       UCS    0     0\n"
      "Destination  Netif  Gateway  Flags\n"
      "default      utun2  10.8.0.1 UGS\n"
      "Destination  Gateway  Expire\n"
      "default      1.2.3.4  UGS en3\n"
      "Destination Gateway Flags Netif\n"
      "0/1 10.8.0.1 UGSc utun2 extra\n";
  EXPECT_EQ(parseNetstatRoutes(mixed), (std::vector<RouteEntry>{{"default", "10.0.0.1", "UGSc", "en1"},
                                                                {"default", "10.8.0.1", "UGS", "utun2"},
                                                                {"0/1", "10.8.0.1", "UGSc", "utun2"}}));
  EXPECT_TRUE(parseNetstatRoutes("").empty());
  EXPECT_TRUE(parseNetstatRoutes("\xff\xfe\x00junk\n").empty());
}

TEST(RoutesVPNTest, UnscopedDefaultHalvesOnTunnels) {
  struct Case {
    std::vector<RouteEntry> routes;
    bool vpn;
  };
  const std::vector<Case> cases = {
      {parseNetstatRoutes(cap::kNetstatPlain), false},
      {parseNetstatRoutes(cap::kNetstatVPNHalves), true},
      {parseNetstatRoutes(cap::kNetstatUtun4Default), true},
      {{{"default", "link#23", "UCSIg", "utun3"}}, false},  // scoped only
      {{{"128.0.0.0/1", "10.0.0.1", "UGSc", "wg0"}}, true},
      {{{"0.0.0.0/0", "10.0.0.1", "UGSc", "tailscale0"}}, true},
      {{{"::/0", "fe80::1", "UGSc", "ipsec0"}}, true},
      {{{"10/8", "10.8.0.1", "UGSc", "utun3"}}, false},
      {{{"default", "10.0.0.1", "UGSc", "en0"}}, false},
      {{}, false},
  };
  // Rows have no name, so the index identifies a failing case.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(macRoutesVPN(cases[i].routes), cases[i].vpn) << i;
}

TEST(HardwarePortsTest, DevicesToPortNames) {
  auto ports = parseHardwarePorts(cap::kHardwarePorts);
  // Port names must survive with their spaces and slashes, because macPortKind works on this text.
  EXPECT_EQ(ports, (std::map<std::string, std::string>{{"en0", "Wi-Fi"},
                                                       {"en7", "Thunderbolt Ethernet Slot 1"},
                                                       {"en8", "USB 10/100/1000 LAN"},
                                                       {"en9", "iPhone USB"},
                                                       {"bridge0", "Thunderbolt Bridge"}}));
  // A device without a port before it, or a second device under one port,
  // is not listed.
  EXPECT_EQ(parseHardwarePorts("Device: en3\nHardware Port: Wi-Fi\nDevice: en0\nDevice: en1\n"),
            (std::map<std::string, std::string>{{"en0", "Wi-Fi"}}));
  EXPECT_TRUE(parseHardwarePorts("** Error: something\n").empty());
}

TEST(PortKindTest, NamesToKinds) {
  // LAN has to stand as a word of its own: "Belkin LAN adapter" is ethernet but "VLAN" is other,
  // and "Built-in WLAN" is wifi. An empty name stays empty, which keeps "no port known" apart from
  // "other".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Wi-Fi", "wifi"},
      {"AirPort", "wifi"},
      {"Built-in WLAN", "wifi"},
      {"Thunderbolt Ethernet Slot 1", "ethernet"},
      {"Ethernet", "ethernet"},
      {"USB 10/100/1000 LAN", "ethernet"},
      {"Belkin LAN adapter", "ethernet"},
      {"iPhone USB", "other"},
      {"Thunderbolt Bridge", "other"},
      {"VLAN", "other"},
      {"", ""},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(macPortKind(name), kind) << name;
}

TEST(GetSummaryTest, SSIDAndType) {
  struct Case {
    std::string out, ssid, type;
  };
  // Only plain values directly in the outer dictionary count, so an SSID one level deeper, or one
  // whose value is itself a dictionary, is ignored. A redacted name reads as none while the type
  // is still reported. One closing brace too many voids the whole text, even the SSID already
  // seen.
  const std::vector<Case> cases = {
      {cap::kSummaryWiFi, "Office-WiFi", "WiFi"},
      {cap::kSummaryRedacted, "", "WiFi"},
      {"<dictionary> {\n  SSID : <REDACTED>\n}\n", "", ""},
      {cap::kSummaryEthernet, "", "Ethernet"},
      {"<dictionary> {\n  SSID : <dictionary> {\n    x : y\n  }\n  InterfaceType : <array> {\n  }\n}\n", "", ""},
      {"<dictionary> {\n  Inner : <dictionary> {\n    SSID : deep\n  }\n}\n", "", ""},
      {"<dictionary> {\n  SSID : Home\n}\n}\n", "", ""},  // unbalanced
      {"ipconfig: no such interface\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Summary s = parseGetSummary(c.out);
    EXPECT_EQ(s.ssid, c.ssid) << c.out;
    EXPECT_EQ(s.type, c.type) << c.out;
  }
}

TEST(AirportNetworkTest, NameAfterThePhrase) {
  // The first matching line wins, so A is taken and B ignored. Outer spaces are trimmed, the one
  // inside "Cafe Guest" stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Current Wi-Fi Network: Office-WiFi\n", "Office-WiFi"},
      {"Current AirPort Network:  Cafe Guest  \n", "Cafe Guest"},
      {"note\nCurrent Wi-Fi Network: A\nCurrent Wi-Fi Network: B\n", "A"},
      {"You are not associated with an AirPort network.\n", ""},
      {"Current Wi-Fi Network:\n", ""},
      {"", ""},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(parseAirportNetwork(out), want) << out;
}

TEST(NetworkJSONTest, KeysAndOmissions) {
  Network n{"Office", "en0", "10.0.0.1", "wifi", true};
  EXPECT_EQ(*base::json::Encode(n), R"({"ssid":"Office","interface":"en0","gateway":"10.0.0.1","kind":"wifi","vpn":true})");
  // Empty ssid, interface and gateway are left out, but kind and vpn are written even when vpn is
  // false.
  EXPECT_EQ(*base::json::Encode(Network{"", "", "", "other", false}), R"({"kind":"other","vpn":false})");
  Network back;
  // Decoding ignores the case of keys and skips unknown ones; absent keys leave their fields
  // empty.
  ASSERT_FALSE(base::json::Decode(R"({"SSID":"x","Kind":"ethernet","VPN":true,"extra":1})", back));
  EXPECT_EQ(back, (Network{"x", "", "", "ethernet", true}));
}

}  // namespace
}  // namespace rr::sysnet
