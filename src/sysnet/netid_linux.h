// The identity of the network a Linux system is on: the interface and
// gateway of the default route (read over rtnetlink in process), a VPN when
// the default traffic goes through a tunnel interface (tun, WireGuard, PPP),
// the interface kind, and the Wi-Fi network's name from `iw` when the
// interface is wireless and `iw` is installed.
//
// Default traffic follows the IPv4 default route of the lowest metric in the
// main table, unless a pair of half routes (0.0.0.0/1 and 128.0.0.0/1, as
// VPN clients install) on one interface overrides it. Policy routing of
// other tables (wg-quick's fwmark rules) is not followed.
//
// Thread safety: every function may be called from any thread; each read
// opens a netlink socket of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sysnet/netid.h"

namespace rr::sysnet {

struct Host;

// What the routing table says about the default traffic.
struct LinuxDefaultRoute {
  std::string interface;  // empty when there is no default route
  std::string gateway;    // empty for a point-to-point route
  bool tunnel = false;    // the interface is a tunnel (tun, WireGuard, PPP)
  bool wireless = false;
  bool ethernet = false;
};

// Reads the routes and the chosen interface of this network namespace.
base::Result<LinuxDefaultRoute> readLinuxDefaultRoute();

// The network's name in the output of "iw dev IFACE link"; empty when not
// connected.
std::string parseIwLink(std::string_view output);
// Where Debian and most distributions install iw (with /sbin merged into
// /usr/sbin); run by its absolute path, as every tool, never looked up.
inline constexpr const char* kIwPath = "/usr/sbin/iw";
// Runs "iw dev IFACE link" through the host; empty when iw is missing or
// fails.
std::string linuxWifiName(const Host& host, const base::ContextPtr& ctx, const std::string& iface);

// The identity as read on Linux (Host::CurrentNetwork for "linux").
Network linuxCurrentNetwork(const Host& host, const base::ContextPtr& ctx);

}  // namespace rr::sysnet
