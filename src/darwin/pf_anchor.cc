/*
 * Turns single rules, ports, prefixes and zones into pf's rule text, and picks the addresses a
 * policy entry applies to. Port lists become operands, prefixes are cut to a zone by zoneEntries,
 * and remote packs the result into a RemoteSide naming the table that will hold it. renderAnchor
 * is the entry point: it hands an enforced policy to a Renderer made for that one call, which
 * combines these helpers. An empty operand carries no port restriction once it is in a rule, so
 * callers must decide beforehand whether empty means "any port" or "no rule".
 */
#include "darwin/pf_anchor.h"

#include <algorithm>
#include <unordered_set>

#include "darwin/pf_rules.h"

namespace rr::darwin {

namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Digits are produced lowest first and then copied backwards: 443 fills buf with 3, 4, 4. The do
// loop runs once even for 0, which therefore prints as "0".
void appendNumber(std::string& out, unsigned v) {
  char buf[12];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

// The clauses follow the order of pf's grammar, and an empty field leaves its clause out. No line
// break is added; the caller does that.
void Rule::AppendTo(std::string& out) const {
  out += action;
  if (!dir.empty()) {
    out += ' ';
    out += dir;
  }
  // With quick the first matching rule decides, where pf otherwise lets the last match win. The
  // order of rules in the anchor therefore carries meaning.
  out += " quick";
  if (ifaces.size() == 1) {
    out += " on ";
    out += ifaces[0];
  } else if (ifaces.size() > 1) {
    out += " on {";
    for (const std::string& i : ifaces) {
      out += ' ';
      out += i;
    }
    out += " }";
  } else if (notLo0) {
    // Reached only without named interfaces: naming any replaces the loopback exclusion.
    out += " on ! lo0";
  }
  if (!af.empty()) {
    out += ' ';
    out += af;
  }
  if (!proto.empty()) {
    out += " proto ";
    out += proto;
  }
  if (from == "any" && to == "any" && fromPort.empty() && toPort.empty()) {
    out += " all";
  } else {
    out += " from ";
    out += from;
    if (!fromPort.empty()) {
      out += " port ";
      out += fromPort;
    }
    out += " to ";
    out += to;
    if (!toPort.empty()) {
      out += " port ";
      out += toPort;
    }
  }
  if (!opts.empty()) {
    out += ' ';
    out += opts;
  }
}

std::string Rule::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

// Built on first use and shared for the rest of the program. The UDP pairs are the DHCP and DHCPv6
// client and server ports, the last rule IPv6 neighbour discovery; blocking these would cost the
// machine its network configuration.
const std::vector<Rule>& exemptionRules() {
  static const std::vector<Rule> kRules = [] {
    auto udp = [](std::string af, std::string fromPort, std::string toPort) {
      Rule r;
      r.action = "pass";
      r.af = std::move(af);
      r.proto = "udp";
      r.fromPort = std::move(fromPort);
      r.toPort = std::move(toPort);
      // Without state a pass covers only packets that match it, so answers need a rule of their
      // own with the ports swapped.
      r.opts = "no state";
      return r;
    };
    Rule icmp;
    icmp.action = "pass";
    icmp.af = "inet6";
    icmp.proto = "ipv6-icmp";
    icmp.opts = "icmp6-type { routersol routeradv neighbrsol neighbradv } no state";
    return std::vector<Rule>{udp("inet", "68", "67"), udp("inet", "67", "68"), udp("inet6", "546", "547"),
                             udp("inet6", "547", "546"), icmp};
  }();
  return kRules;
}

// Needs ascending ports without duplicates, because only neighbours are joined: 80, 81, 82, 443
// gives "{ 80:82 443 }", 80, 81 gives "80:81", and an empty list gives "".
std::string portOperand(const std::vector<uint16_t>& sorted) {
  std::string items;
  int count = 0;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (count++ > 0) items += ' ';
    appendNumber(items, sorted[i]);
    if (j > i) {
      items += ':';
      appendNumber(items, sorted[j]);
    }
    i = j + 1;
  }
  if (count <= 1) return items;
  return "{ " + items + " }";
}

// Ranges are written as given, neither sorted nor merged: 8000-8010 and 53 give "{ 8000:8010 53
// }".
std::string rangeOperand(const std::vector<core::PortRange>& ranges) {
  std::string items;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const core::PortRange& r = ranges[i];
    if (i > 0) items += ' ';
    appendNumber(items, r.Low());
    if (r.High() != r.Low()) {
      items += ':';
      appendNumber(items, r.High());
    }
  }
  if (ranges.size() <= 1) return items;
  return "{ " + items + " }";
}

std::string prefixText(const core::Prefix& p) {
  if (p.IsSingleIP()) return p.Address().String();
  return p.String();
}

std::vector<std::string> prefixTexts(const std::vector<core::Prefix>& ps) {
  std::vector<std::string> out;
  out.reserve(ps.size());
  for (const core::Prefix& p : ps) out.push_back(prefixText(p));
  return out;
}

std::vector<std::string> zoneEntries(const std::vector<core::Prefix>& prefixes, std::string_view zone) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;  // used once the list is long
  auto add = [&](std::string text) {
    constexpr size_t kLinear = 32;
    if (out.size() < kLinear) {
      if (std::find(out.begin(), out.end(), text) != out.end()) return;
    } else {
      // When the list reaches 32 entries the set is filled once from what is already there, so
      // earlier entries still count as duplicates.
      if (seen.empty()) seen.insert(out.begin(), out.end());
      if (!seen.insert(text).second) return;
    }
    out.push_back(std::move(text));
  };
  for (const core::Prefix& raw : prefixes) {
    std::optional<core::Prefix> p = monitor::normPrefix(raw);
    if (!p) continue;
    if (zone == "lan") {
      // Two prefixes either nest or are disjoint, so these two tests give the overlap. A prefix
      // inside a LAN range stays as it is; a wider one is replaced by each LAN range it contains.
      for (const core::Prefix& l : monitor::lanPrefixes()) {
        if (monitor::contains(l, *p)) {
          add(prefixText(*p));
        } else if (monitor::contains(*p, l)) {
          add(prefixText(l));
        }
      }
    } else if (zone == "internet") {
      const auto& non = monitor::nonInternetPrefixes();
      bool inside =
          std::any_of(non.begin(), non.end(), [&](const core::Prefix& n) { return monitor::contains(n, *p); });
      if (inside) continue;
      add(prefixText(*p));
      // pf tables go by the most specific entry, so a negated range carves a hole in the wider
      // prefix wherever it stands in the list.
      for (const core::Prefix& n : non) {
        if (monitor::contains(*p, n)) add("!" + prefixText(n));
      }
    } else {
      add(prefixText(*p));
    }
  }
  return out;
}

// An unusable side tells the caller to write no rule, as for an unknown zone. A usable side with
// an empty table name means any address.
RemoteSide remote(std::string_view kind, size_t index, const std::vector<core::Prefix>& prefixes,
                  std::string_view zone) {
  RemoteSide side;
  std::string z = lowerAscii(zone);
  if (!z.empty() && z != "lan" && z != "internet") return side;
  if (prefixes.empty()) {
    if (z == "lan") {
      side.table = "al_lan";
      side.entries = prefixTexts(monitor::lanPrefixes());
    } else if (z == "internet") {
      // The internet is expressed as everything outside the local ranges, giving "! <al_local>" as
      // the operand.
      side.table = "al_local";
      side.negated = true;
      side.entries = prefixTexts(monitor::nonInternetPrefixes());
    }
    side.usable = true;
    return side;
  }
  side.entries = zoneEntries(prefixes, z);
  // Prefixes that leave nothing in the zone must end here: going on as "no table" would widen the
  // entry to any address.
  if (side.entries.empty()) return side;
  side.table = "al_" + std::string(kind) + std::to_string(index);
  side.usable = true;
  return side;
}

// Names go into the rule text unquoted, so only ASCII letters and digits pass, starting with a
// letter: "en0" does, "en0 }" does not.
bool validIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

Anchor renderAnchor(const AnchorInput& in) {
  if (!in.policy.enforce) return {};
  Renderer r(in);
  return r.render();
}

}  // namespace rr::darwin
