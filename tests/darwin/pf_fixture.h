// Builders shared by the anchor, rule-family and ask tests: processes with
// their ports, prefixes, and a check that a rendered anchor parses.
#ifndef RR_TESTS_DARWIN_PF_FIXTURE_H_
#define RR_TESTS_DARWIN_PF_FIXTURE_H_

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/netaddr.h"
#include "darwin/apps.h"
#include "darwin/pf_anchor.h"
#include "sim/pf_grammar.h"

namespace rr::darwin::testing {

inline core::Proc proc(int pid, std::string path, std::string name, std::string user = "alice") {
  core::Proc p;
  p.pid = pid;
  p.path = std::move(path);
  p.name = std::move(name);
  p.user = std::move(user);
  return p;
}

// One process's sockets: (port, use bits) per protocol.
inline ProcSockets sockets(core::Proc p, std::initializer_list<std::pair<uint16_t, PortUse>> tcp,
                           std::initializer_list<std::pair<uint16_t, PortUse>> udp = {}) {
  ProcSockets ps;
  ps.key = appKey(p);
  ps.proc = std::move(p);
  for (const auto& [port, use] : tcp) ps.tcp[port] |= use;
  for (const auto& [port, use] : udp) ps.udp[port] |= use;
  return ps;
}

inline core::Prefix prefix(std::string_view text) {
  auto p = core::ParsePrefix(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(core::Prefix());
}

inline core::AppMatch byPath(std::string path) { return core::AppMatch{std::move(path), ""}; }
inline core::AppMatch byName(std::string name) { return core::AppMatch{"", std::move(name)}; }

// Every line of the text parses as pf.conf and every table a rule names is
// defined; the header opens every non-empty anchor.
inline ::testing::AssertionResult WellFormed(const std::string& text) {
  if (text.empty()) return ::testing::AssertionSuccess();
  if (text.rfind(std::string(kAnchorHeader), 0) != 0) return ::testing::AssertionFailure() << "no header";
  if (text.back() != '\n') return ::testing::AssertionFailure() << "no final line break";
  sim::pf::Ruleset rs = sim::pf::ParseAnchor(text);
  if (!rs.ok()) return ::testing::AssertionFailure() << sim::pf::Describe(rs) << "\n" << text;
  return ::testing::AssertionSuccess();
}

inline const char* const kExemptions =
    "pass quick inet proto udp from any port 68 to any port 67 no state\n"
    "pass quick inet proto udp from any port 67 to any port 68 no state\n"
    "pass quick inet6 proto udp from any port 546 to any port 547 no state\n"
    "pass quick inet6 proto udp from any port 547 to any port 546 no state\n"
    "pass quick inet6 proto ipv6-icmp all icmp6-type { routersol routeradv neighbrsol neighbradv } no state\n";

}  // namespace rr::darwin::testing

#endif  // RR_TESTS_DARWIN_PF_FIXTURE_H_
