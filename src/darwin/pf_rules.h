// The pf rule families: which rules each part of a Policy turns into.
//
//   ask rules           apps awaiting or refused an answer: all their ports
//   default-deny rules  every app not known, not answered, not exempt
//   block rules         one set per entry of Policy.blocks
//   zone rules          block everything, the internet or the LAN
//   allow rules         one set per entry of Policy.allows
//   limit rules         dummynet pipes, one per packet
//
// The anchor holds, in this order: the exemption rules, the allow rules and
// the deny list (ask, default deny, blocks, zones) - all only when the deny
// list is not empty, since allows only open holes in blocks - then the limit
// rules. Every rule is final, so an allow entry opens a hole in any block.
// Per-app rules name the app's current local ports; app groups are taken in
// ascending app-key order and ports ascending, so the text is deterministic.
//
// Thread safety: a Renderer is one rendering's working state; use it from one
// thread. appBlock and protoList are pure.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "darwin/pf_anchor.h"

namespace rr::darwin {

// Where a rule family puts its rules, one at a time and in order. Rendering
// writes each rule's line as it comes instead of collecting thousands of rule
// records first; the list-returning forms collect them.
using RuleSink = std::function<void(Rule&&)>;

// The rules that cut one app off on every local port it uses: per protocol
// (TCP, then UDP) its outgoing ports outbound and its serving ports inbound.
std::vector<Rule> appBlock(const std::vector<const monitor::ProcSockets*>& group);
void appBlock(const std::vector<const monitor::ProcSockets*>& group, const RuleSink& out);

// (tcp) for TCP, (udp) for UDP, (tcp, udp) for any other value.
std::vector<core::Proto> protoList(core::Proto p);

class Renderer {
 public:
  // `in` must outlive the renderer.
  explicit Renderer(const AnchorInput& in);

  // Each family as a list, and written to a sink.
  std::vector<Rule> askRules();
  std::vector<Rule> defaultDenyRules();
  std::vector<Rule> blockRules(size_t index, const core::Block& entry);
  std::vector<Rule> allowRules(size_t index, const core::Block& entry);
  std::vector<Rule> zoneRules();
  std::vector<Rule> limitRules();
  void askRules(const RuleSink& out);
  void defaultDenyRules(const RuleSink& out);
  void blockRules(size_t index, const core::Block& entry, const RuleSink& out);
  void allowRules(size_t index, const core::Block& entry, const RuleSink& out);
  void zoneRules(const RuleSink& out);
  void limitRules(const RuleSink& out);

  // The process groups of the input whose process the selector names, in
  // input order. The reference stays valid for the renderer's lifetime.
  const std::vector<const monitor::ProcSockets*>& matching(const core::AppMatch& app);

  // The whole anchor (the input's policy must be enforced).
  Anchor render();

  // Tables registered by the rules produced so far, by name.
  const std::map<std::string, std::vector<std::string>>& tables() const { return tables_; }
  // Pipe numbers the limit rules produced so far refer to.
  const std::set<int>& usedPipes() const { return usedPipes_; }

 private:

  // The address text of a side, registering its table.
  std::string address(const RemoteSide& side);
  // Processes not exempt and grouped by app key, ascending.
  std::map<std::string, std::vector<const monitor::ProcSockets*>> groups(bool (Renderer::*keep)(size_t) const) const;
  bool askBlocked(size_t i) const;
  bool denied(size_t i) const;

  const AnchorInput& in_;
  monitor::ProcSelector select_;
  std::optional<std::string> servingUdp_;  // inbound-block UDP ports of all processes
  std::map<std::string, std::vector<std::string>> tables_;
  std::set<int> usedPipes_;
};

}  // namespace rr::darwin
