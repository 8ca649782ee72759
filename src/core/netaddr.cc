/*
 * Turns address text into fixed-size values and back, and tests, orders, hashes and steps those
 * values. An address is two 64-bit halves plus a byte holding family and zone length. IPv4 values
 * are stored in IPv4-mapped form in the low half, so both families share the code for bytes,
 * ordering and hashing, and that byte alone tells them apart. Parsing runs through parseAddr,
 * which picks parse4 or parse6; writing runs through AppendTo, which the port and prefix forms
 * extend. Prefixes mask and compare the same halves.
 */
#include "core/netaddr.h"

#include <algorithm>
#include <cstring>

namespace rr::core {
namespace {

constexpr uint64_t kV4MappedPrefix = 0x0000ffff00000000ULL;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted IPv4 with exactly four parts 0..255, no leading zeros.
bool parse4(std::string_view s, uint32_t& out) {
  uint32_t v = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    // Runs at the start of each part, so an empty part fails here, as in "1..2.3" or after a final
    // dot.
    if (i >= s.size() || !isDigit(s[i])) return false;
    size_t start = i;
    unsigned n = 0;
    while (i < s.size() && isDigit(s[i])) {
      n = n * 10 + static_cast<unsigned>(s[i] - '0');
      // Tested after each digit, so n never grows past 2559 and a long run of digits cannot
      // overflow it.
      if (n > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;
    v = (v << 8) | n;
    ++parts;
    if (parts == 4) break;
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
  if (i != s.size()) return false;
  // The caller's value is written only on success; the failure paths leave it untouched.
  out = v;
  return true;
}

// IPv6 without zone into 16 bytes.
bool parse6(std::string_view s, std::array<uint8_t, 16>& out) {
  std::array<uint8_t, 16> b{};
  int ellipsis = -1;  // byte index where "::" sits
  int n = 0;          // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      out = b;
      return true;
    }
  }
  while (i < s.size()) {
    // Text remains although all 16 bytes are filled, so there are too many groups. Since n is
    // even, this also keeps b[n] and b[n + 1] inside the array.
    if (n >= 16) return false;
    // Hex group, or a dotted IPv4 tail.
    size_t start = i;
    // A hex group and the first part of a dotted tail look alike until the '.', so the digits are
    // read as hex first; parse4 then rereads them from start.
    unsigned v = 0;
    int digits = 0;
    while (i < s.size()) {
      int h = hexVal(s[i]);
      if (h < 0) break;
      v = (v << 4) | static_cast<unsigned>(h);
      ++digits;
      if (digits > 4) return false;
      ++i;
    }
    if (digits == 0) return false;
    if (i < s.size() && s[i] == '.') {
      // IPv4 tail: must be last and fit.
      if (n > 12) return false;
      uint32_t v4;
      if (!parse4(s.substr(start), v4)) return false;
      b[n] = static_cast<uint8_t>(v4 >> 24);
      b[n + 1] = static_cast<uint8_t>(v4 >> 16);
      b[n + 2] = static_cast<uint8_t>(v4 >> 8);
      b[n + 3] = static_cast<uint8_t>(v4);
      n += 4;
      i = s.size();
      break;
    }
    b[n] = static_cast<uint8_t>(v >> 8);
    b[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // With two "::" the number of zero groups in each would be ambiguous.
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;  // trailing single ':'
    }
  }
  if (n < 16) {
    if (ellipsis < 0) return false;
    // Opens the gap that "::" stands for. For "1::2", n is 4 and ellipsis is 2, so shift is 12:
    // bytes 2 and 3 move to 14 and 15, then bytes 2 to 13 are cleared. Copying from the end down
    // keeps bytes from being overwritten before they move.
    int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) b[k + shift] = b[k];
    for (int k = ellipsis; k < ellipsis + shift; ++k) b[k] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  out = b;
  return true;
}

std::optional<Addr> parseAddr(std::string_view text, bool keepZone) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c == ':') {
      std::string_view zone;
      size_t pct = text.find('%');
      std::string_view body = text;
      if (pct != std::string_view::npos) {
        zone = text.substr(pct + 1);
        body = text.substr(0, pct);
        if (zone.empty()) return std::nullopt;
        // WithZone would quietly drop a zone that is too long, so the length has to be refused
        // here. It does not matter when the zone is thrown away anyway.
        if (keepZone && zone.size() > Addr::kMaxZoneLen) return std::nullopt;
      }
      std::array<uint8_t, 16> b;
      if (!parse6(body, b)) return std::nullopt;
      Addr a = Addr::From16(b);
      if (keepZone && !zone.empty()) a = a.WithZone(zone);
      return a;
    }
    if (c == '.') {
      uint32_t v;
      if (!parse4(text, v)) return std::nullopt;
      return Addr::From4Uint(v);
    }
  }
  return std::nullopt;
}

bool parsePort(std::string_view s, uint16_t& port) {
  // Five digits reach at most 99999, so v cannot overflow before the range test. Leading zeros are
  // accepted: "00080" gives 80.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

size_t put4(char* p, uint32_t v) {
  char* start = p;
  // Takes the octets from the most significant down and writes at most 15 characters. The
  // remainder in the tens digit matters above 99: 205 gives 2, then 20 % 10 = 0, then 5.
  for (int k = 3; k >= 0; --k) {
    unsigned o = (v >> (k * 8)) & 0xff;
    if (o >= 100) *p++ = static_cast<char>('0' + o / 100);
    if (o >= 10) *p++ = static_cast<char>('0' + (o / 10) % 10);
    *p++ = static_cast<char>('0' + o % 10);
    if (k) *p++ = '.';
  }
  return static_cast<size_t>(p - start);
}

size_t putHex16(char* p, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* start = p;
  bool started = false;
  for (int sh = 12; sh >= 0; sh -= 4) {
    unsigned d = (v >> sh) & 0xf;
    // Skips leading zeros but keeps inner ones, and the last digit is written even when it is
    // zero: 0x0db8 gives "db8", 0 gives "0".
    if (d || started || sh == 0) {
      *p++ = kHex[d];
      started = true;
    }
  }
  return static_cast<size_t>(p - start);
}

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  return From4Uint(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                   static_cast<uint32_t>(b[2]) << 8 | b[3]);
}

Addr Addr::From4Uint(uint32_t v) {
  Addr a;
  a.hi_ = 0;
  a.lo_ = kV4MappedPrefix | v;
  a.meta_ = meta(4, 0);
  return a;
}

// Folds the bytes in most significant first, so that comparing the halves as numbers matches
// comparing the bytes in network order.
Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  uint64_t hi = 0, lo = 0;
  for (int k = 0; k < 8; ++k) hi = hi << 8 | b[k];
  for (int k = 8; k < 16; ++k) lo = lo << 8 | b[k];
  return From128(hi, lo);
}

Addr Addr::From128(uint64_t hi, uint64_t lo) {
  Addr a;
  a.hi_ = hi;
  a.lo_ = lo;
  a.meta_ = meta(6, 0);
  return a;
}

bool Addr::Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }

// The IPv4 value already sits in the low 32 bits, so taking those is enough. The category tests
// call this first and then need only one rule per family.
Addr Addr::Unmap() const { return Is4In6() ? From4Uint(static_cast<uint32_t>(lo_)) : *this; }

int Addr::BitLen() const {
  switch (family()) {
    case 4:
      return 32;
    case 6:
      return 128;
    default:
      return 0;
  }
}

std::array<uint8_t, 4> Addr::As4() const {
  uint32_t v = As4Uint();
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

uint32_t Addr::As4Uint() const { return static_cast<uint32_t>(lo_); }

std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b{};
  for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(hi_ >> (56 - 8 * k));
  for (int k = 0; k < 8; ++k) b[8 + k] = static_cast<uint8_t>(lo_ >> (56 - 8 * k));
  return b;
}

// Clears the old zone before anything else, so each early return yields an address without one. An
// empty zone is therefore the way to strip it, as the Prefix constructor does.
Addr Addr::WithZone(std::string_view zone) const {
  Addr a = *this;
  std::memset(a.zone_, 0, sizeof a.zone_);
  a.meta_ = meta(family(), 0);
  if (!Is6() || zone.empty() || zone.size() > kMaxZoneLen) return a;
  std::memcpy(a.zone_, zone.data(), zone.size());
  a.meta_ = meta(6, zone.size());
  return a;
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.As4Uint() >> 24) == 127;
  return a.Is6() && a.hi_ == 0 && a.lo_ == 1;
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.Is4()) {
    uint32_t v = a.As4Uint();
    // Each shift leaves just the network bits: 172.16/12 keeps the top 12, so 172.16 to 172.31 all
    // give 0xac1, while 172.32 gives 0xac2.
    return (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8;
  }
  // The top 7 bits are compared, so both the fc and fd first bytes match.
  return a.Is6() && (a.hi_ >> 57) == (0xfcULL >> 1);
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.As4Uint() >> 16) == 0xa9fe;
  // Keeps the top 10 bits, so first groups from fe80 to febf match.
  return a.Is6() && (a.hi_ >> 54) == (0xfe80ULL >> 6);
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.As4Uint() >> 28) == 0xe;
  return a.Is6() && (a.hi_ >> 56) == 0xff;
}

bool Addr::IsLinkLocalMulticast() const {
  Addr a = Unmap();
  if (a.Is4()) return (a.As4Uint() >> 8) == 0xe00000;
  return a.Is6() && (a.hi_ >> 48) == 0xff02;
}

bool Addr::IsInterfaceLocalMulticast() const {
  Addr a = Unmap();
  return a.Is6() && (a.hi_ >> 48) == 0xff01;
}

bool Addr::IsUnspecified() const {
  if (Is4()) return As4Uint() == 0;
  return Is6() && hi_ == 0 && lo_ == 0;
}

bool Addr::IsLimitedBroadcast() const { return Is4() && As4Uint() == 0xffffffffu; }

bool Addr::IsGlobalUnicast() const {
  Addr a = Unmap();
  if (!a.IsValid()) return false;
  if (a.Is4() && (a.As4Uint() == 0 || a.IsLimitedBroadcast())) return false;
  return !a.IsUnspecified() && !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

Addr Addr::Next() const {
  Addr a = *this;
  if (Is4()) {
    if (As4Uint() == 0xffffffffu) return Addr();
    // The sum is rebuilt under the mapped prefix; the wrap test above keeps it from carrying into
    // the prefix bits.
    a.lo_ = kV4MappedPrefix | (As4Uint() + 1);
    return a;
  }
  if (!Is6()) return Addr();
  if (hi_ == ~0ULL && lo_ == ~0ULL) return Addr();
  a.lo_ = lo_ + 1;
  // A low half that became zero has wrapped, so the carry goes into the high half.
  if (a.lo_ == 0) a.hi_ = hi_ + 1;
  return a;
}

Addr Addr::Prev() const {
  Addr a = *this;
  if (Is4()) {
    if (As4Uint() == 0) return Addr();
    a.lo_ = kV4MappedPrefix | (As4Uint() - 1);
    return a;
  }
  if (!Is6()) return Addr();
  if (hi_ == 0 && lo_ == 0) return Addr();
  // Borrows from the high half before the low half wraps from zero to all ones.
  if (lo_ == 0) a.hi_ = hi_ - 1;
  a.lo_ = lo_ - 1;
  return a;
}

size_t Addr::AppendTo(char* buf) const {
  char* p = buf;
  if (Is4()) return put4(p, As4Uint());
  if (!Is6()) return 0;
  if (Is4In6()) {
    std::memcpy(p, "::ffff:", 7);
    p += 7;
    p += put4(p, static_cast<uint32_t>(lo_));
  } else {
    unsigned g[8];
    for (int k = 0; k < 4; ++k) g[k] = static_cast<unsigned>((hi_ >> (48 - 16 * k)) & 0xffff);
    for (int k = 0; k < 4; ++k) g[4 + k] = static_cast<unsigned>((lo_ >> (48 - 16 * k)) & 0xffff);
    // Finds the zero run to shorten. The strict comparison below keeps the first of equal runs:
    // 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5 and becomes "2001:db8::1:0:0:1".
    int bestStart = -1, bestLen = 0;
    for (int k = 0; k < 8;) {
      if (g[k] != 0) {
        ++k;
        continue;
      }
      int s = k;
      while (k < 8 && g[k] == 0) ++k;
      if (k - s > bestLen && k - s >= 2) {
        bestStart = s;
        bestLen = k - s;
      }
    }
    for (int k = 0; k < 8; ++k) {
      if (k == bestStart) {
        *p++ = ':';
        *p++ = ':';
        // Jumps to the last group of the run; the loop's own ++k then moves past it.
        k += bestLen - 1;
        continue;
      }
      // The group right after "::" needs no further colon. Without a run, bestStart + bestLen is
      // -1 and matches no group.
      if (k > 0 && k != bestStart + bestLen) *p++ = ':';
      p += putHex16(p, g[k]);
    }
  }
  if (zoneLen()) {
    *p++ = '%';
    std::memcpy(p, zone_, static_cast<size_t>(zoneLen()));
    p += zoneLen();
  }
  return static_cast<size_t>(p - buf);
}

std::string Addr::String() const {
  char buf[kMaxTextLen];
  return std::string(buf, AppendTo(buf));
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = a.hi_ <=> b.hi_; c != 0) return c;
  if (auto c = a.lo_ <=> b.lo_; c != 0) return c;
  int r = a.Zone().compare(b.Zone());
  return r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

size_t Addr::Hash() const {
  uint64_t h = hi_ * 0x9e3779b97f4a7c15ULL ^ (lo_ + 0x632be59bd9b4e019ULL);
  h = (h ^ (h >> 31)) * 0x94d049bb133111ebULL;
  // Mixes in the family and zone length, without which an IPv4 address and its mapped IPv6 twin
  // would collide. Only fields that operator== compares go into the hash, so equal addresses hash
  // alike.
  h ^= static_cast<uint64_t>(meta_) << 56;
  for (int k = 0; k < zoneLen(); ++k) h = (h ^ static_cast<uint8_t>(zone_[k])) * 0x100000001b3ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

std::optional<Addr> ParseAddr(std::string_view text) { return parseAddr(text, true); }

std::optional<Addr> ParseAddrDropZone(std::string_view text) { return parseAddr(text, false); }

std::string AddrPort::String() const {
  // The extra 8 bytes hold two brackets, a colon and up to five port digits.
  char buf[Addr::kMaxTextLen + 8];
  char* p = buf;
  if (addr_.Is6()) *p++ = '[';
  p += addr_.AppendTo(p);
  if (addr_.Is6()) *p++ = ']';
  *p++ = ':';
  char digits[5];
  int n = 0;
  unsigned v = port_;
  // Digits come out last first and are reversed below. Running the body at least once makes port 0
  // print as "0".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return std::string(buf, static_cast<size_t>(p - buf));
}

std::optional<AddrPort> ParseAddrPort(std::string_view text) {
  // The last colon separates the port, as an IPv6 host contains colons of its own.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  uint16_t port;
  if (!parsePort(text.substr(colon + 1), port)) return std::nullopt;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    auto a = ParseAddr(host.substr(1, host.size() - 2));
    if (!a || !a->Is6()) return std::nullopt;
    return AddrPort(*a, port);
  }
  auto a = ParseAddr(host);
  // An IPv6 host without brackets is refused, because in "::1:53" the last group cannot be told
  // from a port. Brackets around IPv4 are refused above.
  if (!a || !a->Is4()) return std::nullopt;
  return AddrPort(*a, port);
}

Prefix::Prefix(const Addr& addr, int bits) {
  // Returning early leaves the default bits_ of -1, which is what IsValid tests.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone({});
  bits_ = static_cast<int16_t>(bits);
}

namespace {
// Mask of the top `bits` bits of a 64-bit half, bits in 0..64.
uint64_t topMask(int bits) { return bits <= 0 ? 0 : bits >= 64 ? ~0ULL : ~0ULL << (64 - bits); }
}  // namespace

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  if (addr_.Is4()) {
    uint32_t v = addr_.As4Uint();
    uint32_t m = bits_ == 0 ? 0 : ~0u << (32 - bits_);
    return Prefix(Addr::From4Uint(v & m), bits_);
  }
  // The length is split over the halves: /48 masks the high half with 48 bits and the low one with
  // -16, which topMask turns into 0. For /96 the high mask is full and the low one has 32 bits.
  uint64_t hi = addr_.Hi() & topMask(bits_);
  uint64_t lo = addr_.Lo() & topMask(bits_ - 64);
  return Prefix(Addr::From128(hi, lo), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid()) return false;
  // An IPv4-mapped IPv6 address counts as IPv6 here, so it must go through Unmap before being
  // tested against an IPv4 prefix.
  if (a.Is4() != addr_.Is4()) return false;
  if (addr_.Is4()) {
    uint32_t m = bits_ == 0 ? 0 : ~0u << (32 - bits_);
    // XOR leaves the differing bits and the mask drops those in the host part, so neither side
    // needs masking first.
    return ((a.As4Uint() ^ addr_.As4Uint()) & m) == 0;
  }
  return ((a.Hi() ^ addr_.Hi()) & topMask(bits_)) == 0 && ((a.Lo() ^ addr_.Lo()) & topMask(bits_ - 64)) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.Is4() != o.addr_.Is4()) return false;
  const Prefix& shorter = bits_ <= o.bits_ ? *this : o;
  const Prefix& longer = bits_ <= o.bits_ ? o : *this;
  return shorter.Contains(longer.addr_);
}

std::string Prefix::String() const {
  if (!IsValid()) return {};
  char buf[Addr::kMaxTextLen + 5];
  size_t n = addr_.AppendTo(buf);
  buf[n++] = '/';
  if (bits_ >= 100) buf[n++] = static_cast<char>('0' + bits_ / 100);
  if (bits_ >= 10) buf[n++] = static_cast<char>('0' + (bits_ / 10) % 10);
  buf[n++] = static_cast<char>('0' + bits_ % 10);
  return std::string(buf, n);
}

std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
  if (auto c = a.IsValid() <=> b.IsValid(); c != 0) return c;
  if (auto c = a.addr_.BitLen() <=> b.addr_.BitLen(); c != 0) return c;
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  return a.addr_ <=> b.addr_;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  // The Prefix constructor would silently strip a zone, so it is refused while still visible in
  // the text.
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto a = ParseAddr(addrText);
  if (!a) return std::nullopt;
  // Three digits reach at most 999, so the sum below cannot overflow.
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (!isDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return std::nullopt;
  return Prefix(*a, bits);
}

}  // namespace rr::core
