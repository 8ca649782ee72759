// The network identity on macOS, read from route, netstat, networksetup and
// ipconfig. A tool that fails contributes nothing.
#include "base/text.h"
#include "sysnet/host.h"

namespace rr::sysnet {

namespace {

// The physical default route when the default route is a tunnel or
// unknown: an unscoped "default" row on a non-tunnel interface, else a
// scoped one.
const RouteEntry* physicalDefault(const std::vector<RouteEntry>& routes) {
  for (bool scoped : {false, true}) {
    for (const RouteEntry& r : routes) {
      if ((r.flags.find('I') != std::string::npos) != scoped) continue;
      if (r.dest == "default" && !isTunnelRoute(r.netif)) return &r;
    }
  }
  return nullptr;
}

}  // namespace

Network macCurrentNetwork(const Host& host, const base::ContextPtr& ctx) {
  RouteGet def;
  if (base::CommandResult r = host.run(ctx, kRoutePath, {"-n", "get", "default"}); !r.error) def = parseRouteGet(r.out);
  std::vector<RouteEntry> routes;
  if (base::CommandResult r = host.run(ctx, kNetstatPath, {"-rn", "-f", "inet"}); !r.error) {
    routes = parseNetstatRoutes(r.out);
  }

  Network n;
  n.kind = "other";
  n.vpn = (!def.interface.empty() && isTunnelRoute(def.interface)) || macRoutesVPN(routes);

  std::string iface = def.interface;
  std::string gateway = def.gateway;
  if (iface.empty() || isTunnelRoute(iface)) {
    iface.clear();
    gateway.clear();
    if (const RouteEntry* r = physicalDefault(routes)) {
      iface = r->netif;
      if (isIPAddress(r->gateway)) gateway = r->gateway;
    }
  }
  if (iface.empty()) return n;

  n.interface = iface;
  n.gateway = gateway;
  std::string kind;
  if (base::CommandResult r = host.networksetup(ctx, {"-listallhardwareports"}); !r.error) {
    auto ports = parseHardwarePorts(r.out);
    auto it = ports.find(iface);
    kind = macPortKind(it == ports.end() ? std::string_view() : std::string_view(it->second));
  }
  if (kind == "wifi" || kind.empty()) {
    if (base::CommandResult r = host.run(ctx, kIpconfigPath, {"getsummary", iface}); !r.error) {
      Summary s = parseGetSummary(r.out);
      n.ssid = s.ssid;
      if (kind.empty()) {
        std::string type = base::ToLower(s.type);
        if (type == "wifi" || type == "ethernet") kind = type;
      }
    }
  }
  if (kind == "wifi" && n.ssid.empty()) {
    if (base::CommandResult r = host.networksetup(ctx, {"-getairportnetwork", iface}); !r.error) {
      n.ssid = parseAirportNetwork(r.out);
    }
  }
  n.kind = kind.empty() ? "other" : kind;
  return n;
}

}  // namespace rr::sysnet
