// The address zones every backend and the ask bookkeeping agree on: which
// remote addresses are loopback, on the local network ("lan") or on the
// internet, and the prefix helpers that entries' remote lists go through.
// The packet filter of a backend must draw the same lines as these, or an
// answer and the rule rendered from it would disagree.
//
// Thread safety: every function here is pure; the returned lists are
// immutable and built once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/netaddr.h"

namespace rr::monitor {

// Private, link-local, multicast and broadcast ranges, in a fixed order.
const std::vector<core::Prefix>& lanPrefixes();
// 127.0.0.0/8 and ::1/128.
const std::vector<core::Prefix>& localPrefixes();
// The LAN list followed by the local list.
const std::vector<core::Prefix>& nonInternetPrefixes();

// "loopback", "lan" or "internet" (IPv4-mapped addresses unmapped first).
std::string_view zoneOf(const core::Addr& a);
// Masked, without zone; an IPv4-mapped IPv6 prefix becomes IPv4 (dropped
// when its length is 96 or less); nullopt for an invalid prefix.
std::optional<core::Prefix> normPrefix(const core::Prefix& p);
// Same family, outer not longer than inner, inner's address inside outer.
bool contains(const core::Prefix& outer, const core::Prefix& inner);

}  // namespace rr::monitor
