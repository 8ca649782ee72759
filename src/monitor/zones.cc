/*
 * Sorts addresses into zones by fixed prefix tables and brings prefixes into one comparable form.
 * Each table is a function-local static, built on first call, and the combined one copies the
 * other two.
 */
#include "monitor/zones.h"

#include <initializer_list>

namespace rr::monitor {

namespace {

std::vector<core::Prefix> parseList(std::initializer_list<std::string_view> texts) {
  std::vector<core::Prefix> out;
  // The parse result is dereferenced unchecked, so each text must be a valid prefix.
  for (std::string_view t : texts) out.push_back(*core::ParsePrefix(t));
  return out;
}

}  // namespace

const std::vector<core::Prefix>& lanPrefixes() {
  static const std::vector<core::Prefix> kLan =
      parseList({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
                 "255.255.255.255/32", "fc00::/7", "fe80::/10", "ff00::/8"});
  return kLan;
}

const std::vector<core::Prefix>& localPrefixes() {
  static const std::vector<core::Prefix> kLocal = parseList({"127.0.0.0/8", "::1/128"});
  return kLocal;
}

const std::vector<core::Prefix>& nonInternetPrefixes() {
  static const std::vector<core::Prefix> kAll = [] {
    std::vector<core::Prefix> v = lanPrefixes();
    v.insert(v.end(), localPrefixes().begin(), localPrefixes().end());
    return v;
  }();
  return kAll;
}

std::string_view zoneOf(const core::Addr& addr) {
  core::Addr a = addr.Unmap();
  if (a.IsLoopback()) return "loopback";
  for (const core::Prefix& l : lanPrefixes()) {
    if (l.Contains(a)) return "lan";
  }
  return "internet";
}

std::optional<core::Prefix> normPrefix(const core::Prefix& p) {
  if (!p.IsValid()) return std::nullopt;
  core::Addr a = p.Address();
  int bits = p.Bits();
  if (a.Is4In6()) {
    if (bits <= 96) return std::nullopt;
    a = a.Unmap();
    bits -= 96;
  } else if (!a.Zone().empty()) {
    a = a.WithZone("");
  }
  core::Prefix out(a, bits);
  if (!out.IsValid()) return std::nullopt;
  return out.Masked();
}

bool contains(const core::Prefix& outer, const core::Prefix& inner) {
  if (!outer.IsValid() || !inner.IsValid()) return false;
  if (outer.Address().Is4() != inner.Address().Is4()) return false;
  return outer.Bits() <= inner.Bits() && outer.Contains(inner.Address());
}

}  // namespace rr::monitor
