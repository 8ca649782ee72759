/*
 * Finds the interface that carries the machine's IPv4 default traffic by asking the kernel over
 * netlink, then classifies it. linuxCurrentNetwork calls readLinuxDefaultRoute, which dumps the
 * routes, picks one and asks about its link through readLink on the same socket; eachAttr unpacks
 * the attributes of both kinds of reply. The wireless flag decides whether linuxWifiName runs iw
 * for the network's name. Failures shrink the answer instead of surfacing in it: when the routes
 * cannot be read, the identity is just kind "other".
 */
#include "sysnet/netid_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/if_arp.h>
// After net/if.h, whose interface flags the kernel's headers would redeclare.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/netlink.h"
#include "base/text.h"
#include "sysnet/host.h"

namespace rr::sysnet {

namespace {

struct Route {
  uint8_t dstLen = 0;
  uint32_t dst = 0;  // network order
  int oif = 0;
  uint32_t priority = 0;
  std::string gateway;
};

// Calls fn with the type, payload and payload length of the attributes in turn. Attributes start
// on 4-byte boundaries: one with rta_len 7 has 3 payload bytes, and the next begins 8 bytes on.
template <class Fn>
void eachAttr(const uint8_t* p, size_t len, Fn fn) {
  size_t a = 0;
  while (a + sizeof(rtattr) <= len) {
    rtattr ra;
    std::memcpy(&ra, p + a, sizeof ra);
    // A length of 0 would keep the walk on the spot, one of 1 to 3 would make the payload size
    // wrap around, and one past the end would read outside the message; each ends the walk.
    if (ra.rta_len < sizeof ra || a + ra.rta_len > len) break;
    fn(ra.rta_type, p + a + RTA_LENGTH(0), ra.rta_len - RTA_LENGTH(0));
    a += RTA_ALIGN(ra.rta_len);
  }
}

struct Link {
  std::string name;
  uint16_t type = 0;
  std::string kind;  // IFLA_INFO_KIND ("wireguard", "tun", "veth", ...)
};

std::optional<Link> readLink(base::Netlink& nl, int index) {
  ifinfomsg req{};
  req.ifi_family = AF_UNSPEC;
  req.ifi_index = index;
  std::optional<Link> out;
  base::Error err = nl.Ask(RTM_GETLINK, 0, &req, sizeof req, [&](const nlmsghdr& h, const uint8_t* body, size_t n) {
    if (h.nlmsg_type != RTM_NEWLINK || out || n < sizeof(ifinfomsg)) return base::Error();
    ifinfomsg ifi;
    std::memcpy(&ifi, body, sizeof ifi);
    Link l;
    l.type = ifi.ifi_type;
    const size_t off = NLMSG_ALIGN(sizeof(ifinfomsg));
    eachAttr(body + off, n - off, [&](uint16_t type, const uint8_t* p, size_t len) {
      if (type == IFLA_IFNAME) l.name.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), len));
      if (type == IFLA_LINKINFO) {
        eachAttr(p, len, [&](uint16_t t, const uint8_t* q, size_t m) {
          if (t == IFLA_INFO_KIND) l.kind.assign(reinterpret_cast<const char*>(q), strnlen(reinterpret_cast<const char*>(q), m));
        });
      }
    });
    out = std::move(l);
    return base::Error();
  });
  if (err) return std::nullopt;
  return out;
}

}  // namespace

base::Result<LinuxDefaultRoute> readLinuxDefaultRoute() {
  base::Result<base::Netlink> nl = base::Netlink::Open(NETLINK_ROUTE, "rtnetlink");
  if (!nl.ok()) return nl.error();
  rtmsg req{};
  req.rtm_family = AF_INET;
  std::optional<Route> best;
  std::vector<Route> halves;
  base::Error err = nl->Ask(RTM_GETROUTE, NLM_F_DUMP, &req, sizeof req,
                            [&](const nlmsghdr& h, const uint8_t* body, size_t n) {
    if (h.nlmsg_type != RTM_NEWROUTE || n < sizeof(rtmsg)) return base::Error();
    rtmsg rt;
    std::memcpy(&rt, body, sizeof rt);
    if (rt.rtm_table != RT_TABLE_MAIN || rt.rtm_type != RTN_UNICAST || rt.rtm_dst_len > 1) return base::Error();
    Route r;
    r.dstLen = rt.rtm_dst_len;
    // rtm_table has 8 bits, so the full table number, when sent as RTA_TABLE, replaces it and is
    // checked again below.
    uint32_t table = rt.rtm_table;
    const size_t off = NLMSG_ALIGN(sizeof(rtmsg));
    eachAttr(body + off, n - off, [&](uint16_t type, const uint8_t* p, size_t len) {
      if (type == RTA_OIF && len >= 4) std::memcpy(&r.oif, p, 4);
      if (type == RTA_PRIORITY && len >= 4) std::memcpy(&r.priority, p, 4);
      if (type == RTA_DST && len >= 4) std::memcpy(&r.dst, p, 4);
      if (type == RTA_TABLE && len >= 4) std::memcpy(&table, p, 4);
      if (type == RTA_GATEWAY && len >= 4) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, p, text, sizeof text);
        r.gateway = text;
      }
    });
    if (table != RT_TABLE_MAIN || r.oif == 0) return base::Error();
    if (r.dstLen == 0) {
      // A route without RTA_PRIORITY counts as metric 0 and so wins over one with 100; on a tie
      // the route the kernel listed first stays.
      if (!best || r.priority < best->priority) best = r;
    } else {
      halves.push_back(r);
    }
    return base::Error();
  });
  if (err) return err;
  // Two half routes on one interface cover all of IPv4 more specifically
  // than any default route.
  for (const Route& a : halves) {
    for (const Route& b : halves) {
      if (a.oif == b.oif && ntohl(a.dst) == 0 && ntohl(b.dst) == 0x80000000U) best = a;
    }
  }
  LinuxDefaultRoute out;
  if (!best) return out;
  out.gateway = best->gateway;
  std::optional<Link> link = readLink(*nl, best->oif);
  if (!link) {
    // The name can still be found when the link's details cannot; the three flags stay false, so
    // the kind remains "other".
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(best->oif), name)) out.interface = name;
    return out;
  }
  out.interface = link->name;
  // The flags do not exclude one another: an Ethernet-type link of kind "tun" is reported as both
  // tunnel and ethernet.
  out.tunnel = link->type == ARPHRD_NONE || link->type == ARPHRD_PPP || link->kind == "wireguard" ||
               link->kind == "tun" || isVPNInterfaceName(link->name);
  out.ethernet = link->type == ARPHRD_ETHER;
  out.wireless = ::access(("/sys/class/net/" + link->name + "/wireless").c_str(), F_OK) == 0 ||
                 ::access(("/sys/class/net/" + link->name + "/phy80211").c_str(), F_OK) == 0;
  return out;
}

std::string parseIwLink(std::string_view output) {
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view t = base::TrimSpace(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (t.substr(0, 5) == "SSID:") return std::string(base::TrimSpace(t.substr(5)));
  }
  return {};
}

std::string linuxWifiName(const Host& host, const base::ContextPtr& ctx, const std::string& iface) {
  base::CommandResult r = host.run(ctx, kIwPath, {"dev", iface, "link"});
  if (r.error) return {};
  return parseIwLink(r.out);
}

Network linuxCurrentNetwork(const Host& host, const base::ContextPtr& ctx) {
  Network n;
  n.kind = "other";
  base::Result<LinuxDefaultRoute> r = readLinuxDefaultRoute();
  if (!r.ok()) return n;
  n.interface = r->interface;
  n.gateway = r->gateway;
  n.vpn = r->tunnel;
  // Tested before ethernet because Wi-Fi interfaces normally carry the Ethernet link type too.
  if (r->wireless) {
    n.kind = "wifi";
    n.ssid = linuxWifiName(host, ctx, r->interface);
  } else if (r->ethernet) {
    n.kind = "ethernet";
  }
  return n;
}

}  // namespace rr::sysnet
