// The text helpers, the property-list reader, the tool environment and the
// command errors.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sysnet/errors.h"
#include "sysnet/text.h"

namespace rr::sysnet {
namespace {

using ::testing::ElementsAre;

// A carriage return before the newline goes with it, while a lone one inside a line stays. Blank
// lines are dropped at the end and nowhere else: "a\n\nb\n \n\t\n" loses its last two lines but
// keeps the empty one between a and b.
TEST(LinesTest, SplitsAndDropsTrailingBlankLines) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb\n \n\t\n", {"a", "", "b"}},
      {"\n\na", {"", "", "a"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines(c.in), c.want) << c.in;
}

TEST(KeyValueTest, SplitsAtTheColonBeforeABlank) {
  struct Case {
    std::string line;
    bool found;
    std::string key, value;
  };
  const std::vector<Case> cases = {
      {"  gateway: 192.168.1.1", true, "gateway", "192.168.1.1"},
      {"Ethernet Address: 3c:22:fb:01:02:03", true, "Ethernet Address", "3c:22:fb:01:02:03"},
      {"fe80::1%lo0", false, "", ""},
      {"interface:\ten0 ", true, "interface", "en0"},
      {"Device:", true, "Device", ""},
      {"  mask: default", true, "mask", "default"},
      {"1.2.3.4: x", false, "", ""},
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"key:value", false, "", ""},
      {"url:http://x: y", true, "url:http://x", "y"},
      {"a::b: c", false, "", ""},
  };
  for (const Case& c : cases) {
    auto kv = keyValue(c.line);
    ASSERT_EQ(kv.has_value(), c.found) << c.line;
    // Past the assertion an empty result is the expected one, and dereferencing it below would be
    // undefined.
    if (!kv) continue;
    EXPECT_EQ(kv->key, c.key) << c.line;
    EXPECT_EQ(kv->value, c.value) << c.line;
  }
}

// Blanks around the number and one sign are accepted, but the rest must be digits to the end. A
// number too large for 64 bits, like the one of twenty nines, gives no value instead of a clamped
// one.
TEST(AtoiTest, DecimalsOnly) {
  EXPECT_EQ(atoi(" 42 "), 42);
  EXPECT_EQ(atoi("-7"), -7);
  EXPECT_EQ(atoi("+7"), 7);
  EXPECT_EQ(atoi("9223372036854775807"), INT64_MAX);
  for (std::string_view bad : {"", " ", "1x", "x1", "0x10", "1.5", "99999999999999999999", "+-1", "+"}) {
    EXPECT_FALSE(atoi(bad).has_value()) << bad;
  }
}

// Runs of blanks shrink to one space and each line is trimmed before joining. An empty line in the
// middle remains as an empty piece, so "a\n\nb" becomes "a | | b", while trailing ones vanish, so
// "\n\n" gives an empty string.
TEST(OneLineTest, JoinsLinesWithBars) {
  EXPECT_EQ(oneLine("  a  b\t\tc  "), "a b c");
  EXPECT_EQ(oneLine("first\r\nsecond\n"), "first | second");
  EXPECT_EQ(oneLine("a \n b"), "a | b");
  EXPECT_EQ(oneLine("a\n\nb"), "a | | b");
  EXPECT_EQ(oneLine("\n\n"), "");
}

// An empty argument needs its quotes, or it would disappear from the printed command. Inside
// quotes, double quotes and backslashes are escaped, and tabs and newlines are spelled out so the
// command stays on one line; a single quote forces quoting but is not escaped itself.
TEST(QuoteArgTest, QuotesOnlyWhatAShellWouldSplit) {
  EXPECT_EQ(quoteArg("-rn"), "-rn");
  EXPECT_EQ(quoteArg("a/b=c"), "a/b=c");
  EXPECT_EQ(quoteArg(""), "\"\"");
  EXPECT_EQ(quoteArg("Wi-Fi Net"), "\"Wi-Fi Net\"");
  EXPECT_EQ(quoteArg("it's"), "\"it's\"");
  EXPECT_EQ(quoteArg("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(quoteArg("a\tb\n"), "\"a\\tb\\n\"");
  EXPECT_EQ(commandLine("/usr/sbin/networksetup", {"-getairportnetwork", "en0", "My Net"}),
            "/usr/sbin/networksetup -getairportnetwork en0 \"My Net\"");
}

// The cause stays reachable through base::Is, so callers can test for it by identity and need not
// compare message text.
TEST(WrapfTest, PrefixesAndKeepsTheCause) {
  base::Error cause = base::Error::Sentinel("boom");
  base::Error e = wrapf(cause, "read {} of {}", "gateway", 3);
  EXPECT_EQ(e.message(), "read gateway of 3: boom");
  EXPECT_TRUE(base::Is(e, cause));
}

// An empty result means no error line was found. The match is on the wording of a line, not just
// its start: "ErrorCount: 0" is no error, and "en5 is not a Wi-Fi interface." is passed over for
// the "** Error:" line below it. The line comes back trimmed.
TEST(NetworksetupErrorTest, FindsTheFirstErrorLine) {
  struct Case {
    std::string out, want;
  };
  const std::vector<Case> cases = {
      {"Current Wi-Fi Network: Home\n", ""},
      {"en5 is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n",
       "** Error: Error obtaining wireless information."},
      {"  Error: unknown option\n** Error: later\n", "Error: unknown option"},
      {"AuthorizationCreate() failed: -60007\n", "AuthorizationCreate() failed: -60007"},
      {"Wi-Fi 2 is not a recognized network service.\n", "Wi-Fi 2 is not a recognized network service."},
      {"This operation requires admin privileges.\r\n", "This operation requires admin privileges."},
      {"ErrorCount: 0\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(networksetupError(c.out), c.want) << c.out;
}

// The sample lists array entries out of order, adds an entry whose key is no number, and puts a
// second dictionary after the first. Entries must come back sorted by index, the "x" entry must be
// gone, and SSID must still come from the first dictionary. A value runs to the end of its line,
// so "Home Net : 5G" keeps its own colon.
TEST(SCDictTest, ReadsNestedDictionariesAndArrays) {
  const char* text =
      "<dictionary> {\n"
      "  Hashed-BSSID : 1a:2b\n"
      "  IPv4 : <array> {\n"
      "    1 : <dictionary> {\n"
      "      Addresses : <array> {\n"
      "        0 : 10.0.0.9\n"
      "      }\n"
      "    }\n"
      "    0 : <dictionary> {\n"
      "      Addresses : <array> {\n"
      "        1 : 192.168.1.21\n"
      "        0 : 192.168.1.20\n"
      "        x : dropped\n"
      "      }\n"
      "      ConfigMethod : DHCP\n"
      "    }\n"
      "  }\n"
      "  InterfaceType : WiFi\n"
      "  SSID : Home Net : 5G\n"
      "}\n"
      "<dictionary> {\n"
      "  SSID : second\n"
      "}\n";
  auto d = parseSCDict(text);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)["SSID"], "Home Net : 5G");
  EXPECT_EQ((*d)["InterfaceType"], "WiFi");
  EXPECT_EQ((*d)["Hashed-BSSID"], "1a:2b");
  const auto& v4 = (*d)["IPv4"];
  ASSERT_TRUE(v4.is_array());
  ASSERT_EQ(v4.size(), 2u);
  // Index 0 is the entry printed second in the text, the one with a ConfigMethod.
  EXPECT_EQ(v4[0]["ConfigMethod"], "DHCP");
  EXPECT_EQ(v4[0]["Addresses"], base::json::Value::array({"192.168.1.20", "192.168.1.21"}));
  EXPECT_EQ(v4[1]["Addresses"], base::json::Value::array({"10.0.0.9"}));
}

// Sorted as text, "10" would come before "2" and give zero, ten, two. Keys that are not numbers
// are dropped, and a value that is no dictionary gives an empty array.
TEST(SCDictTest, ArraysOrderByNumberNotByText) {
  base::json::Value frame = {{"10", "ten"}, {"2", "two"}, {"0", "zero"}, {"name", "x"}};
  EXPECT_EQ(scArray(frame), base::json::Value::array({"zero", "two", "ten"}));
  EXPECT_EQ(scArray(base::json::Value("text")), base::json::Value::array());
}

TEST(SCDictTest, BadInputFailsClearly) {
  struct Case {
    std::string text, err;
  };
  // A stray closing brace is an error even after a complete dictionary. A dictionary left open and
  // an array at the top level both count as no property list. The message quotes the input on one
  // line, with unprintable bytes written as \x escapes.
  const std::vector<Case> cases = {
      {"<dictionary> {\n  A : 1\n}\n}\n", "sysnet: unbalanced } in property list"},
      {"}\n", "sysnet: unbalanced } in property list"},
      {"", "sysnet: no property list in \"\""},
      {"junk line\nmore", "sysnet: no property list in \"junk line | more\""},
      {"<dictionary> {\n  A : 1\n", "sysnet: no property list in \"<dictionary> { | A : 1\""},
      {"<array> {\n  0 : a\n}\n", "sysnet: no property list in \"<array> { | 0 : a | }\""},
      {"\x01\xff\xfe", "sysnet: no property list in \"\\x01\\xff\\xfe\""},
  };
  for (const Case& c : cases) {
    auto d = parseSCDict(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().message(), c.err);
  }
  // The quoted input is cut to 120 characters plus an ellipsis, so a large output cannot flood the
  // message.
  std::string longJunk(500, 'x');
  auto d = parseSCDict(longJunk);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "sysnet: no property list in \"" + std::string(120, 'x') + "\u2026\"");
}

TEST(SCDictTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // The braces balance, 100000 opened and 100000 closed, so depth is the only reason left to
  // refuse the text.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "k : <dictionary> {\n";
  for (int i = 0; i < 100000; ++i) deep += "}\n";
  auto d = parseSCDict(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "sysnet: property list nested deeper than 256 levels");

  // The outermost dictionary is the first level, hence the loop from 1: one plus kMaxSCDepth - 1
  // openings make exactly kMaxSCDepth, the deepest nesting still accepted.
  std::string ok = "<dictionary> {\n";
  for (size_t i = 1; i < kMaxSCDepth; ++i) ok += "k : <dictionary> {\n";
  for (size_t i = 0; i < kMaxSCDepth; ++i) ok += "}\n";
  EXPECT_TRUE(parseSCDict(ok).ok());
}

// LC_ALL overrides LANG and the other LC_ variables, so LC_MESSAGES=C would have no effect beside
// it. It is therefore removed, and its value moves to LANG and LC_CTYPE to keep the user's
// character set.
TEST(CommandEnvTest, ForcesEnglishMessages) {
  EXPECT_THAT(commandEnv({"PATH=/bin", "LC_ALL=de_DE.UTF-8", "HOME=/h"}),
              ElementsAre("PATH=/bin", "HOME=/h", "LANG=de_DE.UTF-8", "LC_CTYPE=de_DE.UTF-8", "LC_MESSAGES=C"));
  // LANG and LC_CTYPE values already present win over the one from LC_ALL, and the old LC_MESSAGES
  // is replaced.
  EXPECT_THAT(commandEnv({"LANG=fr_FR.UTF-8", "LC_MESSAGES=fr_FR", "LC_ALL=de_DE.UTF-8", "LC_CTYPE=C"}),
              ElementsAre("LANG=fr_FR.UTF-8", "LC_CTYPE=C", "LC_MESSAGES=C"));
  // An empty LANG counts as unset and is filled from LC_ALL.
  EXPECT_THAT(commandEnv({"LANG=", "LC_ALL=de_DE.UTF-8"}),
              ElementsAre("LANG=de_DE.UTF-8", "LC_CTYPE=de_DE.UTF-8", "LC_MESSAGES=C"));
  // An empty LC_ALL has no value to hand on, so no LC_CTYPE is added.
  EXPECT_THAT(commandEnv({"LC_ALL=", "LANG=ja_JP"}), ElementsAre("LANG=ja_JP", "LC_MESSAGES=C"));
  EXPECT_THAT(commandEnv({}), ElementsAre("LC_MESSAGES=C"));
}

TEST(CommandErrorTest, Text) {
  base::Error exit1 = base::Error::New("exit status 1");
  struct Case {
    CommandError ce;
    std::string want;
  };
  // The text is the command line, the error and then the output joined to one line. In the third
  // row the error already says what the output says, so the output is not repeated.
  std::vector<Case> cases = {
      {{"/sbin/route", {"-n", "get", "default"}, "", exit1}, "/sbin/route -n get default: exit status 1"},
      {{"/sbin/route", {"-n", "get", "default"}, "  half\nwritten\n", exit1},
       "/sbin/route -n get default: exit status 1: half | written"},
      {{"/usr/sbin/networksetup", {"-getairportnetwork", "en5"}, "** Error: no wireless\n",
        base::Error::New("** Error: no wireless")},
       "/usr/sbin/networksetup -getairportnetwork en5: ** Error: no wireless"},
      {{"/x", {"my arg"}, "", {}}, "/x \"my arg\": "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ce.Text(), c.want);

  // The command line and the output are cut separately: "/bin/tool " takes 10 characters, so 230
  // of the 300 a's fit into 240, and the output stops at 300. The error between them stays whole.
  CommandError longOne{"/bin/tool", {std::string(300, 'a')}, std::string(400, 'o'), exit1};
  std::string text = longOne.Text();
  EXPECT_EQ(text, "/bin/tool " + std::string(230, 'a') + "\u2026: exit status 1: " + std::string(300, 'o') + "\u2026");
  EXPECT_TRUE(base::Is(longOne.ToError(), exit1));
  EXPECT_EQ(longOne.ToError().message(), text);
  EXPECT_EQ(longOne.Unwrap(), exit1);
}

// The phrases are looked for in the output and in the error text, without regard to case, and one
// failure can be of both kinds.
TEST(CommandErrorTest, RecognisesRightsAndSessionProblems) {
  struct Case {
    std::string output, err;
    bool admin, session;
  };
  const std::vector<Case> cases = {
      {"", "exit status 1", false, false},
      {"route: must be root to alter routing table\n", "exit status 1", true, false},
      {"", "exit status 1: Operation not permitted", true, false},
      {"AuthorizationCreate() failed: -60005", "x", true, false},
      {"", "errAuthorizationDenied", true, false},
      {"You are NOT AUTHORIZED", "", true, false},
      {"", "No user interaction was possible", false, true},
      {"Cannot autolaunch D-Bus without X11 $DISPLAY", "x", false, true},
      {"Permission denied; user interaction is not allowed", "x", true, true},
      {"permission", "denied", false, false},  // the phrase must not be split by the join
  };
  for (const Case& c : cases) {
    CommandError ce{"/t", {}, c.output, c.err.empty() ? base::Error() : base::Error::New(c.err)};
    EXPECT_EQ(ce.Is(base::ErrNeedAdmin), c.admin) << c.output << " / " << c.err;
    EXPECT_EQ(ce.Is(ErrNoUserSession), c.session) << c.output << " / " << c.err;
    EXPECT_FALSE(ce.Is(ErrNotFound));
    // Is answers for the kinds read from the text, not for the cause itself; base::Is on the
    // converted error finds both.
    EXPECT_FALSE(ce.Is(ce.err));
    base::Error e = ce.ToError();
    EXPECT_EQ(base::Is(e, base::ErrNeedAdmin), c.admin);
    EXPECT_EQ(base::Is(e, ErrNoUserSession), c.session);
    if (ce.err) {
      EXPECT_TRUE(base::Is(e, ce.err));
    }
  }
}

TEST(ErrorValuesTest, Texts) {
  EXPECT_EQ(base::ErrNeedAdmin.message(), "administrator rights are required");
  EXPECT_EQ(ErrNoUserSession.message(), "sysnet: must run as the logged-in user in their desktop session");
  EXPECT_EQ(ErrNotFound.message(), "sysnet: not found");
  EXPECT_EQ(ErrNotSupported.message(), "sysnet: not supported on this system");
}

}  // namespace
}  // namespace rr::sysnet
