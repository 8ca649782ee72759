// Builders shared by the anchor and rule-family tests: processes with their
// ports (the process, prefix and selector builders are the monitor tests'),
// and a check that a rendered anchor parses.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/netaddr.h"
#include "darwin/pf_anchor.h"
#include "monitor/apps.h"
#include "monitor/monitor_fixture.h"
#include "sim/pf_grammar.h"

namespace rr::darwin::testing {

using monitor::testing::byName;
using monitor::testing::byPath;
using monitor::testing::prefix;
using monitor::testing::proc;

// One process's sockets: (port, use bits) per protocol.
inline monitor::ProcSockets sockets(core::Proc p, std::initializer_list<std::pair<uint16_t, monitor::PortUse>> tcp,
                                    std::initializer_list<std::pair<uint16_t, monitor::PortUse>> udp = {}) {
  monitor::ProcSockets ps;
  ps.key = monitor::appKey(p);
  ps.proc = std::move(p);
  for (const auto& [port, use] : tcp) ps.tcp[port] |= use;
  for (const auto& [port, use] : udp) ps.udp[port] |= use;
  return ps;
}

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
