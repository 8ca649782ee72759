/*
 * Pins down the text helpers with input and output tables: quoting, duration and list formatting,
 * ASCII string functions, line cutting and UTF-8 handling. Expected strings are exact, since the
 * formats for quotes and durations follow those of Go. Edge cases carry most of the weight:
 * malformed UTF-8, empty input, missing final newlines and the two ends of the 64-bit range.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace rr::base {
namespace {

TEST(QuoteTest, MatchesGoEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable Unicode kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji kept
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},             // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"/Applications/My App.app", R"("/Applications/My App.app")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(FormatDurationTest, MatchesGoString) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  };
  // Below one second a single unit is used, the largest that fits, with trailing zeros dropped:
  // 1100 ns gives 1.1 and the micro sign, written here as its UTF-8 bytes. From one minute up the
  // smaller units are printed even when zero, as in 1h0m0s, and hours never roll over into days.
  // The smallest 64-bit value has no positive counterpart, so its magnitude, one more than the
  // maximum, cannot come from plain signed negation.
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(5), "5ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1234), "1.234\xc2\xb5s"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(10), "10s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(25) + minutes(1) + milliseconds(500), "25h1m0.5s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-5), "-5ns"},
      {hours(-1), "-1h0m0s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(TextTest, IntList) {
  EXPECT_EQ(FormatIntList(std::vector<int>{}), "[]");
  EXPECT_EQ(FormatIntList(std::vector<int>{1, 2, 3}), "[1 2 3]");
  // The element type is free: unsigned 16-bit and signed 64-bit values print as plain decimal
  // numbers.
  EXPECT_EQ(FormatIntList(std::vector<uint16_t>{443}), "[443]");
  EXPECT_EQ(FormatIntList(std::vector<int64_t>{-1, 52000}), "[-1 52000]");
}

TEST(TextTest, AsciiHelpers) {
  EXPECT_EQ(ToLower("/Applications/Safari.APP"), "/applications/safari.app");
  EXPECT_TRUE(EqualFold("startTime", "STARTTIME"));
  EXPECT_FALSE(EqualFold("pid", "pids"));
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(HasPrefix("tcp46", "tcp"));
  // A prefix longer than the text is simply no match; the suffix check below treats a short text
  // the same way.
  EXPECT_FALSE(HasPrefix("tc", "tcp"));
  EXPECT_TRUE(HasSuffix("a.app", ".app"));
  EXPECT_FALSE(HasSuffix("app", ".app"));
  // Empty fields are kept, so "a,b,,c" has four parts, and an empty text gives one empty part, not
  // none. The separator may be longer than one character.
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("1<->2", "<->"), (std::vector<std::string>{"1", "2"}));
}

TEST(TextTest, CutLineTakesEveryLineOnce) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"\n\nx\n", {"", "", "x"}},
      {"a\r\nb\r", {"a\r", "b\r"}},  // a carriage return is the caller's to drop
  };
  for (const Case& c : cases) {
    // CutLine returns the first line and shortens the view it is given, so the loop ends when
    // nothing is left. A final newline ends its line without starting another: "\n\nx\n" gives two
    // empty lines and "x".
    std::string_view rest = c.text;
    std::vector<std::string_view> got;
    while (!rest.empty()) got.push_back(CutLine(rest));
    EXPECT_EQ(got, c.lines) << Quote(c.text);
  }
}

TEST(TextTest, Utf8Helpers) {
  EXPECT_TRUE(ValidUTF8("plain"));
  EXPECT_TRUE(ValidUTF8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(ValidUTF8("bad\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // Every bad byte gets its own U+FFFD, so two bytes give two. The literal is split because a hex
  // escape takes all the hex digits after it and would swallow the b.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);  // not a rune
  // The first code point takes four bytes; the surrogate 0xD800 cannot be encoded and is replaced
  // by U+FFFD, bytes ef bf bd.
  EXPECT_EQ(s, "\xf0\x9f\x98\x80\xef\xbf\xbd");
  char32_t r;
  // Returns the number of bytes used and stores the code point: e2 82 ac carries the bits 0x2000 +
  // 0x80 + 0x2c = 0x20ac.
  EXPECT_EQ(DecodeRune("\xe2\x82\xac", 0, &r), 3u);
  EXPECT_EQ(r, 0x20ACu);
}

}  // namespace
}  // namespace rr::base
