// The identity of the network the Mac is on (Wi-Fi name, default gateway and
// interface, interface kind, VPN), and the parsers of the tool outputs it is
// read from:
//
//   route -n get default                  "gateway: 192.168.1.1", "interface: en0"
//   netstat -rn -f inet                   the routing table, headers naming columns
//   networksetup -listallhardwareports    "Hardware Port: Wi-Fi" / "Device: en0"
//   ipconfig getsummary en0               a property list with SSID, InterfaceType
//   networksetup -getairportnetwork en0   "Current Wi-Fi Network: Home"
//
// Host::CurrentNetwork (host.h) runs the tools; everything here is pure and
// safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace rr::sysnet {

struct Network {
  std::string ssid;       // Wi-Fi name; empty off Wi-Fi or when the system hides it
  std::string interface;  // BSD name of the interface with the default route
  std::string gateway;    // default gateway address; empty when not an IP address
  std::string kind;       // "wifi", "ethernet" or "other"
  bool vpn = false;       // a VPN carries the default traffic

  friend bool operator==(const Network&, const Network&) = default;

  static constexpr auto JsonFields() {
    using F = Network;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("ssid", &F::ssid, j::kOmitEmpty), j::Field("interface", &F::interface, j::kOmitEmpty),
                           j::Field("gateway", &F::gateway, j::kOmitEmpty), j::Field("kind", &F::kind),
                           j::Field("vpn", &F::vpn));
  }
};

// One row of the routing table, texts as printed.
struct RouteEntry {
  std::string dest;
  std::string gateway;
  std::string flags;
  std::string netif;
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// Interface names of VPNs (utun, wg, ppp, ...), ignoring case and blanks
// around the name.
bool isVPNInterfaceName(std::string_view name);
// VPN interfaces and the other tunnels (tap, tailscale, zt, ...).
bool isTunnelRoute(std::string_view name);
// Whether a tunnel carries the default traffic: an unscoped row (no "I"
// flag) for the default route or one of its halves (0/1, 128.0/1, ...) on
// a tunnel interface.
bool macRoutesVPN(const std::vector<RouteEntry>& routes);

// Whether the text is an IPv4 or IPv6 address.
bool isIPAddress(std::string_view text);

struct RouteGet {
  std::string gateway;  // empty unless an IP address
  std::string interface;
};
RouteGet parseRouteGet(std::string_view output);

// The rows of the table; each "Destination ..." header line (re)defines the
// columns. Rows before the first usable header, and rows too short for it,
// are skipped.
std::vector<RouteEntry> parseNetstatRoutes(std::string_view output);

// Device name to hardware-port name.
std::map<std::string, std::string> parseHardwarePorts(std::string_view output);
// "wifi", "ethernet", "other", or "" for an empty port name.
std::string macPortKind(std::string_view portName);

struct Summary {
  std::string ssid;  // empty when absent or "<redacted>"
  std::string type;  // InterfaceType as printed
};
Summary parseGetSummary(std::string_view output);

// The network name networksetup reports; empty when it names none.
std::string parseAirportNetwork(std::string_view output);

}  // namespace rr::sysnet
