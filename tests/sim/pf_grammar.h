// A checker for the part of the pf.conf language our anchor uses, shared by
// the darwin tests (every rendered anchor must pass it) and the simulated
// pfctl (which refuses what it refuses).
//
// Accepted lines:
//   (blank)  and  # comment
//   table <NAME> [const] [persist] { ENTRY ... }
//       NAME: a letter or "_", then letters, digits and "_" (at most 31 in all);
//       ENTRY: [!]ADDRESS[/LEN] (IPv4 or IPv6, LEN within the family's width);
//       entries may be separated by blanks or commas; the braces may be empty.
//   ACTION [in|out] [log] [quick] [on IFACES] [inet|inet6] [proto PROTO]
//          (all | from HOST [port PORTS] to HOST [port PORTS]) [OPTIONS]
//       ACTION: pass, block, block drop, block return, dummynet;
//       IFACES: NAME, ! NAME, or { NAME ... } with NAME matching
//               ^[A-Za-z][A-Za-z0-9]{0,14}$;
//       PROTO:  tcp, udp, icmp, ipv6-icmp (or a list of them in braces);
//       HOST:   any, <table>, ! <table>, [!]ADDRESS[/LEN];
//       PORTS:  N, N:M (N <= M), or { ITEM ... }, ports 0 to 65535;
//       OPTIONS, each at most once: "flags S/SA" (and other flag sets, TCP
//       only), "no state" / "keep state" (pass only), "pipe N" (dummynet
//       only, and required there), "icmp6-type T" or "icmp6-type { T ... }"
//       (proto ipv6-icmp only).
// Also refused: port operands without proto tcp or udp, a table referenced by
// a rule but never defined, a table defined twice, a table after the first
// rule, any other character (quotes, control characters, "#" inside a rule).
//
// All functions are pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace rr::sim::pf {

// What a rule line says, as far as a caller of the checker needs it.
struct Rule {
  std::string action;  // "pass", "block", "dummynet"
  std::string dir;     // "in", "out" or ""
  std::optional<int> pipe;
  std::vector<std::string> tables;  // tables the rule refers to
  std::string text;                 // the line itself
};

struct Problem {
  int line = 0;  // 1-based
  std::string message;
};

// A whole anchor text: its tables, its rules, and what is wrong with it.
struct Ruleset {
  std::map<std::string, std::vector<std::string>> tables;
  std::vector<Rule> rules;
  std::vector<Problem> problems;

  bool ok() const { return problems.empty(); }
  // The pipe numbers the rules refer to.
  std::set<int> pipes() const;
};

// Checks one rule or table line (no line break). Returns "" when it is
// well-formed, else why not. Table references are not resolved here.
std::string CheckLine(std::string_view line);

// Parses one rule line; nullopt with `why` filled when it is malformed.
// Table lines, comments and blank lines are not rules.
std::optional<Rule> ParseRule(std::string_view line, std::string* why = nullptr);

// Parses a whole anchor text (lines separated by "\n"; a final line break is
// optional) and resolves table references.
Ruleset ParseAnchor(std::string_view text);

// The problems of ParseAnchor joined one per line as "line N: why", or "".
std::string Describe(const Ruleset& rs);

}  // namespace rr::sim::pf
