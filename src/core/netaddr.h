// IP address value types shared by every module: Addr, AddrPort and Prefix.
//
// All three are small, trivially copyable values (no heap allocation). An
// IPv6 zone ("%en0") is stored inline; zones longer than kMaxZoneLen are
// refused by the parsers. Every function here is pure and thread-safe.
//
// Order: invalid values first, then IPv4 before IPv6, then by numeric value,
// then (IPv6 only) by zone text. Text forms follow inet_ntop / RFC 5952:
// lower-case hex, leading zeros dropped, the longest run of two or more zero
// groups written as "::" (the first one on a tie), IPv4-mapped addresses in
// dotted form ("::ffff:1.2.3.4").
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rr::core {

// Finalizer of splitmix64: every input bit reaches every output bit, so
// hashes combined from it spread well over a table of any size.
constexpr uint64_t HashMix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Folds the well-mixed hash `v` into the running hash `seed`; the order of
// the folds matters (a ^ b and b ^ a differ).
constexpr uint64_t HashCombine(uint64_t seed, uint64_t v) {
  return HashMix((seed * 0x9e3779b97f4a7c15ULL) ^ v);
}

class Addr {
 public:
  static constexpr size_t kMaxZoneLen = 15;

  // The invalid (absent) address.
  constexpr Addr() = default;

  static Addr From4(std::array<uint8_t, 4> b);
  // IPv4 from its value in host order: 0x0a000001 is 10.0.0.1.
  static Addr From4Uint(uint32_t v);
  // IPv6 from 16 bytes in network order. An IPv4-mapped value stays IPv6.
  static Addr From16(const std::array<uint8_t, 16>& b);
  // IPv6 from its two 64-bit halves in host order.
  static Addr From128(uint64_t hi, uint64_t lo);

  bool IsValid() const { return family() != 0; }
  bool Is4() const { return family() == 4; }
  bool Is6() const { return family() == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address (zone dropped);
  // any other address unchanged.
  Addr Unmap() const;
  // 0 for the invalid address, 32 for IPv4, 128 for IPv6.
  int BitLen() const;

  std::array<uint8_t, 4> As4() const;    // only meaningful for Is4() / Is4In6()
  uint32_t As4Uint() const;              // host order
  std::array<uint8_t, 16> As16() const;  // IPv4 as ::ffff:a.b.c.d
  uint64_t Hi() const { return hi_; }    // 128-bit value, high half (IPv4: 0)
  uint64_t Lo() const { return lo_; }    // low half (IPv4: 0x0000ffff'aabbccdd)

  std::string_view Zone() const { return {zone_, static_cast<size_t>(zoneLen())}; }
  // The same address with the given zone; IPv4 and invalid addresses and
  // zones longer than kMaxZoneLen give an unchanged copy without a zone.
  Addr WithZone(std::string_view zone) const;

  // Category tests. IPv4-mapped addresses are judged by their IPv4 address
  // (except IsUnspecified, which is 0.0.0.0 or :: only).
  bool IsLoopback() const;                 // 127.0.0.0/8, ::1
  bool IsPrivate() const;                  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLinkLocalUnicast() const;         // 169.254/16, fe80::/10
  bool IsMulticast() const;                // 224/4, ff00::/8
  bool IsLinkLocalMulticast() const;       // 224.0.0.0/24, ff02::/16
  bool IsInterfaceLocalMulticast() const;  // ff01::/16
  bool IsUnspecified() const;              // 0.0.0.0, ::
  bool IsLimitedBroadcast() const;         // 255.255.255.255
  bool IsGlobalUnicast() const;

  // The next / previous address of the same family (zone kept); the invalid
  // address when that would wrap around.
  Addr Next() const;
  Addr Prev() const;

  // Canonical text ("" for the invalid address), zone appended as "%zone".
  std::string String() const;
  // Writes the text into buf (no terminator) and returns its length;
  // buf must hold kMaxTextLen bytes.
  static constexpr size_t kMaxTextLen = 46 + 1 + kMaxZoneLen;
  size_t AppendTo(char* buf) const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.hi_ == b.hi_ && a.lo_ == b.lo_ && a.meta_ == b.meta_ && a.Zone() == b.Zone();
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

  size_t Hash() const;

 private:
  int family() const { return meta_ >> 4 == 0 ? 0 : (meta_ >> 4 == 1 ? 4 : 6); }
  int zoneLen() const { return meta_ & 0x0f; }
  static uint8_t meta(int family, size_t zlen) {
    return static_cast<uint8_t>(((family == 4 ? 1 : family == 6 ? 2 : 0) << 4) | (zlen & 0x0f));
  }

  uint64_t hi_ = 0;
  uint64_t lo_ = 0;
  uint8_t meta_ = 0;  // high nibble: 0 invalid, 1 IPv4, 2 IPv6; low nibble: zone length
  char zone_[kMaxZoneLen] = {};
};

// Strict parse of one address: dotted IPv4 with exactly four decimal parts,
// no leading zeros ("01.2.3.4" is refused); IPv6 with at most one "::", hex
// groups of 1 to 4 digits, an optional dotted IPv4 tail, and an optional
// non-empty "%zone" (IPv6 only, at most Addr::kMaxZoneLen characters).
std::optional<Addr> ParseAddr(std::string_view text);
// As ParseAddr, but a zone of any length is accepted and dropped.
std::optional<Addr> ParseAddrDropZone(std::string_view text);

// An address and a port. Text "1.2.3.4:80", "[::1]:53", "[fe80::1%en0]:53".
class AddrPort {
 public:
  constexpr AddrPort() = default;
  AddrPort(const Addr& addr, uint16_t port) : addr_(addr), port_(port) {}

  const Addr& Address() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.port_ <=> b.port_;
  }
  // Addr::Hash is already mixed; the port only needs spreading over it.
  size_t Hash() const {
    return static_cast<size_t>(addr_.Hash() ^ ((port_ + 1ULL) * 0x9e3779b97f4a7c15ULL));
  }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// "1.2.3.4:80" or "[v6]:port"; the port is decimal 0..65535.
std::optional<AddrPort> ParseAddrPort(std::string_view text);

// An IP network: an address and a prefix length. The address keeps whatever
// host bits it was given (use Masked() for the network address); zones are
// never part of a prefix.
class Prefix {
 public:
  constexpr Prefix() = default;
  // Invalid when the address is invalid or bits is outside 0..BitLen().
  Prefix(const Addr& addr, int bits);

  bool IsValid() const { return bits_ >= 0; }
  const Addr& Address() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

  // The same prefix with the host bits cleared.
  Prefix Masked() const;
  // Whether the address lies in the network. Families must agree (an IPv4
  // address is not in an IPv6 prefix, nor the other way round); the address's
  // zone plays no part.
  bool Contains(const Addr& a) const;
  bool Overlaps(const Prefix& o) const;

  // "10.0.0.0/8", "" for the invalid prefix.
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  // Invalid first, then family, then length, then address.
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b);
  size_t Hash() const {
    return static_cast<size_t>(HashMix(addr_.Hash() ^ static_cast<uint64_t>(bits_ + 1)));
  }

 private:
  Addr addr_;
  int16_t bits_ = -1;
};

// "addr/len" with a decimal length without leading zeros; the address may
// not carry a zone. Host bits are kept.
std::optional<Prefix> ParsePrefix(std::string_view text);

}  // namespace rr::core

template <>
struct std::hash<rr::core::Addr> {
  size_t operator()(const rr::core::Addr& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<rr::core::AddrPort> {
  size_t operator()(const rr::core::AddrPort& a) const noexcept { return a.Hash(); }
};
template <>
struct std::hash<rr::core::Prefix> {
  size_t operator()(const rr::core::Prefix& p) const noexcept { return p.Hash(); }
};
