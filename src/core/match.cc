/*
 * Turns the raw text of rules (paths, names, ports, addresses, times) into comparable values and
 * tests processes, addresses and instants against them. Text comparison rests on foldCase:
 * normPath cleans a path and then folds it, and AppKey and AppMatch::Matches build on that.
 * ParseRemote reduces networks, single addresses and ranges to one list of prefixes, with domains
 * kept apart; its range case goes through rangeToPrefixes, which computes on addresses widened to
 * 128-bit integers. The time functions work in minutes since midnight, and TimeWindow parses its
 * edges again at each call.
 */
#include "core/match.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "core/settings.h"

namespace rr::core {
namespace {

using u128 = unsigned __int128;

constexpr std::string_view kAppSlash = ".app/";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 (length 1) for an invalid byte.
int32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  // The caller must pass i < s.size(). len stays 1 until the whole sequence has passed its checks,
  // so after a failure the caller resumes at the very next byte. Example: E2 82 AC gives 0x2, then
  // 0x82, then 0x20ac with len 3.
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int n;
  int32_t cp;
  if ((b & 0xe0) == 0xc0) {
    n = 2;
    cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3;
    cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return -1;
  }
  // A sequence cut off by the end of the text must be refused before its continuation bytes are
  // read.
  if (i + static_cast<size_t>(n) > s.size()) return -1;
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3f);
  }
  // Smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 AF would
  // decode to 0x2f, a second spelling of "/".
  static constexpr int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  len = static_cast<size_t>(n);
  return cp;
}

// Expects a code point that decodeRune accepted, since it checks no range itself. Example: 0x436
// becomes D0 B6.
void encodeRune(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The mapped ranges from 0xc0 up go from two-byte to two-byte code points, so folding never
// changes the encoded length. In Latin Extended-A capitals and small letters alternate, and the
// capitals are even up to 0x137, odd from 0x139 to 0x148, then even again.
int32_t lowerRune(int32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp < 0xc0) return cp;
  if (cp <= 0xde && cp != 0xd7) return cp + 32;                       // Latin-1
  if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) return cp + 1;       // Latin Extended-A
  if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) return cp + 1;
  if (cp >= 0x14a && cp <= 0x177 && cp % 2 == 0) return cp + 1;
  if (cp == 0x178) return 0xff;
  if ((cp == 0x179 || cp == 0x17b || cp == 0x17d)) return cp + 1;
  if (cp >= 0x391 && cp <= 0x3ab && cp != 0x3a2) return cp + 32;      // Greek
  if (cp >= 0x410 && cp <= 0x42f) return cp + 32;                     // Cyrillic
  if (cp >= 0x400 && cp <= 0x40f) return cp + 80;
  return cp;
}

// The last element of a path, as a shell's basename prints it.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  // Without this case the part after the last slash would be empty.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Position of ".app/" when it marks a bundle (position > 0), else npos.
size_t bundleCut(std::string_view path) {
  // The search is case-sensitive and needs the slash after ".app", so a path that ends in ".app"
  // is not cut. The first hit wins, so a bundle nested inside another one resolves to the outer
  // bundle.
  size_t i = path.find(kAppSlash);
  if (i == std::string_view::npos || i == 0) return std::string_view::npos;
  return i + 4;  // up to and including ".app"
}

// A decimal integer with an optional sign; fails on anything else or on
// overflow of 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, because signed overflow is undefined. v * 10 + digit fits exactly
    // when v is at most (INT64_MAX - digit) / 10. Keeping v non-negative also makes the final
    // negation fit.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

std::string_view trim(std::string_view s) { return base::TrimSpace(s); }

// The family is lost in the number, so whoever converts back with fromU128 must remember whether
// it was IPv4.
u128 toU128(const Addr& a) { return a.Is4() ? a.As4Uint() : (static_cast<u128>(a.Hi()) << 64) | a.Lo(); }

Addr fromU128(u128 v, bool v4) {
  if (v4) return Addr::From4Uint(static_cast<uint32_t>(v));
  return Addr::From128(static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v));
}

// Mask of the host bits of a prefix of `bits` in a family of `width` bits.
u128 hostMask(int bits, int width) {
  int host = width - bits;
  if (host <= 0) return 0;
  // Shifting a 128-bit value by 128 is undefined, so the /0 of IPv6 is answered separately.
  // Example for the line below: bits 8 of width 32 gives 24 host bits, 0xffffff.
  if (host >= 128) return ~static_cast<u128>(0);
  return (static_cast<u128>(1) << host) - 1;
}

}  // namespace

// The result has as many bytes as the input: valid sequences are re-encoded at the same length and
// invalid bytes are copied. AppMatch::Matches relies on this when it cuts a suffix from folded
// text.
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len;
    int32_t cp = decodeRune(s, i, len);
    if (cp < 0) {
      out.push_back(s[i]);  // invalid byte kept as is
    } else {
      encodeRune(out, lowerRune(cp));
    }
    i += len;
  }
  return out;
}

std::string normPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view el = path.substr(start, i - start);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // ".." removes the element before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it and a rooted one drops it: "../a" stays, "/../a" becomes
      // "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return foldCase(out);
}

std::string normPathKey(std::string_view keyOrPath) {
  // Name keys must bypass path cleaning, which would treat slashes in a name as separators:
  // "name:a/../b" would shrink to "b".
  if (keyOrPath.size() > 4 && keyOrPath.substr(0, 5) == "name:") return std::string(keyOrPath);
  return normPath(keyOrPath);
}

std::string AppKey(std::string_view path, std::string_view name) {
  if (!path.empty()) {
    // The cut comes before normPath because bundleCut looks at the original letter case.
    // "/Applications/Tool.app/Contents/MacOS/x" gives "/applications/tool.app", so all executables
    // inside one bundle share a key.
    size_t cut = bundleCut(path);
    return normPath(cut == std::string_view::npos ? path : path.substr(0, cut));
  }
  if (!name.empty()) return "name:" + foldCase(name);
  return "system";
}

std::string AppPath(std::string_view path) {
  size_t cut = bundleCut(path);
  return std::string(cut == std::string_view::npos ? path : path.substr(0, cut));
}

std::string AppDisplayName(std::string_view path, std::string_view name) {
  if (path.empty()) return name.empty() ? "System" : std::string(name);
  size_t cut = bundleCut(path);
  if (cut != std::string_view::npos) {
    std::string_view b = baseName(path.substr(0, cut));
    if (b.size() >= 4 && b.substr(b.size() - 4) == ".app") b.remove_suffix(4);
    return std::string(b);
  }
  return std::string(baseName(path));
}

bool AppMatch::Matches(const Proc& p) const {
  // A selector with a path ignores its name; one with neither matches every process.
  if (path.empty()) {
    if (name.empty()) return true;
    std::string a = foldCase(name), b = foldCase(p.name);
    if (a == b) return true;
    auto dropExe = [](std::string_view orig, std::string folded) {
      // The suffix is tested on the original spelling and cut from the folded text, so only a
      // lower-case ".exe" is dropped. "Tool.exe" and "tool" therefore match.
      if (orig.size() >= 4 && orig.substr(orig.size() - 4) == ".exe") folded.resize(folded.size() - 4);
      return folded;
    };
    return dropExe(name, std::move(a)) == dropExe(p.name, std::move(b));
  }
  if (p.path.empty()) return false;
  std::string pattern = normPath(path);
  std::string target = normPath(p.path);
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.pop_back();
    return target.compare(0, pattern.size(), pattern) == 0;
  }
  if (pattern.size() >= 4 && pattern.compare(pattern.size() - 4, 4, ".app") == 0) {
    if (target == pattern) return true;
    // The slash after the prefix keeps "/x/tool.app" from matching "/x/tool.appendix/y".
    return target.size() > pattern.size() && target.compare(0, pattern.size(), pattern) == 0 &&
           target[pattern.size()] == '/';
  }
  return target == pattern;
}

std::string_view Zone(const Addr& addr) {
  Addr a = addr.Unmap();
  if (!a.IsValid()) return kZoneInternet;
  if (a.IsLoopback()) return kZoneLoopback;
  if (a.IsPrivate() || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsUnspecified() ||
      a.IsLimitedBroadcast()) {
    return kZoneLAN;
  }
  return kZoneInternet;
}

base::Result<std::vector<PortRange>> ParsePorts(const std::vector<std::string>& list) {
  std::vector<PortRange> out;
  for (const std::string& el : list) {
    size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. Example: "80, 443-445" yields
    // 80-80 and 443-445; empty pieces are skipped.
    while (start <= el.size()) {
      size_t comma = el.find(',', start);
      if (comma == std::string::npos) comma = el.size();
      std::string_view piece = trim(std::string_view(el).substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;
      size_t dash = piece.find('-');
      std::string_view first = trim(piece.substr(0, dash));
      auto a = parseInt(first);
      // The range is checked on the 64-bit value, because the later cast to uint16_t would
      // silently wrap. Port 0 is accepted. A leading dash leaves the first number empty, so "-5"
      // fails here.
      if (!a || *a < 0 || *a > 65535) return base::Errorf("bad port {}", base::Quote(piece));
      int64_t b = *a;
      if (dash != std::string_view::npos) {
        auto second = parseInt(trim(piece.substr(dash + 1)));
        if (!second || *second < *a || *second > 65535) {
          return base::Errorf("bad port range {}", base::Quote(piece));
        }
        b = *second;
      }
      out.push_back(PortRange{static_cast<uint16_t>(*a), static_cast<uint16_t>(b)});
    }
  }
  return out;
}

base::Result<RemoteList> ParseRemote(const std::vector<std::string>& list) {
  RemoteList out;
  for (const std::string& raw : list) {
    std::string_view el = trim(raw);
    if (el.empty()) continue;
    // The order of attempts matters: a dotted address would also pass the domain test below, so
    // address forms are tried first.
    if (auto p = ParsePrefix(el)) {
      out.prefixes.push_back(p->Masked());
      continue;
    }
    if (auto a = ParseAddrDropZone(el)) {
      out.prefixes.emplace_back(*a, a->BitLen());
      continue;
    }
    size_t dash = el.find('-');
    if (dash != std::string_view::npos) {
      auto a = ParseAddrDropZone(trim(el.substr(0, dash)));
      auto b = ParseAddrDropZone(trim(el.substr(dash + 1)));
      // Unless both sides are addresses the text falls through to the domain test, because host
      // names may contain a dash too.
      if (a && b) {
        if (a->Is4() != b->Is4()) return base::Errorf("the range {} mixes IPv4 and IPv6", base::Quote(el));
        if (*b < *a) {
          return base::Errorf("the range {} runs backwards (the first address must be the lower one)",
                              base::Quote(el));
        }
        for (const Prefix& p : rangeToPrefixes(*a, *b)) out.prefixes.push_back(p);
        continue;
      }
    }
    std::string_view d = el;
    if (d.size() >= 2 && d.substr(0, 2) == "*.") d.remove_prefix(2);
    if (!d.empty() && d.back() == '.') d.remove_suffix(1);
    std::string dom = foldCase(d);
    // A name needs a dot, so a bare word such as "localhost" is refused. Refusing "/" keeps a
    // malformed network from being stored as a domain, and a star is accepted only as the leading
    // "*." removed above.
    bool bad = dom.empty() || dom.find_first_of(" /*") != std::string::npos || dom.find('.') == std::string::npos ||
               dom[0] == '.' || dom.find("..") != std::string::npos;
    if (bad) return base::Errorf("not an address, network or domain: {}", base::Quote(el));
    out.domains.push_back(std::move(dom));
  }
  return out;
}

Addr lastAddr(const Prefix& p) {
  if (!p.IsValid()) return Addr();
  const Addr& a = p.Address();
  int width = a.BitLen();
  return fromU128(toU128(a) | hostMask(p.Bits(), width), a.Is4());
}

std::vector<Prefix> rangeToPrefixes(const Addr& first, const Addr& last) {
  std::vector<Prefix> out;
  if (!first.IsValid() || !last.IsValid() || first.Is4() != last.Is4() || last < first) return out;
  const bool v4 = first.Is4();
  const int width = v4 ? 32 : 128;
  const u128 top = v4 ? 0xffffffffu : ~static_cast<u128>(0);
  u128 cur = toU128(first);
  const u128 end = toU128(last);
  while (true) {
    int len = width;
    while (len > 0) {
      u128 mask = hostMask(len - 1, width);
      if ((cur & mask) != 0) break;
      if ((cur | mask) > end) break;
      --len;
    }
    out.emplace_back(fromU128(cur, v4), len);
    u128 lastOf = cur | hostMask(len, width);
    // Must come before the increment: adding 1 to the highest IPv6 address would wrap to zero and
    // the loop would start over.
    if (lastOf >= end || lastOf == top) break;
    cur = lastOf + 1;
  }
  return out;
}

int minutes(const base::Time& t) {
  base::Civil c = t.Calendar();
  return c.hour * 60 + c.minute;
}

std::optional<int> parseHM(std::string_view text) {
  text = trim(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = parseInt(text.substr(0, colon));
  auto m = parseInt(text.substr(colon + 1));
  // Hour 24 lets a window run to the end of the day: "24:00" is 1440, above any minute of the
  // clock. Spaces around the colon fail, because parseInt does not trim.
  if (!h || !m || *h < 0 || *h > 24 || *m < 0 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

void TimeWindow::EdgeMinutes(std::vector<int>& out) const {
  auto f = parseHM(from);
  auto e = parseHM(to);
  // Such windows have no edges, since Active then depends on the day alone. Otherwise both edges
  // are appended and what out already holds is kept.
  if (!f || !e || *f == *e) return;
  out.push_back(*f);
  out.push_back(*e);
}

bool TimeWindow::Active(const base::Time& t) const {
  base::Civil c = t.Calendar();
  const int today = c.weekday;
  const int m = c.hour * 60 + c.minute;
  auto onDay = [this](int d) { return days.empty() || std::find(days.begin(), days.end(), d) != days.end(); };
  auto f = parseHM(from);
  auto e = parseHM(to);
  // Unreadable or equal edges mean the whole of each selected day.
  if (!f || !e || *f == *e) return onDay(today);
  // The start belongs to the window and the end does not, so back-to-back windows do not overlap.
  if (*f < *e) return onDay(today) && *f <= m && m < *e;
  if (onDay(today) && m >= *f) return true;
  // A window over midnight belongs to the day it starts on. With 22:00 to 06:00 (1320 to 360) on
  // day 5, 05:00 on day 6 is still active because the day before is looked up; adding 6 modulo 7
  // steps back one day and turns 0 into 6.
  return m < *e && onDay((today + 6) % 7);
}

}  // namespace rr::core
