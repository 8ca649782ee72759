/*
 * Walks byte strings to decode, quote, split and format them, with no shared state beyond one
 * locale handle created on first use. DecodeRune carries the UTF-8 side: Quote, ValidUTF8 and
 * ToValidUTF8 advance by the width it returns, so a bad byte costs one step and decoding resumes
 * at the next. Quote then asks IsPrint whether a rune goes out as is or as an escape.
 * FormatDuration fills its buffer from the end towards the front, so its helpers take a start
 * position and return the new one.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace rr::base {

// The lead byte fixes the length, and the payload bits of each byte are then joined. E2 82 AC
// gives 0x2000 | 0x80 | 0x2C = U+20AC with width 3. The first byte is read unchecked, so pos must
// lie inside s.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* r) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t n = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *r = c0;
    return 1;
  }
  *r = kRuneError;
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and leads
  // above 0xF4 would pass U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return 1;
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (c0 < 0xE0) {
    // The length test must come first, here and in the longer forms: it stops the read before
    // bytes that a truncated sequence does not have.
    if (n < 2 || !cont(p[1])) return 1;
    *r = (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c0 < 0xF0) {
    if (n < 3 || !cont(p[1]) || !cont(p[2])) return 1;
    if (c0 == 0xE0 && p[1] < 0xA0) return 1;   // overlong
    if (c0 == 0xED && p[1] >= 0xA0) return 1;  // surrogate
    *r = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (n < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 1;
  if (c0 == 0xF0 && p[1] < 0x90) return 1;  // overlong
  if (c0 == 0xF4 && p[1] >= 0x90) return 1;  // beyond U+10FFFF
  *r = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
       (p[3] & 0x3F);
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they are replaced before the
  // length is chosen.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// Runes that the C library may call printable but that are spaces, separators
// or format/private-use characters, which Go does not print as is.
bool IsSpaceOrFormat(char32_t r) {
  struct Range { char32_t lo, hi; };
  static constexpr Range kRanges[] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
      {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The table is sorted and its ranges do not overlap, so the search can stop at the first range
  // that starts above r. New ranges must be inserted in order.
  for (const Range& g : kRanges) {
    if (r < g.lo) return false;
    if (r <= g.hi) return true;
  }
  return false;
}

locale_t Utf8Locale() {
  // The static is initialised once even with concurrent first calls, and the handle is kept until
  // the process ends. It stays null when neither spelling of the locale is installed.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

const char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first; bits of v above 4 * digits are dropped.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Writes the fractional part of v / 10^prec without trailing zeros into the
// buffer ending at w; returns the new start and v / 10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come off the low end, so zeros are skipped only until the first non-zero one. With prec
  // 3, 1500 writes ".5" and 1050 writes ".05", both leaving 1 in *rest; 1000 writes nothing, not
  // even the point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write no digit at all for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r > 0x10FFFF) return false;
  if (IsSpaceOrFormat(r)) return false;
  locale_t loc = Utf8Locale();
  // Without a UTF-8 locale, whatever passed the range checks above counts as printable.
  if (loc == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    // The width tells a bad byte from a real U+FFFD in the text, which decodes to the same rune
    // but with width 3 and is not escaped as a byte.
    if (w == 1 && r == kRuneError) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += w;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out.append("\\u");
            AppendHex(out, r, 4);
          } else {
            out.append("\\U");
            AppendHex(out, r, 8);
          }
      }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

std::string FormatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit in int64_t.
  if (neg) u = 0 - u;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer is filled backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up, u becomes whole seconds here. 90 s leaves u = 90, writes "30", then u =
    // 1 gives "1m30s". Minutes are written before hours are tested, so 3600 s gives "1h0m0s".
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps the count, so a text shorter than the prefix compares unequal.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test keeps the subtraction from wrapping around.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view CutLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  // With no newline everything is consumed. "a\n" yields "a" and leaves rest empty, so a final
  // newline adds no empty line in a loop on rest. A '\r' before the newline stays in the line.
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return line;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start forever, so the text is returned whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // Empty fields are kept: "a,,b" gives "a", "" and "b", and a separator at the end gives a
      // last empty field.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    // ASCII was handled above, so width 1 can only mean an invalid byte.
    if (w == 1) return false;
    i += w;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    if (w == 1 && r == kRuneError) {
      // One bad byte becomes three bytes, so the result can outgrow the reserved size.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string HexLower(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace rr::base
