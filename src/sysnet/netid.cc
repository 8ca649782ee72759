/*
 * Turns the text printed by macOS network tools into small records and classifies interface names
 * and routes. Most parsers cut their input with lines() and read a line through fields() or
 * keyValue(), while parseGetSummary hands its whole input to parseSCDict. Lines that do not fit
 * are skipped rather than reported, so a caller sees missing data as empty strings or containers.
 * The parsers return owned strings, so their results outlive the output they came from.
 */
#include "sysnet/netid.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/text.h"
#include "sysnet/text.h"

namespace rr::sysnet {

namespace {

constexpr std::array<std::string_view, 11> kVPNPrefixes = {"utun", "tun",     "wg",     "ppp",    "ipsec",  "vti",
                                                          "gpd",  "cscotun", "nordlynx", "proton", "mullvad"};
constexpr std::array<std::string_view, 5> kTunnelPrefixes = {"tap", "tailscale", "zt", "wt", "ztun"};
// Compared as exact text, so each spelling a table may print, abbreviated or in full, needs its
// own entry.
constexpr std::array<std::string_view, 7> kDefaultHalves = {"0/1",     "128.0/1",   "0.0.0.0/1", "128.0.0.0/1",
                                                            "default", "0.0.0.0/0", "::/0"};

template <size_t N>
bool hasAnyPrefix(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return base::HasPrefix(s, p); });
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool isVPNInterfaceName(std::string_view name) {
  return hasAnyPrefix(base::ToLower(base::TrimSpace(name)), kVPNPrefixes);
}

bool isTunnelRoute(std::string_view name) {
  return isVPNInterfaceName(name) || hasAnyPrefix(base::ToLower(name), kTunnelPrefixes);
}

bool macRoutesVPN(const std::vector<RouteEntry>& routes) {
  return std::any_of(routes.begin(), routes.end(), [](const RouteEntry& r) {
    return std::find(kDefaultHalves.begin(), kDefaultHalves.end(), r.dest) != kDefaultHalves.end() &&
           r.flags.find('I') == std::string::npos && isTunnelRoute(r.netif);
  });
}

bool isIPAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

RouteGet parseRouteGet(std::string_view output) {
  RouteGet r;
  for (std::string_view line : lines(output)) {
    auto kv = keyValue(line);
    if (!kv) continue;
    if (kv->key == "gateway") r.gateway = std::string(kv->value);
    if (kv->key == "interface") r.interface = std::string(kv->value);
  }
  // A directly attached route can show something like "link#12" here, which is no address; the
  // interface is kept even so.
  if (!isIPAddress(r.gateway)) r.gateway.clear();
  return r;
}

std::vector<RouteEntry> parseNetstatRoutes(std::string_view output) {
  struct Columns {
    std::optional<size_t> dest, gateway, flags, netif;
  };
  std::vector<RouteEntry> out;
  std::optional<Columns> cols;
  for (std::string_view line : lines(output)) {
    std::vector<std::string_view> f = fields(line);
    if (f.empty()) continue;
    if (f[0] == "Destination") {
      Columns c;
      for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] == "Destination") c.dest = i;
        if (f[i] == "Gateway") c.gateway = i;
        if (f[i] == "Flags") c.flags = i;
        if (f[i] == "Netif") c.netif = i;
      }
      // Stored even when a column is missing, so rows under an unusable header are skipped and not
      // read with the previous table's positions.
      cols = c;
      continue;
    }
    if (!cols || !cols->dest || !cols->gateway || !cols->flags || !cols->netif) continue;
    // A row has to reach just the rightmost needed column. With the headers Destination, Gateway,
    // Flags, Netif and Expire this is 3, so a row of four fields without Expire is kept and one of
    // three is dropped.
    size_t highest = std::max({*cols->dest, *cols->gateway, *cols->flags, *cols->netif});
    if (f.size() <= highest) continue;
    out.push_back(RouteEntry{std::string(f[*cols->dest]), std::string(f[*cols->gateway]),
                             std::string(f[*cols->flags]), std::string(f[*cols->netif])});
  }
  return out;
}

std::map<std::string, std::string> parseHardwarePorts(std::string_view output) {
  std::map<std::string, std::string> out;
  std::optional<std::string> port;
  for (std::string_view line : lines(output)) {
    auto kv = keyValue(line);
    if (!kv) continue;
    if (kv->key == "Hardware Port") {
      port = std::string(kv->value);
    } else if (kv->key == "Device") {
      if (port) out[std::string(kv->value)] = *port;
      // Forgotten after one use, so a Device line without its own Hardware Port line does not
      // inherit the previous port's name.
      port.reset();
    }
  }
  return out;
}

std::string macPortKind(std::string_view portName) {
  std::string p = base::ToLower(portName);
  // Kept apart from "other": macCurrentNetwork takes the empty kind as unknown and consults
  // ipconfig for it.
  if (p.empty()) return {};
  if (p.find("wi-fi") != std::string::npos || p.find("airport") != std::string::npos ||
      p.find("wlan") != std::string::npos) {
    return "wifi";
  }
  if (p.find("ethernet") != std::string::npos || base::HasSuffix(p, " lan") || p.find(" lan ") != std::string::npos) {
    return "ethernet";
  }
  return "other";
}

Summary parseGetSummary(std::string_view output) {
  Summary s;
  auto dict = parseSCDict(output);
  if (!dict.ok()) return s;
  auto text = [&](const char* key) -> std::string {
    auto it = dict->find(key);
    return it != dict->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  s.ssid = text("SSID");
  // An empty name lets macCurrentNetwork try -getairportnetwork on a Wi-Fi interface, which a
  // placeholder would prevent.
  if (base::EqualFold(s.ssid, "<redacted>")) s.ssid.clear();
  s.type = text("InterfaceType");
  return s;
}

std::string parseAirportNetwork(std::string_view output) {
  for (std::string_view line : lines(output)) {
    for (std::string_view phrase : {std::string_view("Current Wi-Fi Network: "), std::string_view("Current AirPort Network: ")}) {
      size_t at = line.find(phrase);
      if (at != std::string_view::npos) return std::string(base::TrimSpace(line.substr(at + phrase.size())));
    }
  }
  return {};
}

}  // namespace rr::sysnet
