// The anchor's building blocks: the rule line, port and address operands,
// zones and their tables.
#include "darwin/pf_anchor.h"

#include <gtest/gtest.h>

#include "pf_fixture.h"

namespace rr::darwin {
namespace {

using testing::prefix;
using testing::proc;
using testing::sockets;
using monitor::contains;
using monitor::lanPrefixes;
using monitor::localPrefixes;
using monitor::nonInternetPrefixes;
using monitor::normPrefix;
using monitor::ProcSockets;
using monitor::useConnected;
using monitor::useListen;
using monitor::useUnconnected;
using monitor::zoneOf;

// Checks the pieces an anchor is assembled from, mostly through tables of inputs and expected
// results: printing a rule, folding port lists into operands, picking ports by their use, sorting
// addresses into zones and turning prefixes plus a zone into table entries. The later cases build
// on the earlier ones: zone entries come out as normalised prefixes, and the remote side of a rule
// names a table filled with such entries. Expected rule lines also go through the simulated pf
// grammar, so an expectation that is not valid syntax fails even if the renderer agrees with it.
Rule rule(std::string action, std::string dir) {
  Rule r;
  r.action = std::move(action);
  r.dir = std::move(dir);
  return r;
}

// Each case leaves most fields empty, and the wanted line shows what an empty field turns into: no
// direction, family or protocol word, and "all" when neither side has an address or port. Once one
// side is set, the other is written out as "any".
TEST(PfAnchor, RuleString) {
  struct Case {
    Rule r;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Rule r = rule("block drop", "out");
    r.notLo0 = true;
    cases.push_back({r, "block drop out quick on ! lo0 all"});
  }
  {
    Rule r = rule("dummynet", "out");
    r.ifaces = {"en0", "en1"};
    r.notLo0 = true;  // interfaces win over the loopback exclusion
    r.opts = "pipe 52000";
    cases.push_back({r, "dummynet out quick on { en0 en1 } all pipe 52000"});
  }
  {
    Rule r = rule("dummynet", "in");
    r.ifaces = {"en0"};
    r.opts = "pipe 7";
    cases.push_back({r, "dummynet in quick on en0 all pipe 7"});
  }
  {
    Rule r = rule("pass", "");
    r.af = "inet";
    r.proto = "udp";
    r.fromPort = "68";
    r.toPort = "67";
    r.opts = "no state";
    cases.push_back({r, "pass quick inet proto udp from any port 68 to any port 67 no state"});
  }
  {
    Rule r = rule("block drop", "in");
    r.proto = "tcp";
    // The negation is part of the operand text and is printed as given; the rule has no separate
    // flag for it here.
    r.from = "! <al_local>";
    cases.push_back({r, "block drop in quick proto tcp from ! <al_local> to any"});
  }
  {
    Rule r = rule("block drop", "out");
    r.proto = "tcp";
    r.toPort = "443";
    cases.push_back({r, "block drop out quick proto tcp from any to any port 443"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.String(), c.want);
    // Parses the wanted text, not the rendered one. An empty answer means the grammar has no
    // complaint.
    EXPECT_EQ(sim::pf::CheckLine(c.want), "") << c.want;
  }
}

TEST(PfAnchor, ExemptionRules) {
  std::string text;
  for (const Rule& r : exemptionRules()) text += r.String() + "\n";
  EXPECT_EQ(text, testing::kExemptions);
}

TEST(PfAnchor, PortOperands) {
  struct Case {
    std::vector<uint16_t> ports;
    std::string want;
  };
  // Neighbouring ports fold into a range, and braces appear only when more than one item is left:
  // 80, 443, 444, 445, 8080 gives three items, while 80, 81 gives the bare 80:81. The last case
  // sits at the top of the 16-bit range, where stepping past 65535 would wrap to 0.
  const Case cases[] = {
      {{}, ""},
      {{80}, "80"},
      {{80, 81}, "80:81"},
      {{80, 443, 444, 445, 8080}, "{ 80 443:445 8080 }"},
      {{1, 3, 5}, "{ 1 3 5 }"},
      {{65534, 65535}, "65534:65535"},
  };
  for (const Case& c : cases) EXPECT_EQ(portOperand(c.ports), c.want);

  struct RangeCase {
    std::vector<core::PortRange> ranges;
    std::string want;
  };
  // An end of 0 means a single port, as does an end equal to the start. A reversed pair is put in
  // order, so 443, 80 prints as 80:443. Duplicates stay, unlike in a table of prefixes.
  const RangeCase ranges[] = {
      {{}, ""},
      {{{443, 0}}, "443"},
      {{{443, 443}}, "443"},
      {{{443, 80}}, "80:443"},
      {{{8000, 8080}, {22, 0}, {80, 81}}, "{ 8000:8080 22 80:81 }"},  // list order, unmerged
      {{{22, 0}, {22, 0}}, "{ 22 22 }"},
  };
  for (const RangeCase& c : ranges) EXPECT_EQ(rangeOperand(c.ranges), c.want);
}

TEST(PfAnchor, PortSelections) {
  // A web server: a listener on 8080 with an accepted connection, an outgoing
  // connection from 50000; UDP 5353 and 60000 unconnected, 61000 connected,
  // 62000 unconnected and also a TCP listener.
  std::vector<ProcSockets> procs = {
      sockets(proc(10, "/usr/sbin/httpd", "httpd"),
              {{8080, useListen | useConnected}, {50000, useConnected}, {62000, useListen}},
              {{5353, useUnconnected}, {60000, useUnconnected}, {61000, useConnected}, {62000, useUnconnected}}),
      sockets(proc(11, "/usr/bin/curl", "curl"), {{50000, useConnected}, {50001, useConnected}},
              {{62000, useUnconnected}}),
  };
  using S = PortSelection;
  using core::Proto;
  struct Case {
    Proto proto;
    S sel;
    std::vector<uint16_t> want;
  };
  // Ports of all processes are merged, sorted and listed once: TCP 50000 belongs to both processes
  // but appears a single time. Outgoing TCP needs a connection and no listener, which leaves out
  // 8080 despite its accepted connection. Serving UDP means unconnected, which leaves out 61000.
  const Case cases[] = {
      {Proto::kTCP, S::kAll, {8080, 50000, 50001, 62000}},
      {Proto::kUDP, S::kAll, {5353, 60000, 61000, 62000}},
      {Proto::kTCP, S::kOutgoing, {50000, 50001}},
      {Proto::kUDP, S::kOutgoing, {5353, 60000, 61000, 62000}},
      {Proto::kTCP, S::kServing, {8080, 62000}},
      {Proto::kUDP, S::kServing, {5353, 60000, 62000}},
      {Proto::kTCP, S::kBlockInbound, {8080, 62000}},
      // 60000: high and not served by TCP; 62000 of curl: curl has no TCP
      // listener on it, but httpd's own 62000 qualifies.
      {Proto::kUDP, S::kBlockInbound, {5353, 62000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectPorts(procs, c.proto, c.sel), c.want) << static_cast<int>(c.sel) << " " << static_cast<int>(c.proto);
  }
  // Only curl: its high unconnected UDP port is a reply port, not a service.
  std::vector<const ProcSockets*> curl = {&procs[1]};
  // The listener of httpd is what let 62000 through above; without that process nothing marks the
  // port as a service.
  EXPECT_TRUE(SelectPorts(curl, Proto::kUDP, S::kBlockInbound).empty());
  EXPECT_TRUE(SelectPorts(std::vector<ProcSockets>{}, Proto::kTCP, S::kAll).empty());
}

TEST(PfAnchor, Zones) {
  struct Case {
    const char* addr;
    const char* zone;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},   {"::1", "loopback"},         {"::ffff:127.0.0.1", "loopback"},
      {"10.1.2.3", "lan"},         {"172.31.255.255", "lan"},   {"172.32.0.1", "internet"},
      {"192.168.1.1", "lan"},      {"169.254.3.4", "lan"},      {"224.0.0.251", "lan"},
      {"255.255.255.255", "lan"},  {"::ffff:10.0.0.1", "lan"},  {"fd00::1", "lan"},
      {"fe80::1%en0", "lan"},      {"ff02::fb", "lan"},         {"8.8.8.8", "internet"},
      {"2001:db8::1", "internet"}, {"0.0.0.0", "internet"},
  };
  for (const Case& c : cases) {
    auto a = core::ParseAddr(c.addr);
    // Must stop the test on a parse failure, because the next line dereferences the result.
    ASSERT_TRUE(a.has_value()) << c.addr;
    EXPECT_EQ(zoneOf(*a), c.zone) << c.addr;
  }
  EXPECT_EQ(prefixTexts(lanPrefixes()),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4",
                                      "255.255.255.255", "fc00::/7", "fe80::/10", "ff00::/8"}));
  EXPECT_EQ(prefixTexts(localPrefixes()), (std::vector<std::string>{"127.0.0.0/8", "::1"}));
  // The nine LAN prefixes plus the two loopback ones.
  EXPECT_EQ(nonInternetPrefixes().size(), 11u);
}

TEST(PfAnchor, PrefixFunctions) {
  struct Case {
    core::Prefix in;
    std::string want;  // "" = dropped
  };
  const Case cases[] = {
      {prefix("10.1.2.3/8"), "10.0.0.0/8"},
      {prefix("10.1.2.3/32"), "10.1.2.3"},
      {prefix("::ffff:10.0.0.0/104"), "10.0.0.0/8"},
      {prefix("::ffff:10.1.2.3/128"), "10.1.2.3"},
      {prefix("::ffff:0.0.0.0/90"), ""},
      {prefix("::ffff:0.0.0.0/96"), ""},
      {prefix("2001:db8::1/32"), "2001:db8::/32"},
      {prefix("2001:db8::1/128"), "2001:db8::1"},
      {prefix("0.0.0.0/0"), "0.0.0.0/0"},
      {core::Prefix(), ""},
  };
  for (const Case& c : cases) {
    auto p = normPrefix(c.in);
    EXPECT_EQ(p ? prefixText(*p) : "", c.want) << c.in.String();
  }

  EXPECT_TRUE(contains(prefix("10.0.0.0/8"), prefix("10.1.0.0/16")));
  EXPECT_TRUE(contains(prefix("10.0.0.0/8"), prefix("10.0.0.0/8")));
  EXPECT_FALSE(contains(prefix("10.1.0.0/16"), prefix("10.0.0.0/8")));
  EXPECT_FALSE(contains(prefix("0.0.0.0/0"), prefix("::/0")));
  EXPECT_FALSE(contains(prefix("::/0"), prefix("10.0.0.0/8")));
  EXPECT_FALSE(contains(prefix("11.0.0.0/8"), prefix("10.0.0.0/8")));
}

TEST(PfAnchor, ZoneEntries) {
  struct Case {
    std::vector<core::Prefix> prefixes;
    std::string zone;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{prefix("0.0.0.0/0")},
       "internet",
       {"0.0.0.0/0", "!10.0.0.0/8", "!172.16.0.0/12", "!192.168.0.0/16", "!169.254.0.0/16", "!224.0.0.0/4",
        "!255.255.255.255", "!127.0.0.0/8"}},
      {{prefix("::/0")}, "internet", {"::/0", "!fc00::/7", "!fe80::/10", "!ff00::/8", "!::1"}},
      {{prefix("10.1.0.0/16"), prefix("8.8.8.8/32")}, "internet", {"8.8.8.8"}},
      {{prefix("0.0.0.0/0")},
       "lan",
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255"}},
      {{prefix("10.1.0.0/16"), prefix("8.8.8.8/32")}, "lan", {"10.1.0.0/16"}},
      {{prefix("8.8.8.8/32")}, "lan", {}},
      {{prefix("10.1.2.3/32"), prefix("10.1.2.3/32"), prefix("::ffff:10.1.2.3/128")}, "", {"10.1.2.3"}},
      {{prefix("::ffff:0.0.0.0/90"), core::Prefix()}, "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(zoneEntries(c.prefixes, c.zone), c.want) << c.zone;
}

TEST(PfAnchor, RemoteSides) {
  struct Case {
    std::string kind;
    size_t index;
    std::vector<core::Prefix> prefixes;
    std::string zone;
    bool usable, negated;
    std::string table;
    size_t entries;
  };
  const Case cases[] = {
      {"block", 0, {}, "", true, false, "", 0},
      {"block", 3, {}, "lan", true, false, "al_lan", 9},
      {"block", 3, {}, "LAN", true, false, "al_lan", 9},
      {"allow", 1, {}, "internet", true, true, "al_local", 11},
      {"block", 0, {prefix("0.0.0.0/0")}, "internet", true, false, "al_block0", 8},
      {"allow", 2, {prefix("1.2.3.4/32")}, "", true, false, "al_allow2", 1},
      {"block", 0, {prefix("8.8.8.8/32")}, "lan", false, false, "", 0},
      {"block", 0, {}, "wan", false, false, "", 0},
      {"block", 0, {}, "lan pass", false, false, "", 0},
      {"block", 0, {}, "internet\n", false, false, "", 0},
      {"block", 0, {core::Prefix()}, "", false, false, "", 0},
  };
  for (const Case& c : cases) {
    RemoteSide s = remote(c.kind, c.index, c.prefixes, c.zone);
    EXPECT_EQ(s.usable, c.usable) << c.kind << c.index << " " << c.zone;
    if (!s.usable) continue;
    EXPECT_EQ(s.negated, c.negated) << c.zone;
    EXPECT_EQ(s.table, c.table) << c.zone;
    EXPECT_EQ(s.entries.size(), c.entries) << c.zone;
  }
}

TEST(PfAnchor, InterfaceNames) {
  // The last good name has 15 characters, the longest length accepted; the bad list holds the same
  // name with a 16th.
  for (const char* ok : {"en0", "bridge100", "A", "abcdefghijklmno"}) EXPECT_TRUE(validIfaceName(ok)) << ok;
  for (const char* bad : {"", "0en", "en 0", "en0;", "abcdefghijklmnop", "en-0", "{", "en0}"}) {
    EXPECT_FALSE(validIfaceName(bad)) << bad;
  }
}

}  // namespace
}  // namespace rr::darwin
