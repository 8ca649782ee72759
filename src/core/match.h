// App and address matching: app keys and display names, app selectors,
// address zones, and the parsers for the port and remote conditions of rules.
// Schedule windows (TimeWindow::Active) are evaluated in match.cc as well.
//
// Everything here is a pure function holding no state: safe from any thread
// without locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "core/netaddr.h"
#include "core/records.h"

namespace rr::core {

// The path cleaned lexically (repeated separators, "." and ".." resolved,
// trailing separator dropped; "" becomes ".") and then lower-cased.
std::string normPath(std::string_view path);
// The text unchanged when it is longer than 4 characters and starts with
// "name:"; otherwise normPath of it.
std::string normPathKey(std::string_view keyOrPath);

// The key naming one application everywhere in the engine: normPath of the
// executable path cut after the first ".app" bundle folder; "name:" and the
// lower-cased name when there is no path; "system" when there is neither.
std::string AppKey(std::string_view path, std::string_view name);
// The bundle path when the path lies inside a ".app" bundle, else the path
// unchanged (neither cleaned nor lower-cased).
std::string AppPath(std::string_view path);
// The name shown to users: "Tool" for /Applications/Tool.app/Contents/MacOS/x,
// the last path element otherwise, the name without a path, else "System".
std::string AppDisplayName(std::string_view path, std::string_view name);

// Lower-case form used for keys and case-insensitive comparisons: ASCII plus
// the common Latin, Greek and Cyrillic capitals; other bytes unchanged.
std::string foldCase(std::string_view s);

inline constexpr std::string_view kZoneLoopback = "loopback";
inline constexpr std::string_view kZoneLAN = "lan";
inline constexpr std::string_view kZoneInternet = "internet";

// "loopback", "lan" or "internet" (an invalid address is "internet").
// IPv4-mapped addresses are classified by their IPv4 address.
std::string_view Zone(const Addr& addr);

// Port conditions: each element is split at ","; pieces are "N" or "N-M".
// Errors: "bad port %q", "bad port range %q".
base::Result<std::vector<PortRange>> ParsePorts(const std::vector<std::string>& list);

// The parsed remote conditions of a rule, in input order.
struct RemoteList {
  std::vector<Prefix> prefixes;
  std::vector<std::string> domains;
};
// Remote conditions: networks ("10.1.2.3/8" stored masked), single addresses
// (zones dropped), ranges "a-b" (as the shortest list of covering prefixes)
// and domain names ("*.Example.com." becomes "example.com").
base::Result<RemoteList> ParseRemote(const std::vector<std::string>& list);

// The shortest list of prefixes covering exactly first..last (inclusive).
// Both must be valid and of one family with first <= last; otherwise empty.
std::vector<Prefix> rangeToPrefixes(const Addr& first, const Addr& last);
// The highest address inside the prefix (no zone); invalid for an invalid
// prefix.
Addr lastAddr(const Prefix& p);

// Minute of the day (0..1439) of the instant's wall clock in its own offset.
int minutes(const base::Time& t);
// "H:MM" (trimmed; hours 0..24, minutes 0..59) -> minutes since midnight.
std::optional<int> parseHM(std::string_view text);

}  // namespace rr::core
