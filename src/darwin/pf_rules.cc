/*
 * Builds the pf rules of one anchor from a policy and a list of processes with their sockets. The
 * rules written here know no processes, so an app is expressed through the local ports its sockets
 * hold. Each rule family hands its rules to a sink, and the overloads that return a vector collect
 * the same output. render runs the families into one buffer and then arranges the parts. On the
 * way they fill shared state, the tables and pipes that written rules refer to, so the tables can
 * be printed only after the families have run.
 */
#include "darwin/pf_rules.h"

#include <utility>

#include "core/match.h"
#include "darwin/exempt.h"
#include "monitor/apps.h"

namespace rr::darwin {

namespace {

Rule makeRule(std::string_view action, std::string_view dir) {
  Rule r;
  r.action = std::string(action);
  r.dir = std::string(dir);
  return r;
}

// The rules a family writes, as a list.
template <typename Family>
std::vector<Rule> collect(Family&& family) {
  std::vector<Rule> out;
  family([&out](Rule&& r) { out.push_back(std::move(r)); });
  return out;
}

// Anything but UDP reads as "tcp", kAny included, so callers expand kAny with protoList first or
// leave the protocol out.
std::string protoText(core::Proto p) { return p == core::Proto::kUDP ? "udp" : "tcp"; }

std::string pipeOpt(int num) { return "pipe " + std::to_string(num); }

}  // namespace

std::vector<core::Proto> protoList(core::Proto p) {
  if (p == core::Proto::kTCP) return {core::Proto::kTCP};
  if (p == core::Proto::kUDP) return {core::Proto::kUDP};
  return {core::Proto::kTCP, core::Proto::kUDP};
}

std::vector<Rule> appBlock(const std::vector<const monitor::ProcSockets*>& group) {
  return collect([&](const RuleSink& out) { appBlock(group, out); });
}

// Outgoing traffic is matched by its source port, traffic to a served port by its destination
// port. If the group sends from TCP 50000 and 50001, the rule is "block drop out quick proto tcp
// from any port 50000:50001 to any", given that unset addresses are "any".
void appBlock(const std::vector<const monitor::ProcSockets*>& group, const RuleSink& out) {
  for (core::Proto proto : {core::Proto::kTCP, core::Proto::kUDP}) {
    std::string outgoing = portOperand(SelectPorts(group, proto, PortSelection::kOutgoing));
    // An empty port list must not become a rule: without a port it would block the protocol for
    // the whole machine.
    if (!outgoing.empty()) {
      Rule r = makeRule("block drop", "out");
      r.proto = protoText(proto);
      r.fromPort = std::move(outgoing);
      out(std::move(r));
    }
    std::string serving = portOperand(SelectPorts(group, proto, PortSelection::kServing));
    if (!serving.empty()) {
      Rule r = makeRule("block drop", "in");
      r.proto = protoText(proto);
      r.toPort = std::move(serving);
      out(std::move(r));
    }
  }
}

Renderer::Renderer(const AnchorInput& in) : in_(in), select_(in.procs, in.policy.knownApps) {}

const std::vector<const monitor::ProcSockets*>& Renderer::matching(const core::AppMatch& app) {
  return select_.matching(app);
}

// Returns the operand and registers the table for printing. Registering the same name again keeps
// the first entries, so a name must stand for one list; the fixed zone tables rely on this when
// several entries use them.
std::string Renderer::address(const RemoteSide& side) {
  if (side.table.empty()) return "any";
  tables_.try_emplace(side.table, side.entries);
  return (side.negated ? "! <" : "<") + side.table + ">";
}

// The index serves both in_.procs and select_, which must stay in the same order. A known app is
// left alone even when its key is blocked.
bool Renderer::askBlocked(size_t i) const {
  const monitor::ProcSockets& ps = in_.procs[i];
  return monitor::inKeySet(in_.blocked, ps.proc) && !select_.info(i).known;
}

bool Renderer::denied(size_t i) const {
  const monitor::ProcSockets& ps = in_.procs[i];
  if (ps.proc.pid == 0 || ps.proc.pid == in_.self || monitor::systemExempt(macExemptions(), ps.proc)) return false;
  // Processes with an answer of their own are not denied by default: allowed ones stay open, and
  // blocked ones already get their rules from askRules.
  if (select_.info(i).known || monitor::inKeySet(in_.allowed, ps.proc) || monitor::inKeySet(in_.blocked, ps.proc)) {
    return false;
  }
  return true;
}

// Processes sharing a key share one port list, and the ordered map gives the same rule order
// whatever the order of the processes. The pointers lead into in_.procs and are valid only as long
// as it is. Processes without a key are skipped.
std::map<std::string, std::vector<const monitor::ProcSockets*>> Renderer::groups(
    bool (Renderer::*keep)(size_t) const) const {
  std::map<std::string, std::vector<const monitor::ProcSockets*>> out;
  for (size_t i = 0; i < in_.procs.size(); ++i) {
    const monitor::ProcSockets& ps = in_.procs[i];
    if (ps.key.empty() || !(this->*keep)(i)) continue;
    out[ps.key].push_back(&ps);
  }
  return out;
}

std::vector<Rule> Renderer::askRules() {
  return collect([&](const RuleSink& out) { askRules(out); });
}

void Renderer::askRules(const RuleSink& out) {
  if (in_.blocked.empty()) return;
  for (const auto& [key, group] : groups(&Renderer::askBlocked)) appBlock(group, out);
}

std::vector<Rule> Renderer::defaultDenyRules() {
  return collect([&](const RuleSink& out) { defaultDenyRules(out); });
}

void Renderer::defaultDenyRules(const RuleSink& out) {
  if (!in_.policy.defaultDeny) return;
  for (const auto& [key, group] : groups(&Renderer::denied)) appBlock(group, out);
}

std::vector<Rule> Renderer::blockRules(size_t index, const core::Block& entry) {
  return collect([&](const RuleSink& out) { blockRules(index, entry, out); });
}

// The index becomes part of the table's name, "al_block3" for index 3, so it must differ between
// entries that have prefixes.
void Renderer::blockRules(size_t index, const core::Block& entry, const RuleSink& sink) {
  RemoteSide side = remote("block", index, entry.remote, entry.zone);
  if (!side.usable) return;
  size_t written = 0;
  // Counts what is written, so that the table is registered at the end only if some rule names it.
  auto out = [&](Rule&& r) {
    ++written;
    sink(std::move(r));
  };
  const std::string remotePorts = rangeOperand(entry.ports);
  // Spelled out here because address() would register the table before it is known whether a rule
  // follows.
  const std::string addr = side.table.empty() ? "any" : (side.negated ? "! <" : "<") + side.table + ">";

  if (!entry.app.IsMachine()) {
    const auto& group = matching(entry.app);
    for (core::Proto proto : protoList(entry.proto)) {
      if (entry.inbound) {
        std::string local = portOperand(SelectPorts(group, proto, PortSelection::kBlockInbound));
        // Without local ports the rule would hit every process, so this protocol is skipped.
        if (local.empty()) continue;
        Rule r = makeRule("block drop", "in");
        r.proto = protoText(proto);
        // Inbound, the peer is the source: the entry's ports are then the peer's source ports, and
        // the app's own ports are the destination.
        r.from = addr;
        r.fromPort = remotePorts;
        r.toPort = std::move(local);
        out(std::move(r));
      } else {
        std::string local = portOperand(SelectPorts(group, proto, PortSelection::kOutgoing));
        if (local.empty()) continue;
        Rule r = makeRule("block drop", "out");
        r.proto = protoText(proto);
        r.fromPort = std::move(local);
        r.to = addr;
        r.toPort = remotePorts;
        out(std::move(r));
      }
    }
  } else {
    // With no table the rule matches any address, loopback included, so local traffic is kept out
    // by interface instead.
    const bool notLo0 = side.table.empty();
    if (entry.inbound) {
      for (core::Proto proto : protoList(entry.proto)) {
        Rule r = makeRule("block drop", "in");
        r.notLo0 = notLo0;
        r.proto = protoText(proto);
        r.from = addr;
        r.fromPort = remotePorts;
        if (proto == core::Proto::kTCP) {
          // Matches packets with SYN set and ACK clear, which open a connection. Replies to
          // connections the machine opened carry ACK and get through; without the flags they would
          // be dropped too.
          r.opts = "flags S/SA";
        } else {
          // UDP has no opening packet to match, so the block covers only the ports selected for
          // inbound blocking over all processes. The list is the same for every entry, so it is
          // worked out once and kept; with no such port there is no rule.
          if (!servingUdp_) servingUdp_ = portOperand(SelectPorts(in_.procs, proto, PortSelection::kBlockInbound));
          if (servingUdp_->empty()) continue;
          r.toPort = *servingUdp_;
        }
        out(std::move(r));
      }
    } else if (entry.proto != core::Proto::kAny || !entry.ports.empty()) {
      // A port needs a protocol in pf, so an entry for any protocol with port 443 becomes one TCP
      // and one UDP rule.
      for (core::Proto proto : protoList(entry.proto)) {
        Rule r = makeRule("block drop", "out");
        r.notLo0 = notLo0;
        r.proto = protoText(proto);
        r.to = addr;
        r.toPort = remotePorts;
        out(std::move(r));
      }
    } else {
      // With neither protocol nor ports, a single rule without "proto" also covers traffic such as
      // ICMP.
      Rule r = makeRule("block drop", "out");
      r.notLo0 = notLo0;
      r.to = addr;
      out(std::move(r));
    }
  }
  if (written > 0) address(side);
}

std::vector<Rule> Renderer::allowRules(size_t index, const core::Block& entry) {
  return collect([&](const RuleSink& out) { allowRules(index, entry, out); });
}

// Follows blockRules: an unusable side writes nothing, and the table is registered only once a
// rule names it. For an app, the entry's direction chooses which of its ports are opened, while
// packets pass both ways on them.
void Renderer::allowRules(size_t index, const core::Block& entry, const RuleSink& out) {
  RemoteSide side = remote("allow", index, entry.remote, entry.zone);
  if (!side.usable) return;
  size_t written = 0;
  const std::string remotePorts = rangeOperand(entry.ports);
  const std::string addr = side.table.empty() ? "any" : (side.negated ? "! <" : "<") + side.table + ">";

  // The passes keep no state, so each needs its mirror for the replies. With local port 50000 and
  // remote port 443, one passes out from 50000 to 443 and the other in from 443 to 50000. An empty
  // local means any local port.
  auto pair = [&](core::Proto proto, bool withProto, const std::string& local) {
    Rule o = makeRule("pass", "out");
    if (withProto) o.proto = protoText(proto);
    o.fromPort = local;
    o.to = addr;
    o.toPort = remotePorts;
    o.opts = "no state";
    Rule i = makeRule("pass", "in");
    if (withProto) i.proto = protoText(proto);
    i.from = addr;
    i.fromPort = remotePorts;
    i.toPort = local;
    i.opts = "no state";
    out(std::move(o));
    out(std::move(i));
    written += 2;
  };

  if (!entry.app.IsMachine()) {
    const auto& group = matching(entry.app);
    PortSelection sel = entry.inbound ? PortSelection::kServing : PortSelection::kOutgoing;
    for (core::Proto proto : protoList(entry.proto)) {
      std::string local = portOperand(SelectPorts(group, proto, sel));
      // An empty list is skipped here because pair would read it as any port and open the machine
      // rather than the app.
      if (!local.empty()) pair(proto, true, local);
    }
  } else if (entry.proto != core::Proto::kAny || !entry.ports.empty()) {
    for (core::Proto proto : protoList(entry.proto)) pair(proto, true, "");
  } else {
    pair(core::Proto::kAny, false, "");
  }
  if (written > 0) address(side);
}

std::vector<Rule> Renderer::zoneRules() {
  return collect([&](const RuleSink& out) { zoneRules(out); });
}

void Renderer::zoneRules(const RuleSink& out) {
  const core::Policy& p = in_.policy;
  // Blocking everything already covers both zones, so no zone rules follow. Loopback stays open.
  if (p.blockAll) {
    for (const char* dir : {"out", "in"}) {
      Rule r = makeRule("block drop", dir);
      r.notLo0 = true;
      out(std::move(r));
    }
    return;
  }
  auto zonePair = [&](std::string_view zone) {
    // Without prefixes remote returns one of the fixed zone tables, so the kind and index passed
    // here have no effect. The table can be registered at once, since both rules are always
    // written.
    std::string addr = address(remote("block", 0, {}, zone));
    Rule o = makeRule("block drop", "out");
    o.to = addr;
    Rule i = makeRule("block drop", "in");
    i.from = addr;
    out(std::move(o));
    out(std::move(i));
  };
  if (p.blockInternet) zonePair("internet");
  if (p.blockLan) zonePair("lan");
}

std::vector<Rule> Renderer::limitRules() {
  return collect([&](const RuleSink& out) { limitRules(out); });
}

void Renderer::limitRules(const RuleSink& out) {
  const std::vector<AppLimit> merged = mergeLimits(in_.policy.limits);
  if (merged.empty()) return;

  // Which directions of which entries take part, and through which pipe.
  struct Part {
    bool on = false;
    int pipe = 0;
  };
  std::vector<std::array<Part, 2>> parts(merged.size());
  for (size_t e = 0; e < merged.size(); ++e) {
    for (int d : {kDirIn, kDirOut}) {
      // A rate of 0 means no limit in this direction. A limit with no entry in in_.pipes is left
      // out as well, so that no rule names a pipe number that was not supplied.
      if (merged[e].dir[d].rate == 0) continue;
      auto it = in_.pipes.find(pipeKeyOf(merged[e], d));
      if (it == in_.pipes.end()) continue;
      parts[e][d] = Part{true, it->second};
    }
  }

  // Each process goes, per direction, to at most one app limit: the lowest
  // rate, and at an equal rate a shared pipe before a per-connection one.
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<std::array<size_t, 2>> best(in_.procs.size(), {kNone, kNone});
  for (size_t e = 0; e < merged.size(); ++e) {
    const AppLimit& l = merged[e];
    // Machine limits do not compete for processes; they get their own rules below.
    if (l.id == "machine" || (!parts[e][kDirIn].on && !parts[e][kDirOut].on)) continue;
    for (const monitor::ProcSockets* ps : matching(l.app)) {
      // matching must return pointers into in_.procs, since the distance from its start is the
      // process's index.
      size_t i = static_cast<size_t>(ps - in_.procs.data());
      for (int d : {kDirIn, kDirOut}) {
        if (!parts[e][d].on) continue;
        size_t& b = best[i][d];
        if (b == kNone) {
          b = e;
          continue;
        }
        const DirLimit& kept = merged[b].dir[d];
        const DirLimit& cand = l.dir[d];
        // At equal rates a shared pipe replaces a per-connection one, as all connections together
        // are held to the rate. On a full tie the earlier entry stays.
        if (cand.rate < kept.rate || (cand.rate == kept.rate && kept.perConn && !cand.perConn)) b = e;
      }
    }
  }

  // Names that validIfaceName rejects are dropped before they can reach the rule text.
  std::vector<std::string> ifaces;
  for (const std::string& name : in_.ifaces) {
    if (validIfaceName(name)) ifaces.push_back(name);
  }

  // The processes given to each entry, per direction, in input order.
  std::vector<std::array<std::vector<const monitor::ProcSockets*>, 2>> givenTo(merged.size());
  for (size_t i = 0; i < in_.procs.size(); ++i) {
    for (int d : {kDirIn, kDirOut}) {
      if (best[i][d] != kNone) givenTo[best[i][d]][d].push_back(&in_.procs[i]);
    }
  }

  // Held back until the app rules are out: the first match decides, so a machine rule in front
  // would take the packets meant for an app's own pipe.
  std::vector<Rule> machine;
  for (size_t e = 0; e < merged.size(); ++e) {
    if (merged[e].id == "machine") {
      for (int d : {kDirOut, kDirIn}) {
        if (!parts[e][d].on) continue;
        Rule r = makeRule("dummynet", dirWord(d));
        r.ifaces = ifaces;
        // With no usable interface name the limit applies everywhere except loopback.
        r.notLo0 = ifaces.empty();
        r.opts = pipeOpt(parts[e][d].pipe);
        usedPipes_.insert(parts[e][d].pipe);
        machine.push_back(std::move(r));
      }
      continue;
    }
    const auto& given = givenTo[e];
    for (core::Proto proto : {core::Proto::kTCP, core::Proto::kUDP}) {
      for (int d : {kDirOut, kDirIn}) {
        if (!parts[e][d].on || given[d].empty()) continue;
        std::string local = portOperand(SelectPorts(given[d], proto, PortSelection::kAll));
        // A rule without a port would send every process's traffic of this protocol through the
        // app's pipe.
        if (local.empty()) continue;
        Rule r = makeRule("dummynet", dirWord(d));
        r.notLo0 = true;
        r.proto = protoText(proto);
        if (d == kDirOut) {
          r.fromPort = std::move(local);
        } else {
          r.toPort = std::move(local);
        }
        r.opts = pipeOpt(parts[e][d].pipe);
        // Recorded only next to a written rule, so the anchor lists just the pipes its text uses.
        usedPipes_.insert(parts[e][d].pipe);
        out(std::move(r));
      }
    }
  }
  for (Rule& r : machine) out(std::move(r));
}

Anchor Renderer::render() {
  // Each rule's line is written as the rule is produced, into one buffer: the
  // deny list first, because the exemptions and allows are written only when
  // it is not empty, then those, then the limits. The final text puts the
  // tables the rules registered in front and the parts in anchor order. The
  // buffer is reserved on the generous side (untouched room costs nothing),
  // so writing never moves what is already written.
  size_t estimate = 4096;
  for (const monitor::ProcSockets& ps : in_.procs) estimate += 96 * (4 + ps.tcp.size() / 4 + ps.udp.size() / 4);
  estimate += 160 * (in_.policy.blocks.size() + in_.policy.allows.size() + in_.policy.limits.size());
  std::string body;
  body.reserve(estimate);
  const RuleSink write = [&body](Rule&& r) {
    r.AppendTo(body);
    body += '\n';
  };
  askRules(write);
  defaultDenyRules(write);
  for (size_t i = 0; i < in_.policy.blocks.size(); ++i) blockRules(i, in_.policy.blocks[i], write);
  zoneRules(write);
  // The two offsets cut the buffer into parts: the deny list up to denyEnd, exemptions and allows
  // up to headEnd, limits after that.
  const size_t denyEnd = body.size();
  if (denyEnd > 0) {
    for (const Rule& r : exemptionRules()) {
      r.AppendTo(body);
      body += '\n';
    }
    for (size_t j = 0; j < in_.policy.allows.size(); ++j) allowRules(j, in_.policy.allows[j], write);
  }
  const size_t headEnd = body.size();
  limitRules(write);

  Anchor a;
  // No rules means an empty anchor, without even the header.
  if (body.empty()) return a;
  size_t size = kAnchorHeader.size() + body.size();
  for (const auto& [name, entries] : tables_) {
    // The 20 covers the fixed text around a name and its entries: 7 characters for "table <", 9
    // for "> const {" and 3 for the closing brace line, 19 in all. Each entry adds one more for
    // its space.
    size += name.size() + 20;
    for (const std::string& e : entries) size += e.size() + 1;
  }
  a.text.reserve(size);
  a.text += kAnchorHeader;
  for (const auto& [name, entries] : tables_) {
    a.text += "table <";
    a.text += name;
    a.text += "> const {";
    for (const std::string& e : entries) {
      a.text += ' ';
      a.text += e;
    }
    a.text += " }\n";
  }
  const std::string_view all(body);
  // The passes must come before the blocks: every rule is quick, so a block in front would win
  // over the exception to it.
  a.text += all.substr(denyEnd, headEnd - denyEnd);  // exemptions and allows
  a.text += all.substr(0, denyEnd);                  // the deny list
  a.text += all.substr(headEnd);                     // limits
  a.pipes = usedPipes_;
  return a;
}

}  // namespace rr::darwin
