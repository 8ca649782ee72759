// Small text helpers with the exact forms the engine's messages use.
// Everything else is formatted with fmt::format.
//
// Thread safety: all functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"

namespace rr::base {

// Double-quoted text with Go-style escapes: \a \b \f \n \r \t \v \\ \",
// printable Unicode kept as is, other runes as \xHH (below U+0080), \uHHHH
// or \UHHHHHHHH, and each invalid UTF-8 byte as \xHH.
std::string Quote(std::string_view s);

// The short form of a duration: "0s", "5ns", "1.234µs", "250ms", "1.5s",
// "1m30s", "1h0m0s", "-1.5s".
std::string FormatDuration(Duration d);

// Numbers separated by blanks inside square brackets: "[1 2 3]".
template <class T>
std::string FormatIntList(const std::vector<T>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// ASCII helpers.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string_view TrimSpace(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// Cuts the next line off the front of `rest` and returns it without its
// '\n' (all of `rest` when it has none); `rest` keeps what follows. A tool's
// output is read line by line with
//   while (!rest.empty()) { std::string_view line = CutLine(rest); ... }
std::string_view CutLine(std::string_view& rest);
// Splits on every occurrence of sep (non-empty); "" gives one empty field.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// UTF-8 helpers.
inline constexpr char32_t kRuneError = 0xFFFD;
// Decodes the rune starting at s[pos] (pos < s.size()) into *r and returns its
// width in bytes. An invalid or truncated sequence, an overlong form or a
// surrogate yields kRuneError with width 1.
size_t DecodeRune(std::string_view s, size_t pos, char32_t* r);
// Appends the UTF-8 form of r (kRuneError for values that are not runes).
void AppendRune(std::string& out, char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(char32_t r);
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The bytes as lowercase hexadecimal digits, two per byte.
std::string HexLower(const unsigned char* p, size_t n);

}  // namespace rr::base
