/*
 * Turns the policy and the processes' sockets into an nftables ruleset, and rulesets into nft
 * command text. A Builder collects sets, accept rules and drop rules separately and then puts the
 * accepts ahead of the drops in each chain. Apps appear in rules as named sets of local ports, so
 * a changed socket alters set elements while the rule text stays. That split is what shape() and
 * updateBatch build on: equal shapes allow an update of elements alone, anything else takes
 * batch(), which replaces the table.
 */
#include "linuxfw/ruleset.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/match.h"
#include "monitor/proc_select.h"
#include "monitor/zones.h"

namespace rr::linuxfw {

namespace {

constexpr std::string_view kOutChain = "filter_out";
constexpr std::string_view kInChain = "filter_in";

// Whatever is not UDP comes out as "tcp", so an entry for any protocol must go through protoList
// first.
const char* protoWord(core::Proto p) { return p == core::Proto::kUDP ? "udp" : "tcp"; }
char protoLetter(core::Proto p) { return p == core::Proto::kUDP ? 'u' : 't'; }

// Any other value means both protocols, since a port match in nft has to name one.
std::vector<core::Proto> protoList(core::Proto p) {
  if (p == core::Proto::kTCP) return {core::Proto::kTCP};
  if (p == core::Proto::kUDP) return {core::Proto::kUDP};
  return {core::Proto::kTCP, core::Proto::kUDP};
}

// A single address is written without a prefix length. updateBatch compares elements as text, so
// one prefix must be spelled the same way in each rendering.
std::string prefixText(const core::Prefix& p) {
  if (p.IsSingleIP()) return p.Address().String();
  return p.String();
}

// Remote port ranges as an operand: "80", "1000-2000" or "{ 80, 443 }"
// (ranges merged, ascending, so nft never sees overlapping intervals).
std::string rangeOperand(const std::vector<core::PortRange>& ranges) {
  std::vector<std::pair<unsigned, unsigned>> rs;
  for (const core::PortRange& r : ranges) rs.emplace_back(r.Low(), r.High());
  std::sort(rs.begin(), rs.end());
  std::vector<std::pair<unsigned, unsigned>> merged;
  for (const auto& r : rs) {
    // The + 1 also joins ranges that only touch: 80-90 and 91-100 become 80-100. The max keeps the
    // wider end when one range lies inside another: 80-90 followed by 85-87 stays 80-90.
    if (!merged.empty() && r.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  std::string items;
  for (size_t i = 0; i < merged.size(); ++i) {
    if (i > 0) items += ", ";
    items += std::to_string(merged[i].first);
    if (merged[i].second != merged[i].first) items += "-" + std::to_string(merged[i].second);
  }
  // No ranges give "", which the callers take as any port; a single range needs no braces.
  if (merged.size() <= 1) return items;
  return "{ " + items + " }";
}

void portsToText(const std::vector<uint16_t>& ps, std::vector<std::string>& out) {
  out.clear();
  out.reserve(ps.size());
  for (uint16_t p : ps) out.push_back(std::to_string(p));
}

// The address condition of one family of a rule: which side, which set.
struct AddrCond {
  std::string text;  // e.g. "ip daddr @b3r4"; "" = any address
};

// Builds one ruleset from one input and is used up by it, since build() moves the sets out. The
// rule methods append to the four rule lists and to sets_. Set names are made from the kind of
// entry, its index, the protocol letter and the direction: "b3uo" holds the local ports for
// outgoing UDP of block entry 3. The input is held by reference and must outlive the builder.
class Builder {
 public:
  explicit Builder(const FwInput& in) : in_(in), select_(in.procs, in.policy.knownApps) {}

  Ruleset build() {
    const core::Policy& p = in_.policy;
    // The deny list first: whether it is empty decides the rest.
    holdRules("ask", &Builder::askBlocked);
    if (p.defaultDeny) holdRules("dd", &Builder::denied);
    // The index is the entry's place in the policy, so an entry that yields no rule does not
    // rename the sets of those after it.
    for (size_t i = 0; i < p.blocks.size(); ++i) blockRules(i, p.blocks[i]);
    zoneRules();
    Ruleset r;
    // The chains accept by default, so without a drop rule the allow entries would change nothing.
    // The result then has neither rules nor sets, although sets_ may hold some.
    if (denyOut_.empty() && denyIn_.empty()) return r;
    for (size_t j = 0; j < p.allows.size(); ++j) allowRules(j, p.allows[j]);
    for (std::vector<std::string>* chain : {&r.out, &r.in}) {
      // DHCP for IPv4 and IPv6, as client and as server, and IPv6 neighbor discovery. They stand
      // ahead of every drop, because a broad block would otherwise cost the machine its address
      // lease or its IPv6 neighbors.
      for (const char* e : {"meta nfproto ipv4 udp sport 68 udp dport 67 accept",
                            "meta nfproto ipv4 udp sport 67 udp dport 68 accept",
                            "meta nfproto ipv6 udp sport 546 udp dport 547 accept",
                            "meta nfproto ipv6 udp sport 547 udp dport 546 accept",
                            "icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, "
                            "nd-neighbor-advert } accept"}) {
        chain->push_back(e);
      }
    }
    // The first verdict ends a chain, so an allow entry wins over any block, hold or zone rule
    // that matches the same packet.
    r.out.insert(r.out.end(), allowOut_.begin(), allowOut_.end());
    r.in.insert(r.in.end(), allowIn_.begin(), allowIn_.end());
    r.out.insert(r.out.end(), denyOut_.begin(), denyOut_.end());
    r.in.insert(r.in.end(), denyIn_.begin(), denyIn_.end());
    // The fixed zone sets, then the entries' sets in the order made.
    auto fixed = [&](const char* name, SetType type, const std::vector<core::Prefix>& list) {
      NftSet s{name, type, {}};
      for (const core::Prefix& pr : list) {
        // The prefix lists may mix families, while an nft set holds one address type.
        if (pr.Address().Is4() == (type == SetType::kAddr4)) s.elements.push_back(prefixText(pr));
      }
      r.sets.push_back(std::move(s));
    };
    // These four are defined in every ruleset that has rules, whether or not a rule names them, so
    // changing how zones are used does not move the sets after them.
    fixed("lan4", SetType::kAddr4, monitor::lanPrefixes());
    fixed("lan6", SetType::kAddr6, monitor::lanPrefixes());
    fixed("nonet4", SetType::kAddr4, monitor::nonInternetPrefixes());
    fixed("nonet6", SetType::kAddr6, monitor::nonInternetPrefixes());
    for (NftSet& s : sets_) r.sets.push_back(std::move(s));
    return r;
  }

 private:

  // Holds a process whose key is in the blocked set, unless the selector counts it as known.
  bool askBlocked(size_t i) const {
    return monitor::inKeySet(in_.blocked, in_.procs[i].proc) && !select_.info(i).known;
  }

  // Whether default deny applies to a process. Process 0, our own process and the exempt ones are
  // spared. Known processes are left to the policy's entries, and those in the blocked set to
  // askBlocked, so one process never feeds both groups of sets.
  bool denied(size_t i) const {
    const core::Proc& proc = in_.procs[i].proc;
    if (proc.pid == 0 || proc.pid == in_.self) return false;
    if (in_.exempt && monitor::systemExempt(*in_.exempt, proc)) return false;
    if (select_.info(i).known || monitor::inKeySet(in_.allowed, proc) || monitor::inKeySet(in_.blocked, proc)) return false;
    return true;
  }

  const std::vector<const monitor::ProcSockets*>& matching(const core::AppMatch& app) {
    return select_.matching(app);
  }


  // A named set of local ports; returns its name.
  std::string portSet(std::string name, const std::vector<const monitor::ProcSockets*>& group, core::Proto proto,
                      monitor::PortSelection sel) {
    NftSet s{std::move(name), SetType::kPort, {}};
    // The set is made even when no port is found: the rule naming it stays valid, and the first
    // port to appear is only an element change.
    portsToText(monitor::SelectPorts(group, proto, sel), s.elements);
    sets_.push_back(std::move(s));
    // `name` has been moved from by now, so the answer is read back from the stored set.
    return sets_.back().name;
  }

  // The address conditions of an entry's remote side (`side` "saddr" or
  // "daddr"): one per family to match, each its own rule; one empty
  // condition for any address.
  std::vector<AddrCond> addrConds(const std::string& base, const RemoteAddrs& r, std::string_view zone,
                                  std::string_view side) {
    std::vector<AddrCond> out;
    const std::string sd(side);
    if (r.any) {
      // `zone` must already be case-folded. With no prefixes of its own, the entry is tested
      // against the fixed sets.
      if (zone == "lan") {
        out.push_back({"ip " + sd + " @lan4"});
        out.push_back({"ip6 " + sd + " @lan6"});
      } else if (zone == "internet") {
        out.push_back({"ip " + sd + " != @nonet4"});
        out.push_back({"ip6 " + sd + " != @nonet6"});
      } else {
        // No address text: one rule covers both families, and the callers add a loopback exclusion
        // where they need one.
        out.push_back({""});
      }
      return out;
    }
    // remoteAddrs keeps a prefix that is wider than a non-internet range inside it, so that range
    // is cut out here. Entry 3 going out gets "ip daddr @b3r4 ip daddr != @nonet4". The "lan" zone
    // needs no second test, as its prefixes were already narrowed.
    const bool internet = zone == "internet";
    if (!r.v4.empty()) {
      std::string c = "ip " + sd + " @" + base + "r4";
      if (internet) c += " ip " + sd + " != @nonet4";
      out.push_back({std::move(c)});
    }
    if (!r.v6.empty()) {
      std::string c = "ip6 " + sd + " @" + base + "r6";
      if (internet) c += " ip6 " + sd + " != @nonet6";
      out.push_back({std::move(c)});
    }
    return out;
  }

  // Defines the sets that addrConds names, so both must get the same base and addresses. With
  // `any` no such set is named, and none is made.
  void addrSets(const std::string& base, const RemoteAddrs& r) {
    if (r.any) return;
    if (!r.v4.empty()) sets_.push_back(NftSet{base + "r4", SetType::kAddr4, r.v4});
    if (!r.v6.empty()) sets_.push_back(NftSet{base + "r6", SetType::kAddr6, r.v6});
  }

  // Joins the parts with single spaces and skips empty ones, so a caller passes "" for a condition
  // that does not apply.
  static std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
      if (p.empty()) continue;
      if (!out.empty()) out += ' ';
      out += p;
    }
    return out;
  }

  // Ask holds and default deny: the apps' ports, every app's together (the
  // rule is the same for each).
  void holdRules(const std::string& family, bool (Builder::*keep)(size_t) const) {
    std::vector<const monitor::ProcSockets*> group;
    for (size_t i = 0; i < in_.procs.size(); ++i) {
      // Processes without a key are left out. An empty group still gets its rules and empty sets,
      // so the first process to match changes elements and not the shape.
      if (!in_.procs[i].key.empty() && (this->*keep)(i)) group.push_back(&in_.procs[i]);
    }
    // Without blocked keys the ask rules are left out entirely, so they do not by themselves keep
    // a table installed.
    if (family == "ask" && in_.blocked.empty()) return;
    for (core::Proto proto : {core::Proto::kTCP, core::Proto::kUDP}) {
      const std::string w = protoWord(proto);
      const std::string o = portSet(family + "_" + protoLetter(proto) + "o", group, proto, monitor::PortSelection::kOutgoing);
      // Loopback is left out, so a held app can still talk to others on the same machine.
      denyOut_.push_back("oifname != \"lo\" " + w + " sport @" + o + " drop");
      const std::string s = portSet(family + "_" + protoLetter(proto) + "i", group, proto, monitor::PortSelection::kServing);
      denyIn_.push_back("iifname != \"lo\" " + w + " dport @" + s + " drop");
    }
  }

  // Appends one drop rule per protocol and address condition, so an entry for both protocols with
  // IPv4 and IPv6 remotes makes four. Block entry 3 for an app, going out over TCP to IPv4 remotes
  // on port 443, becomes "tcp sport @b3to ip daddr @b3r4 tcp dport 443 drop". Inbound swaps the
  // sides: the local port is then the destination.
  void blockRules(size_t index, const core::Block& e) {
    const RemoteAddrs r = remoteAddrs(e.remote, e.zone);
    // Nothing is added for an unusable entry; treating it as any address would block far more than
    // it names.
    if (!r.usable) return;
    const std::string zone = core::foldCase(e.zone);
    const std::string base = "b" + std::to_string(index);
    const std::string remotePorts = rangeOperand(e.ports);
    const std::vector<AddrCond> conds = addrConds(base, r, zone, e.inbound ? "saddr" : "daddr");
    std::vector<std::string>& chain = e.inbound ? denyIn_ : denyOut_;
    const std::string lo = e.inbound ? "iifname != \"lo\"" : "oifname != \"lo\"";
    if (!e.app.IsMachine()) {
      const auto& group = matching(e.app);
      for (core::Proto proto : protoList(e.proto)) {
        const std::string w = protoWord(proto);
        const std::string set = portSet(base + protoLetter(proto) + (e.inbound ? "i" : "o"), group, proto,
                                        e.inbound ? monitor::PortSelection::kBlockInbound : monitor::PortSelection::kOutgoing);
        const std::string local = w + (e.inbound ? " dport @" : " sport @") + set;
        const std::string rp = remotePorts.empty() ? "" : w + (e.inbound ? " sport " : " dport ") + remotePorts;
        // The loopback test is added only when the entry has no address condition; otherwise the
        // addresses alone decide.
        for (const AddrCond& c : conds) chain.push_back(join({c.text.empty() ? lo : "", local, c.text, rp, "drop"}));
      }
    } else if (e.inbound) {
      // Connections the remote side opens: the packets of the connection's
      // original direction.
      for (core::Proto proto : protoList(e.proto)) {
        const std::string w = protoWord(proto);
        const std::string rp = remotePorts.empty() ? "" : w + " sport " + remotePorts;
        for (const AddrCond& c : conds) {
          // Replies to connections opened from this machine travel in the other direction and are
          // not matched.
          chain.push_back(join({c.text.empty() ? lo : "", "meta l4proto " + w, "ct direction original", c.text, rp,
                                "drop"}));
        }
      }
    } else if (e.proto != core::Proto::kAny || !e.ports.empty()) {
      // Ports need a protocol in front of them, so port 53 with any protocol becomes one TCP and
      // one UDP rule.
      for (core::Proto proto : protoList(e.proto)) {
        const std::string w = protoWord(proto);
        const std::string rp = remotePorts.empty() ? "" : w + " dport " + remotePorts;
        for (const AddrCond& c : conds) {
          chain.push_back(join({c.text.empty() ? lo : "", "meta l4proto " + w, c.text, rp, "drop"}));
        }
      }
    } else {
      // With neither protocol nor ports given, the rule drops every protocol, not just TCP and
      // UDP.
      for (const AddrCond& c : conds) chain.push_back(join({c.text.empty() ? lo : "", c.text, "drop"}));
    }
    addrSets(base, r);
  }

  // Appends accept rules in pairs, one per chain, since a drop in either chain would break the
  // exchange. Allow entry 0 for an app, going out over UDP to port 53 at any address, gives "udp
  // sport @w0u udp dport 53 accept" going out and "udp dport @w0u udp sport 53 accept" coming in.
  // Both use the same port set.
  void allowRules(size_t index, const core::Block& e) {
    const RemoteAddrs r = remoteAddrs(e.remote, e.zone);
    if (!r.usable) return;
    const std::string zone = core::foldCase(e.zone);
    const std::string base = "w" + std::to_string(index);
    const std::string remotePorts = rangeOperand(e.ports);
    // Both lists name the same address sets, so addrSets is called once for the two directions.
    const std::vector<AddrCond> outConds = addrConds(base, r, zone, "daddr");
    const std::vector<AddrCond> inConds = addrConds(base, r, zone, "saddr");
    // Both directions of the matching traffic: the packets out to the remote
    // side and those back from it.
    auto pair = [&](const std::string& proto, const std::string& local) {
      const std::string w = proto.empty() ? "" : proto;
      // A port match already implies its protocol, so this test is written only when there is no
      // local port set.
      const std::string l4 = proto.empty() || !local.empty() ? "" : "meta l4proto " + proto;
      for (const AddrCond& c : outConds) {
        allowOut_.push_back(join({l4, local.empty() ? "" : w + " sport @" + local, c.text,
                                  remotePorts.empty() ? "" : w + " dport " + remotePorts, "accept"}));
      }
      for (const AddrCond& c : inConds) {
        allowIn_.push_back(join({l4, local.empty() ? "" : w + " dport @" + local, c.text,
                                 remotePorts.empty() ? "" : w + " sport " + remotePorts, "accept"}));
      }
    };
    if (!e.app.IsMachine()) {
      const auto& group = matching(e.app);
      for (core::Proto proto : protoList(e.proto)) {
        const std::string set = portSet(base + protoLetter(proto), group, proto,
                                        e.inbound ? monitor::PortSelection::kServing : monitor::PortSelection::kOutgoing);
        pair(protoWord(proto), set);
      }
    } else if (e.proto != core::Proto::kAny || !e.ports.empty()) {
      for (core::Proto proto : protoList(e.proto)) pair(protoWord(proto), "");
    } else {
      // The entry has no ports on this path, so the pair cannot write a port match that lacks a
      // protocol.
      pair("", "");
    }
    addrSets(base, r);
  }

  // Appends the policy's zone-wide drops. Their addresses come from the fixed sets alone, so
  // switching one on or off changes the shape and leads to a full load.
  void zoneRules() {
    const core::Policy& p = in_.policy;
    if (p.blockAll) {
      denyOut_.push_back("oifname != \"lo\" drop");
      denyIn_.push_back("iifname != \"lo\" drop");
      // Dropping everything covers the narrower zones, so their rules would be redundant.
      return;
    }
    if (p.blockInternet) {
      denyOut_.push_back("ip daddr != @nonet4 drop");
      denyOut_.push_back("ip6 daddr != @nonet6 drop");
      denyIn_.push_back("ip saddr != @nonet4 drop");
      denyIn_.push_back("ip6 saddr != @nonet6 drop");
    }
    if (p.blockLan) {
      denyOut_.push_back("ip daddr @lan4 drop");
      denyOut_.push_back("ip6 daddr @lan6 drop");
      denyIn_.push_back("ip saddr @lan4 drop");
      denyIn_.push_back("ip6 saddr @lan6 drop");
    }
  }

  const FwInput& in_;
  monitor::ProcSelector select_;
  // The order matters: updateBatch pairs the sets of two rulesets by position.
  std::vector<NftSet> sets_;
  std::vector<std::string> denyOut_, denyIn_, allowOut_, allowIn_;
};

// Address sets need the interval flag because their elements may be prefixes; ports are listed one
// by one and do without it.
const char* typeText(SetType t) {
  switch (t) {
    case SetType::kPort:
      return "type inet_service;";
    case SetType::kAddr4:
      return "type ipv4_addr; flags interval;";
    case SetType::kAddr6:
      return "type ipv6_addr; flags interval;";
  }
  return "";
}

// Callers check for an empty list first and leave the whole clause out.
void appendElements(std::string& out, const std::vector<std::string>& elems) {
  out += "{ ";
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += ", ";
    out += elems[i];
  }
  out += " }";
}

// Used by both shape() and batch(), so any change to a rule's text shows up as a different shape.
// The chains' policy is accept: a packet that no rule drops passes.
void appendChains(std::string& out, const Ruleset& r) {
  for (const auto& [name, hook, rules] :
       {std::tuple{kOutChain, "output", &r.out}, std::tuple{kInChain, "input", &r.in}}) {
    out += "  chain ";
    out += name;
    out += " {\n    type filter hook ";
    out += hook;
    out += " priority 0; policy accept;\n";
    for (const std::string& rule : *rules) {
      out += "    ";
      out += rule;
      out += '\n';
    }
    out += "  }\n";
  }
}

}  // namespace

// Splits an entry's prefixes by family after narrowing them to the zone. No prefixes means any
// address, while prefixes of which none survives make the entry unusable. The two must stay
// distinct, or an entry whose remotes all fell away would match everything.
RemoteAddrs remoteAddrs(const std::vector<core::Prefix>& prefixes, std::string_view zoneIn) {
  RemoteAddrs r;
  const std::string zone = core::foldCase(zoneIn);
  // An unknown zone returns before `usable` is set, so the callers skip the entry.
  if (!zone.empty() && zone != "lan" && zone != "internet") return r;
  if (prefixes.empty()) {
    r.usable = true;
    return r;
  }
  r.any = false;
  std::vector<core::Prefix> kept;
  auto add = [&](const core::Prefix& p) {
    for (const core::Prefix& k : kept) {
      if (monitor::contains(k, p)) return;
    }
    // Drop what the new one covers; prefixes either nest or are apart.
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const core::Prefix& k) { return monitor::contains(p, k); }),
               kept.end());
    kept.push_back(p);
  };
  for (const core::Prefix& raw : prefixes) {
    std::optional<core::Prefix> p = monitor::normPrefix(raw);
    if (!p) continue;
    if (zone == "lan") {
      for (const core::Prefix& l : monitor::lanPrefixes()) {
        if (monitor::contains(l, *p)) {
          add(*p);
        } else if (monitor::contains(*p, l)) {
          add(l);
        }
      }
    } else if (zone == "internet") {
      const auto& non = monitor::nonInternetPrefixes();
      if (std::any_of(non.begin(), non.end(), [&](const core::Prefix& n) { return monitor::contains(n, *p); })) {
        // Wholly inside a non-internet range, so no internet address can match. A prefix that is
        // only partly inside is kept, and addrConds excludes the rest.
        continue;
      }
      add(*p);
    } else {
      add(*p);
    }
  }
  for (const core::Prefix& p : kept) (p.Address().Is4() ? r.v4 : r.v6).push_back(prefixText(p));
  r.usable = !kept.empty();
  return r;
}

Ruleset render(const FwInput& in) {
  // With enforcement off the ruleset is empty, which makes reconcile remove an installed table.
  if (!in.policy.enforce) return {};
  return Builder(in).build();
}

// Describes the ruleset without its elements: set names and types in order, then the chains. Two
// rulesets with equal text differ at most in what their sets hold.
std::string Ruleset::shape() const {
  std::string out;
  for (const NftSet& s : sets) {
    out += s.name;
    out += ' ';
    out += typeText(s.type);
    out += '\n';
  }
  appendChains(out, *this);
  return out;
}

std::string Ruleset::batch() const {
  // Starting with the removal makes the load a replacement, whatever the table held before; an
  // empty ruleset is the removal alone.
  std::string out = removeBatch();
  if (empty()) return out;
  out += "table inet rarorere {\n";
  for (const NftSet& s : sets) {
    out += "  set ";
    out += s.name;
    out += " { ";
    out += typeText(s.type);
    if (!s.elements.empty()) {
      out += " elements = ";
      appendElements(out, s.elements);
    }
    out += " }\n";
  }
  appendChains(out, *this);
  out += "}\n";
  return out;
}

// Deleting a missing table is an error, while adding an existing one is not. Adding it first makes
// the pair work in both cases.
std::string removeBatch() { return "add table inet rarorere\ndelete table inet rarorere\n"; }

// Lists the element changes that lead from one ruleset to the other, and needs both to have the
// same shape, since sets are paired by position. A port set going from 80, 443 to 443, 8080 yields
// a delete of 80 and an add of 8080. The result is empty when no set gained or lost an element.
std::string updateBatch(const Ruleset& from, const Ruleset& to) {
  std::string out;
  const size_t n = std::min(from.sets.size(), to.sets.size());
  for (size_t i = 0; i < n; ++i) {
    const NftSet& a = from.sets[i];
    const NftSet& b = to.sets[i];
    if (a.elements == b.elements) continue;
    // The views point into the two rulesets' own strings, which do not change during the call.
    const std::unordered_set<std::string_view> had(a.elements.begin(), a.elements.end());
    const std::unordered_set<std::string_view> has(b.elements.begin(), b.elements.end());
    std::vector<std::string> gone, came;
    for (const std::string& e : a.elements) {
      if (!has.count(e)) gone.push_back(e);
    }
    for (const std::string& e : b.elements) {
      if (!had.count(e)) came.push_back(e);
    }
    if (!gone.empty()) {
      out += "delete element inet rarorere " + b.name + " ";
      appendElements(out, gone);
      out += '\n';
    }
    if (!came.empty()) {
      out += "add element inet rarorere " + b.name + " ";
      appendElements(out, came);
      out += '\n';
    }
  }
  return out;
}

}  // namespace rr::linuxfw
