// What a backend observes: one socket of one process at one moment, as the
// platform's tools (or kernel interfaces) report it. Every backend turns its
// own listings into these rows and hands them to the Tracker.
//
// Thread safety: a plain value; no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "core/netaddr.h"
#include "core/records.h"

namespace rr::monitor {

// One socket of one process at one moment.
struct SockRow {
  int pid = 0;
  std::string name;  // process name as the tool printed it (may be shortened)
  core::Proto proto = core::Proto::kTCP;
  core::AddrPort local;   // normalised; "*" reads as the unspecified address, port 0
  core::AddrPort remote;
  std::string iface;      // empty when not reported
  std::string state;      // lower case, words joined by "-" ("listen", "syn-sent"); empty when not reported
  uint64_t in = 0;        // cumulative bytes received, 0 when not reported
  uint64_t out = 0;       // cumulative bytes sent

  friend bool operator==(const SockRow&, const SockRow&) = default;
};

}  // namespace rr::monitor
