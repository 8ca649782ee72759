/*
 * Checks how processes, addresses, ports, remote lists and times of day are parsed and matched.
 * Paths and names are reduced to keys and compared with selectors, addresses are sorted into
 * zones, address ranges are split into prefixes, and time windows are tested against instants.
 * Most tests walk a table of inputs and expected results and print the input when a row fails. The
 * rows are independent of each other; the one piece of shared state is the process's TZ variable,
 * which a guard object sets and restores.
 */
#include "core/match.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/settings.h"

namespace rr::core {
namespace {

// A path inside a bundle is cut at the outermost ".app" directory, so the helper X.app nested in
// Tool.app gets the key of Tool.app. ".app2" is no bundle, and neither is a bare ".app" with
// nothing before it. Without a path the key is "name:" plus the lower-cased name, and without
// either it is "system".
TEST(AppKeyTest, KeysPathsAndDisplayNames) {
  struct Case {
    const char* path;
    const char* name;
    const char* key;
    // Unlike the key, this keeps the given case and spelling: "/usr/libexec/../bin/curl" stays as
    // it is here, while its key becomes "/usr/bin/curl".
    const char* appPath;
    // ".app" is removed only when the path goes on below the bundle; the bundle's own path shows
    // as "Tool.app".
    const char* display;
  } cases[] = {
      {"/Applications/Tool.app/Contents/MacOS/Tool", "Tool", "/applications/tool.app", "/Applications/Tool.app", "Tool"},
      {"/Applications/Tool.app/Contents/Helpers/X.app/Contents/MacOS/X", "X", "/applications/tool.app",
       "/Applications/Tool.app", "Tool"},
      {"", "Sync", "name:sync", "", "Sync"},
      {"", "", "system", "", "System"},
      {"/usr/libexec/../bin/curl", "curl", "/usr/bin/curl", "/usr/libexec/../bin/curl", "curl"},
      {".app/Contents/x", "x", ".app/contents/x", ".app/Contents/x", "x"},
      {"/Applications/Tool.app", "Tool", "/applications/tool.app", "/Applications/Tool.app", "Tool.app"},
      {"//usr///bin/./ssh/", "ssh", "/usr/bin/ssh", "//usr///bin/./ssh/", "ssh"},
      {"/Apps/Ünïcode.app/Contents/MacOS/u", "u", "/apps/ünïcode.app", "/Apps/Ünïcode.app", "Ünïcode"},
      {"/Applications/Tool.app2/x", "x", "/applications/tool.app2/x", "/Applications/Tool.app2/x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppKey(c.path, c.name), c.key) << c.path;
    EXPECT_EQ(AppPath(c.path), c.appPath) << c.path;
    EXPECT_EQ(AppDisplayName(c.path, c.name), c.display) << c.path;
  }
}

// Paths are cleaned as text and lower-cased. A ".." that would climb above the root is dropped,
// but a relative path keeps it: in "a/../../b" the first ".." cancels "a" and the second remains,
// giving "../b". Empty input becomes ".".
TEST(AppKeyTest, NormPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"//", "/"},          {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},     {"a/../../b", "../b"}, {"./A/B/", "a/b"},  {"/A//B/./C/..", "/a/b"},
      {"..", ".."},        {"a/..", "."},       {"/a/b/*", "/a/b/*"},
  };
  for (const auto& c : cases) EXPECT_EQ(normPath(c.in), c.want) << c.in;
  EXPECT_EQ(normPathKey("name:Sync"), "name:Sync");  // keys stay as given
  EXPECT_EQ(normPathKey("name:"), "name:");
  // Without the "name:" prefix the text is treated as a path and normalised.
  EXPECT_EQ(normPathKey("/Applications//Tool.app/"), "/applications/tool.app");
  // Folding covers accented Latin, Greek and Cyrillic. The byte 0xff can never occur in UTF-8 and
  // passes through unchanged.
  EXPECT_EQ(foldCase("ÀÉÎÕÜ ΑΒΓ АБВ Ё x\xff"), "àéîõü αβγ абв ё x\xff");
}

// An empty selector matches everything. A name is compared without regard to case after a ".exe"
// ending is dropped, and is consulted only when the selector has no path.
TEST(AppMatchTest, Matches) {
  struct Case {
    AppMatch sel;
    const char* path;
    const char* name;
    bool want;
  } cases[] = {
      {{"", ""}, "/bin/anything", "x", true},
      {{"", ""}, "", "", true},
      {{"", "Tool.exe"}, "", "TOOL", true},
      {{"", "tool"}, "/x/y", "Tool.exe", true},
      {{"", "Tool.EXE"}, "", "Tool", false},  // only a lower-case ".exe" is dropped
      {{"", "curl"}, "/usr/bin/curl", "wget", false},  // a name selector never looks at the path
      {{"", "Über"}, "", "über", true},
      {{"/Applications/Tool.app", ""}, "/Applications/Tool.app/Contents/MacOS/Tool", "Tool", true},
      {{"/Applications/Tool.app", ""}, "/applications/tool.app", "Tool", true},
      {{"/Applications/Tool.app", ""}, "/Applications/Tool.app2/x", "x", false},
      {{"/Applications/Tool.app", ""}, "", "Tool", false},
      {{"/Applications/Tool.app/", ""}, "/Applications/Tool.app/x", "x", true},
      {{"/opt/*", ""}, "/opt/x/y", "y", true},
      {{"/opt/*", ""}, "/opt", "opt", false},
      {{"/opt*", ""}, "/optical/z", "z", true},
      {{"/usr/bin/curl", ""}, "/usr/bin/curl", "curl", true},
      {{"/usr/bin/curl", ""}, "/USR/bin/../bin/CURL", "curl", true},
      {{"/usr/bin/curl", ""}, "/usr/bin/curl2", "curl2", false},
      {{"/usr/bin/curl", "wget"}, "/usr/bin/curl", "curl", true},  // the path decides
  };
  for (const auto& c : cases) {
    Proc p;
    p.path = c.path;
    p.name = c.name;
    EXPECT_EQ(c.sel.Matches(p), c.want) << "sel path=" << c.sel.path << " name=" << c.sel.name << " proc " << c.path
                                         << "/" << c.name;
  }
}

TEST(ZoneTest, Classification) {
  struct Case {
    const char* addr;
    const char* zone;
  } cases[] = {
      {"127.0.0.1", "loopback"},  {"::1", "loopback"},         {"::ffff:127.0.0.2", "loopback"},
      {"10.1.1.1", "lan"},        {"172.16.5.4", "lan"},       {"192.168.0.1", "lan"},
      {"::ffff:192.168.1.5", "lan"}, {"fd00::1", "lan"},       {"169.254.3.3", "lan"},
      {"fe80::1%en0", "lan"},     {"224.0.0.251", "lan"},      {"239.1.1.1", "lan"},
      {"ff02::fb", "lan"},        {"ff01::1", "lan"},          {"ff05::2", "lan"},
      {"0.0.0.0", "lan"},         {"::", "lan"},               {"255.255.255.255", "lan"},
      {"100.64.0.1", "internet"}, {"8.8.8.8", "internet"},     {"172.32.0.1", "internet"},
      {"2606:4700::1111", "internet"}, {"::ffff:8.8.8.8", "internet"},
  };
  // The parse result is dereferenced unchecked, so each address in the table must be valid.
  for (const auto& c : cases) EXPECT_EQ(Zone(*ParseAddr(c.addr)), c.zone) << c.addr;
  // An address that was never set falls through to "internet".
  EXPECT_EQ(Zone(Addr()), "internet");
}

TEST(ParsePortsTest, Accepts) {
  // Each string is split at commas, its parts are trimmed and blank parts skipped. A single port
  // becomes a range with equal ends, and the input order is kept.
  auto r = ParsePorts({"80,443", "8000-8080", "   ", " 22 , ,", "9000 - 9001", "+5"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<PortRange> want = {{80, 80}, {443, 443}, {8000, 8080}, {22, 22}, {9000, 9001}, {5, 5}};
  EXPECT_EQ(*r, want);
  // Nothing but blank parts is a success with an empty list, not an error.
  auto empty = ParsePorts({"", " , "});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(ParsePorts({}).ok());
}

// The message quotes only the offending part, trimmed and with inner quotes escaped: in the row
// with the tab, 80 is accepted and just the quoted q is reported. A leading minus makes a bad
// port, not a bad range. The twenty-digit number does not fit in 64 bits and must be refused
// rather than wrap round to some valid port.
TEST(ParsePortsTest, Errors) {
  struct Case {
    std::vector<std::string> in;
    const char* msg;
  } cases[] = {
      {{"65536"}, "bad port \"65536\""},
      {{"80", "x"}, "bad port \"x\""},
      {{"-5"}, "bad port \"-5\""},
      {{"10-5"}, "bad port range \"10-5\""},
      {{"5-"}, "bad port range \"5-\""},
      {{"5-x"}, "bad port range \"5-x\""},
      {{"5-65536"}, "bad port range \"5-65536\""},
      {{" 1-2-3 "}, "bad port range \"1-2-3\""},
      {{"80\t,\"q\""}, "bad port \"\\\"q\\\"\""},
      {{"99999999999999999999"}, "bad port \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.in);
    ASSERT_FALSE(r.ok()) << c.in[0];
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

// Comparing text lets the tables be written as strings and makes a failed comparison readable.
std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(ParseRemoteTest, Accepts) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> prefixes;
    std::vector<std::string> domains;
  } cases[] = {
      {{"10.1.2.3/8"}, {"10.0.0.0/8"}, {}},
      {{" 1.2.3.4 "}, {"1.2.3.4/32"}, {}},
      {{"fe80::1%en0"}, {"fe80::1/128"}, {}},
      {{"::ffff:1.2.3.4"}, {"::ffff:1.2.3.4/128"}, {}},
      {{"10.0.0.1-10.0.0.6"}, {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}, {}},
      {{"10.0.0.1 - 10.0.0.1"}, {"10.0.0.1/32"}, {}},
      {{"*.Example.COM."}, {}, {"example.com"}},
      {{"example.com", "", "  ", "1.2.3"}, {}, {"example.com", "1.2.3"}},
      {{"my-host.example.org"}, {}, {"my-host.example.org"}},
      {{"a.b", "8.8.8.8", "a.b"}, {"8.8.8.8/32"}, {"a.b", "a.b"}},
  };
  for (const auto& c : cases) {
    auto r = ParseRemote(c.in);
    ASSERT_TRUE(r.ok()) << c.in[0] << ": " << r.error().message();
    EXPECT_EQ(Texts(r->prefixes), c.prefixes) << c.in[0];
    EXPECT_EQ(r->domains, c.domains) << c.in[0];
  }
}

// One bad entry fails the whole list, even after good ones. A domain needs at least two non-empty
// labels, and a star is accepted only as a leading "*.". A mapped address counts as IPv6, so
// pairing it with a plain IPv4 address mixes families.
TEST(ParseRemoteTest, Errors) {
  struct Case {
    std::vector<std::string> in;
    const char* msg;
  } cases[] = {
      {{"10.0.0.9-10.0.0.1"},
       "the range \"10.0.0.9-10.0.0.1\" runs backwards (the first address must be the lower one)"},
      {{"10.0.0.1-::1"}, "the range \"10.0.0.1-::1\" mixes IPv4 and IPv6"},
      {{"1.2.3.4-::ffff:1.2.3.5"}, "the range \"1.2.3.4-::ffff:1.2.3.5\" mixes IPv4 and IPv6"},
      {{"localhost"}, "not an address, network or domain: \"localhost\""},
      {{"a..b"}, "not an address, network or domain: \"a..b\""},
      {{"*."}, "not an address, network or domain: \"*.\""},
      {{"*"}, "not an address, network or domain: \"*\""},
      {{".example.com"}, "not an address, network or domain: \".example.com\""},
      {{"a b.com"}, "not an address, network or domain: \"a b.com\""},
      {{"10.0.0.0/33"}, "not an address, network or domain: \"10.0.0.0/33\""},
      {{"ok.com", "x*.com"}, "not an address, network or domain: \"x*.com\""},
  };
  for (const auto& c : cases) {
    auto r = ParseRemote(c.in);
    // Prints the last entry because that is the bad one in every row.
    ASSERT_FALSE(r.ok()) << c.in.back();
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(RangeTest, RangeToPrefixesAndLastAddr) {
  struct Case {
    const char* first;
    const char* last;
    // Rows that end at the highest address of a family check that splitting stops where no next
    // address exists.
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"255.255.255.255", "255.255.255.255", {"255.255.255.255/32"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"10.0.0.0", "10.0.1.255", {"10.0.0.0/23"}},
      {"192.168.0.255", "192.168.2.0", {"192.168.0.255/32", "192.168.1.0/24", "192.168.2.0/32"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"::1", "::2", {"::1/128", "::2/128"}},
      {"2001:db8::", "2001:db8::ffff:ffff:ffff:ffff", {"2001:db8::/64"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}},
  };
  for (const auto& c : cases) {
    auto got = rangeToPrefixes(*ParseAddr(c.first), *ParseAddr(c.last));
    EXPECT_EQ(Texts(got), c.want) << c.first << "-" << c.last;
    // The prefixes tile the range exactly, in order.
    Addr next = *ParseAddr(c.first);
    for (const auto& p : got) {
      EXPECT_EQ(p.Address(), next);
      // After the last prefix this value is no longer compared, so it does not matter that the
      // highest address has no successor. The check on the last prefix below covers the end of the
      // range.
      next = lastAddr(p).Next();
    }
    if (!got.empty()) {
      EXPECT_EQ(lastAddr(got.back()), *ParseAddr(c.last));
    }
  }
  // Mixed families and backward ranges give an empty list here; ParseRemote is where they turn
  // into error messages.
  EXPECT_TRUE(rangeToPrefixes(*ParseAddr("1.2.3.4"), *ParseAddr("::1")).empty());
  EXPECT_TRUE(rangeToPrefixes(*ParseAddr("1.2.3.5"), *ParseAddr("1.2.3.4")).empty());

  EXPECT_EQ(lastAddr(*ParsePrefix("10.0.0.0/8")).String(), "10.255.255.255");
  EXPECT_EQ(lastAddr(*ParsePrefix("0.0.0.0/0")).String(), "255.255.255.255");
  EXPECT_EQ(lastAddr(*ParsePrefix("1.2.3.4/32")).String(), "1.2.3.4");
  // 33 fixed bits reach one bit into the third group. That bit is 0 and the other 15 are set,
  // giving 7fff.
  EXPECT_EQ(lastAddr(*ParsePrefix("2001:db8::/33")).String(), "2001:db8:7fff:ffff:ffff:ffff:ffff:ffff");
  // The zone does not carry over to the result.
  EXPECT_EQ(lastAddr(Prefix(*ParseAddr("fe80::1%en0"), 64)).String(), "fe80::ffff:ffff:ffff:ffff");
  EXPECT_FALSE(lastAddr(Prefix()).IsValid());
}

// The result is minutes since midnight: 7:30 gives 7 * 60 + 30 = 450. 24:00 is accepted as 1440 so
// that a window can run to the end of the day.
TEST(TimeWindowTest, ParseHM) {
  struct Case {
    const char* in;
    int want;  // -1 = fails
  } cases[] = {{"7:30", 450}, {" 22:00 ", 1320}, {"00:00", 0}, {"24:00", 1440}, {"23:59", 1439},
               {"+7:05", 425}, {"25:00", -1},   {"7:60", -1},  {"-1:00", -1},   {"7", -1},
               {"", -1},       {"a:b", -1},     {"7:", -1},    {":30", -1},     {"7:30:00", -1}};
  for (const auto& c : cases) {
    auto m = parseHM(c.in);
    if (c.want < 0) {
      EXPECT_FALSE(m.has_value()) << c.in;
    } else {
      ASSERT_TRUE(m.has_value()) << c.in;
      EXPECT_EQ(*m, c.want) << c.in;
    }
  }
}

// Instants at a fixed UTC offset of zero: 2024-03-15 is a Friday.
base::Time At(int day, int hour, int minute) { return base::Time::Date(2024, 3, day, hour, minute, 0); }

// A window belongs to the day it starts on, includes its start and excludes its end. With Friday
// 22:00-06:00, Saturday 05:59 is active because Friday is listed, whereas Friday 01:00 would need
// Thursday. No listed days means every day. Equal or unparsable bounds cover the whole listed day
// and do not spill into the next.
TEST(TimeWindowTest, Active) {
  // Days are numbered from Sunday as 0.
  constexpr int kFri = 5, kMon = 1;
  struct Case {
    TimeWindow w;
    base::Time t;
    bool want;
    const char* what;
  } cases[] = {
      {{{kFri}, "22:00", "06:00"}, At(15, 22, 0), true, "Friday 22:00"},
      {{{kFri}, "22:00", "06:00"}, At(15, 21, 59), false, "Friday 21:59"},
      {{{kFri}, "22:00", "06:00"}, At(16, 5, 59), true, "Saturday 05:59"},
      {{{kFri}, "22:00", "06:00"}, At(16, 6, 0), false, "Saturday 06:00"},
      {{{kFri}, "22:00", "06:00"}, At(17, 1, 0), false, "Sunday 01:00"},
      {{{kFri}, "22:00", "06:00"}, At(15, 1, 0), false, "Friday 01:00 (Thursday not listed)"},
      {{{}, "22:00", "06:00"}, At(13, 3, 0), true, "any day, early morning"},
      {{{kMon}, "9:00", "17:30"}, At(18, 9, 0), true, "Monday 9:00"},
      {{{kMon}, "9:00", "17:30"}, At(18, 17, 30), false, "Monday 17:30"},
      {{{kMon}, "9:00", "17:30"}, At(19, 10, 0), false, "Tuesday 10:00"},
      {{{kMon}, "8:00", "8:00"}, At(18, 23, 59), true, "equal bounds cover the day"},
      {{{kMon}, "8:00", "8:00"}, At(19, 12, 0), false, "equal bounds, other day"},
      {{{kFri}, "bad", "06:00"}, At(15, 12, 0), true, "unparsable bound covers the day"},
      {{{kFri}, "bad", "06:00"}, At(16, 1, 0), false, "unparsable bound, next day"},
      {{{}, "00:00", "24:00"}, At(15, 23, 59), true, "00:00-24:00 late"},
      {{{}, "00:00", "24:00"}, At(15, 0, 0), true, "00:00-24:00 midnight"},
      {{{0}, "23:00", "01:00"}, At(18, 0, 30), true, "Sunday night into Monday"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.w.Active(c.t), c.want) << c.what;
}

// The window is judged by the instant's own wall clock: the same instant
// shown at another offset falls on another minute and maybe another day.
TEST(TimeWindowTest, UsesTheInstantsOwnOffset) {
  TimeWindow w{{5}, "22:00", "23:00"};
  base::Time utc = base::Time::Date(2024, 3, 15, 21, 30, 0);
  EXPECT_FALSE(w.Active(utc));
  // One hour east turns 21:30 into 22:30, which is inside the window.
  EXPECT_TRUE(w.Active(utc.In(3600)));
  EXPECT_EQ(minutes(utc), 21 * 60 + 30);
  EXPECT_EQ(minutes(utc.In(-2 * 3600)), 19 * 60 + 30);
}

// Sets the time zone for one scope and puts the old one back. TZ belongs to the whole process, so
// no other thread should work with local time meanwhile.
class TZGuard {
 public:
  explicit TZGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    // Tells an unset variable from one set to an empty value, so that the destructor can restore
    // either state.
    had_ = old != nullptr;
    // Copied because the pointer from getenv may become invalid once setenv changes the variable.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed variable.
    tzset();
  }
  ~TZGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TimeWindowTest, DaylightSavingDays) {
  // Spelling out the rules avoids any need for an installed zone database: UTC+1, and UTC+2 from
  // the last Sunday of March to the last Sunday of October.
  TZGuard tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Sunday 2024-03-31: clocks jump from 02:00 CET to 03:00 CEST at 01:00 UTC.
  TimeWindow morning{{0}, "03:00", "04:00"};
  // Date builds the instant in UTC; going through Unix() and FromUnix shows the same instant in
  // the zone set above.
  EXPECT_FALSE(morning.Active(base::Time::FromUnix(base::Time::Date(2024, 3, 31, 0, 59, 0).Unix())));  // 01:59 CET
  EXPECT_TRUE(morning.Active(base::Time::FromUnix(base::Time::Date(2024, 3, 31, 1, 0, 0).Unix())));    // 03:00 CEST
  // Wall-clock minutes, 3 * 60, although only 120 minutes have passed since midnight.
  EXPECT_EQ(minutes(base::Time::FromUnix(base::Time::Date(2024, 3, 31, 1, 0, 0).Unix())), 180);
  // A Saturday night window across midnight, ending after the jump.
  TimeWindow night{{6}, "22:00", "06:00"};
  // Sunday is day 0, so looking up the day before has to wrap round to 6, Saturday.
  EXPECT_TRUE(night.Active(base::Time::LocalDate(2024, 3, 31, 5, 59)));
  EXPECT_FALSE(night.Active(base::Time::LocalDate(2024, 3, 31, 6, 0)));
  EXPECT_TRUE(night.Active(base::Time::LocalDate(2024, 3, 30, 22, 0)));
  // Sunday 2024-10-27: 02:30 happens twice; both are inside 02:00-03:00.
  TimeWindow twice{{0}, "02:00", "03:00"};
  // 00:30 UTC plus two hours and 01:30 UTC plus one hour both read 02:30. At 02:00 UTC the clock
  // reads 03:00, the excluded end.
  EXPECT_TRUE(twice.Active(base::Time::FromUnix(base::Time::Date(2024, 10, 27, 0, 30, 0).Unix())));  // CEST
  EXPECT_TRUE(twice.Active(base::Time::FromUnix(base::Time::Date(2024, 10, 27, 1, 30, 0).Unix())));  // CET
  EXPECT_FALSE(twice.Active(base::Time::FromUnix(base::Time::Date(2024, 10, 27, 2, 0, 0).Unix())));  // 03:00 CET
}

}  // namespace
}  // namespace rr::core
