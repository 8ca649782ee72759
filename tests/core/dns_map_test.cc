/*
 * Checks a bounded store of address and domain pairs, and the function that lists the names a set
 * of rules needs resolved. Adding a pair reports whether it is new and falls under a watched name;
 * lookup gives an address its latest name, and prefixesFor collects the addresses of a name and of
 * the names below it. Two limits apply, 32 addresses for a domain and a total number of pairs, and
 * in both the pair refreshed longest ago goes first. Small helpers convert between text and the
 * library's types so that the cases stay readable.
 */
#include "core/dns_map.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.h"

namespace rr::core {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Text that does not parse fails the test but still returns a default address, so an empty
// optional is never dereferenced.
Addr A(std::string_view text) {
  auto a = ParseAddr(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Addr{});
}

std::vector<std::string> Texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(DnsMap, AddReportsNewWatchedPairs) {
  DnsMap m;
  m.setWatched({"example.com", "tracker.net"});
  struct Case {
    const char* ip;
    const char* domain;
    bool want;
  };
  // The rows run in order against one map, so a row that expects false for a known pair depends on
  // the row that stored it.
  const Case cases[] = {
      {"192.0.2.1", "example.com", true},
      {"192.0.2.1", "example.com", false},     // known pair
      {"192.0.2.1", "EXAMPLE.COM.", false},    // same pair after normalising
      {"192.0.2.2", "www.example.com", true},  // below a watched name
      {"192.0.2.3", "a.b.example.com", true},
      {"192.0.2.4", "badexample.com", false},  // only ends with the same letters
      {"192.0.2.5", "other.org", false},
      {"::ffff:192.0.2.6", "Tracker.Net", true},
      {"192.0.2.6", "tracker.net", false},     // the mapped address was stored as IPv4
      {"2001:db8::1%eth0", "tracker.net", true},
      {"2001:db8::1", "tracker.net", false},   // zone dropped
      {"192.0.2.7", "", false},
      {"192.0.2.7", ".", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.domain);
    EXPECT_EQ(m.add(A(c.ip), c.domain), c.want);
  }
  EXPECT_FALSE(m.add(Addr{}, "example.com"));
  EXPECT_EQ(m.lookup(A("192.0.2.7")), "");
  // The seven are the four new watched pairs on IPv4, the one on IPv6, and the badexample.com and
  // other.org pairs. Unwatched names are stored even though add returns false for them, while
  // empty names and the default address are not.
  EXPECT_EQ(m.size(), 7u);
}

TEST(DnsMap, LookupNormalisesTheAddress) {
  DnsMap m;
  m.add(A("::ffff:198.51.100.9"), "Mapped.Example.");
  m.add(A("fe80::1%en0"), "link.example");
  EXPECT_EQ(m.lookup(A("198.51.100.9")), "mapped.example");
  EXPECT_EQ(m.lookup(A("::ffff:198.51.100.9")), "mapped.example");
  EXPECT_EQ(m.lookup(A("fe80::1")), "link.example");
  EXPECT_EQ(m.lookup(A("fe80::1%lo")), "link.example");
  EXPECT_EQ(m.lookup(A("198.51.100.10")), "");
  EXPECT_THAT(Texts(m.prefixesFor("mapped.example")), ElementsAre("198.51.100.9/32"));
}

TEST(DnsMap, LabelIsTheLatestDomain) {
  DnsMap m;
  const Addr ip = A("203.0.113.5");
  m.add(ip, "first.example");
  m.add(ip, "second.example");
  EXPECT_EQ(m.lookup(ip), "second.example");
  // Push the address out of the first domain's list: the later label stays.
  for (int i = 0; i < 32; ++i) m.add(Addr::From4Uint(0x0a000000u + i), "first.example");
  EXPECT_EQ(m.lookup(ip), "second.example");
  EXPECT_THAT(Texts(m.prefixesFor("second.example")), ElementsAre("203.0.113.5/32"));
  EXPECT_EQ(Texts(m.prefixesFor("first.example")).size(), 32u);
}

TEST(DnsMap, ThirtyThirdAddressDropsTheOldest) {
  DnsMap m;
  for (int i = 0; i < 33; ++i) m.add(Addr::From4Uint(0x0a000001u + i), "many.example");
  auto got = Texts(m.prefixesFor("many.example"));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front(), "10.0.0.2/32");
  EXPECT_EQ(got.back(), "10.0.0.33/32");
  EXPECT_EQ(m.lookup(A("10.0.0.1")), "");
  EXPECT_EQ(m.size(), 32u);
}

TEST(DnsMap, RefreshingAnAddressKeepsItInTheDomain) {
  DnsMap m;
  for (int i = 0; i < 32; ++i) m.add(Addr::From4Uint(0x0a000001u + i), "many.example");
  m.add(A("10.0.0.1"), "many.example");  // moves to the back of the list
  m.add(A("10.0.0.99"), "many.example");
  auto got = Texts(m.prefixesFor("many.example"));
  ASSERT_EQ(got.size(), 32u);
  // The refreshed address is near the back of the domain's own list but comes first here, because
  // the prefixes are returned sorted by address. The one dropped is 10.0.0.2.
  EXPECT_EQ(got.front(), "10.0.0.1/32");
  EXPECT_EQ(m.lookup(A("10.0.0.2")), "");
}

TEST(DnsMap, PrefixesCoverTheDomainAndNamesBelowIt) {
  DnsMap m;
  m.add(A("2001:db8::2"), "example.com");
  m.add(A("192.0.2.10"), "example.com");
  m.add(A("192.0.2.9"), "www.example.com");
  m.add(A("192.0.2.10"), "cdn.eu.example.com");  // same address twice: once
  m.add(A("192.0.2.200"), "badexample.com");
  m.add(A("192.0.2.201"), "example.com.evil.net");
  m.add(A("192.0.2.202"), "example.co");
  // The order is by numeric address, not by text or by time of adding: .9 comes before .10, and
  // IPv4 before IPv6. Names that merely begin or end with the same letters contribute nothing.
  EXPECT_THAT(Texts(m.prefixesFor("example.com")),
              ElementsAre("192.0.2.9/32", "192.0.2.10/32", "2001:db8::2/128"));
  EXPECT_THAT(Texts(m.prefixesFor("eu.example.com")), ElementsAre("192.0.2.10/32"));
  EXPECT_THAT(Texts(m.prefixesFor("cdn.eu.example.com")), ElementsAre("192.0.2.10/32"));
  EXPECT_THAT(m.prefixesFor("nothing.example"), IsEmpty());
  EXPECT_THAT(m.prefixesFor(""), IsEmpty());
}

TEST(DnsMap, EvictsThePairRefreshedLongestAgo) {
  // The refresh of a.example changes the order of age to b, c, d, a, so the two later additions
  // push out b and then c.
  DnsMap m(4);
  m.add(A("192.0.2.1"), "a.example");
  m.add(A("192.0.2.2"), "b.example");
  m.add(A("192.0.2.3"), "c.example");
  m.add(A("192.0.2.4"), "d.example");
  m.add(A("192.0.2.1"), "a.example");  // refreshed: now the newest
  m.add(A("192.0.2.5"), "e.example");  // evicts b
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.lookup(A("192.0.2.2")), "");
  EXPECT_THAT(m.prefixesFor("b.example"), IsEmpty());
  EXPECT_EQ(m.lookup(A("192.0.2.1")), "a.example");
  m.add(A("192.0.2.6"), "f.example");  // evicts c
  EXPECT_EQ(m.lookup(A("192.0.2.3")), "");
  EXPECT_EQ(m.lookup(A("192.0.2.1")), "a.example");
  EXPECT_EQ(m.lookup(A("192.0.2.4")), "d.example");
}

TEST(DnsMap, EvictionKeepsALaterLabelOfTheAddress) {
  // The limit counts pairs and not addresses: one address under two names already fills this map.
  DnsMap m(2);
  const Addr ip = A("192.0.2.1");
  m.add(ip, "old.example");
  m.add(ip, "new.example");
  m.add(A("192.0.2.2"), "x.example");  // evicts (ip, old.example)
  EXPECT_EQ(m.lookup(ip), "new.example");
  EXPECT_THAT(m.prefixesFor("old.example"), IsEmpty());
  EXPECT_THAT(Texts(m.prefixesFor("new.example")), ElementsAre("192.0.2.1/32"));
}

TEST(DnsMap, StaysWithinItsBounds) {
  constexpr size_t kMax = 50;
  DnsMap m(kMax);
  // Many refreshes of the same few pairs and a stream of new ones.
  for (uint32_t i = 0; i < 20000; ++i) {
    // Each of the seven hot pairs is refreshed every seven rounds, and at most three new pairs
    // arrive in between. None of them can become the oldest of 50.
    m.add(Addr::From4Uint(0x0a000000u + i % 7), "hot.example");
    // The address is different each time, so this is a new pair even when the name repeats after
    // 500.
    if (i % 3 == 0) m.add(Addr::From4Uint(0x0b000000u + i), "n" + std::to_string(i % 500) + ".example");
    ASSERT_LE(m.size(), kMax);
    // The record of refresh order may be longer than the number of pairs, but it has to stay
    // within 4 × 50 + 64 = 264 entries through more than 26,000 adds.
    ASSERT_LE(m.orderSize(), 4 * kMax + 64);
  }
  EXPECT_EQ(m.prefixesFor("hot.example").size(), 7u);
  EXPECT_EQ(m.size(), kMax);
}

TEST(DnsMap, SetWatchedReplacesTheSet) {
  DnsMap m;
  m.setWatched({"one.example"});
  EXPECT_TRUE(m.add(A("192.0.2.1"), "one.example"));
  m.setWatched({"two.example"});
  EXPECT_FALSE(m.add(A("192.0.2.2"), "one.example"));
  EXPECT_TRUE(m.add(A("192.0.2.3"), "two.example"));
  // A new set replaces the old one instead of adding to it, so with an empty set no pair is
  // reported.
  m.setWatched({});
  EXPECT_FALSE(m.add(A("192.0.2.4"), "two.example"));
}

Rule R(std::string kind, std::vector<std::string> remote, bool enabled = true) {
  Rule r;
  r.kind = std::move(kind);
  r.enabled = enabled;
  r.remote = std::move(remote);
  return r;
}

TEST(ResolveTargets, ListsDomainsOfBlockAndAllowRules) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"domain and its wildcard resolve once each, plus www",
       {R("block", {"example.com", " *.Example.com. "})},
       {"example.com", "www.example.com"}},
      {"rule order and first appearance",
       {R("allow", {"b.example", "10.0.0.0/8"}), R("block", {"a.example", "b.example"})},
       {"b.example", "a.example"}},
      {"each entry is parsed alone: a bad one does not hide the others",
       {R("block", {"bad entry", "good.example", "10.0.0.9-10.0.0.1", "192.0.2.1"})},
       {"good.example"}},
      {"disabled rules and other kinds are left out",
       {R("block", {"off.example"}, false), R("limit", {"limit.example"}), R("ask", {"ask.example"}),
        R("allow", {"on.example"})},
       {"on.example"}},
      {"blank entries", {R("block", {"", "   "})}, {}},
      {"www of a wildcard already listed",
       {R("block", {"www.x.example", "*.x.example"})},
       {"www.x.example", "x.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveTargets(c.rules), c.want);
  }
}

TEST(ResolveTargets, StopsAt512Names) {
  std::vector<std::string> remote;
  // Each wildcard gives two names, so 400 entries would make 800. The limit of 512 is reached with
  // the pair of d255, whose www name lands at index 511.
  for (int i = 0; i < 400; ++i) remote.push_back("*.d" + std::to_string(i) + ".example");
  auto got = resolveTargets({R("block", remote)});
  // The size is asserted first because the checks below index up to 511.
  ASSERT_EQ(got.size(), kMaxResolveTargets);
  EXPECT_EQ(got[0], "d0.example");
  EXPECT_EQ(got[1], "www.d0.example");
  EXPECT_EQ(got[511], "www.d255.example");
}

}  // namespace
}  // namespace rr::core
