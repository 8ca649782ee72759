// The engine's nftables table ("inet rarorere"): what a Policy and the
// current socket list turn into. Nothing else on the system is touched: every
// command names this table.
//
// The table holds two base chains, "out" (hook output) and "in" (hook
// input), each in this order: the exemptions (DHCP, DHCPv6, IPv6 router and
// neighbour discovery), the allows, then the deny list (ask holds, default
// deny, blocks, zone switches) - the exemptions and allows only when the
// deny list is not empty, since an allow only opens a hole in a block. Every
// rule ends in accept or drop, so an allow opens a hole in any block.
//
// Per-app rules name the app's current local ports through named sets: per
// protocol its outgoing ports outbound and its serving ports inbound. The
// rules and the set declarations (the table's shape) follow from the policy
// alone; the sets' elements follow the sockets. A changed port set is
// therefore a change of elements only (updateBatch), never a reload.
//
// Nothing taken from outside reaches the text as syntax: set names are made
// from the entry's index ("b3to"), elements are port numbers and addresses
// formatted from parsed prefixes; app paths, names, labels and domains never
// appear. A rule without a remote address set never matches loopback ("lo"):
// loopback is blocked only by a rule that names its addresses.
//
// Rendering is deterministic: the same input gives identical sets, in the
// same order, with sorted elements.
//
// Thread safety: every function here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "monitor/apps.h"
#include "monitor/tracker.h"

namespace rr::linuxfw {

inline constexpr std::string_view kFamily = "inet";
inline constexpr std::string_view kTable = "rarorere";

// Everything one rendering needs.
struct FwInput {
  core::Policy policy;
  std::vector<monitor::ProcSockets> procs;  // sorted by process id
  core::AppSet blocked;                     // pending or refused ask answers (app keys)
  core::AppSet allowed;                     // held "allow" answers (app keys)
  int self = 0;                             // the engine's own process id
  const monitor::Exemptions* exempt = nullptr;  // the platform's system services; null: none
};

enum class SetType : uint8_t { kPort = 0, kAddr4 = 1, kAddr6 = 2 };

// One named set: its elements formatted ("443", "10.0.0.0/8", "fe80::1"),
// ports ascending, addresses as the policy listed them after normalising
// (duplicates and prefixes inside another dropped).
struct NftSet {
  std::string name;
  SetType type = SetType::kPort;
  std::vector<std::string> elements;

  friend bool operator==(const NftSet&, const NftSet&) = default;
};

struct Ruleset {
  std::vector<NftSet> sets;
  std::vector<std::string> out;  // rules of the "out" chain, in order
  std::vector<std::string> in;   // rules of the "in" chain

  bool empty() const { return out.empty() && in.empty(); }
  // The set declarations and the rules, without elements: two rulesets of
  // the same shape differ only in their sets' elements.
  std::string shape() const;
  // One batch that replaces the table with this ruleset: creates it, deletes
  // it (with whatever it held) and declares it anew, in one transaction.
  std::string batch() const;
  friend bool operator==(const Ruleset&, const Ruleset&) = default;
};

// The ruleset for the input; empty when nothing is enforced.
Ruleset render(const FwInput& in);

// The element changes that take the loaded ruleset `from` to `to`, which
// must have the same shape: per set, the elements that went and those that
// came, in one batch; "" when nothing changed.
std::string updateBatch(const Ruleset& from, const Ruleset& to);

// The batch that removes the table whatever it holds; nothing else.
std::string removeBatch();

// Remote prefixes of an entry for a zone ("lan", "internet" or ""),
// normalised, without duplicates or prefixes inside another, split by
// family; `usable` false when the entry must render nothing (an unknown
// zone, or prefixes of which none is left).
struct RemoteAddrs {
  bool usable = false;
  bool any = true;                  // no prefixes: every address (of the zone)
  std::vector<std::string> v4, v6;  // formatted prefixes
};
RemoteAddrs remoteAddrs(const std::vector<core::Prefix>& prefixes, std::string_view zone);

}  // namespace rr::linuxfw
