/*
 * Pins down how Addr, AddrPort and Prefix parse, print, compare, hash and classify. Several tests
 * are tables whose rows pair an input with its expected result, a null expectation standing for
 * text that must be refused. The helper A turns literals into addresses for tests that are not
 * about parsing, so a parser fault shows up well beyond the parsing tests. No state is shared
 * between tests.
 */
#include "core/netaddr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

namespace rr::core {
namespace {

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A literal that fails
// to parse is reported, and the caller goes on with the invalid Addr() instead of dereferencing an
// empty optional.
Addr A(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(Addr());
}

TEST(AddrTest, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr = refused
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"fe80::1%123456789012345", "fe80::1%123456789012345"},
      // refused
      {"", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.4%en0", nullptr},
      {"1.2.3.", nullptr},
      {" 1.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" standing for no group
      {"::1.2.3", nullptr},
      {"1.2.3.4::", nullptr},
      {"fe80::1%", nullptr},
      {"fe80::1%1234567890123456", nullptr},  // zone too long to keep
      {"example.com", nullptr},
      {"g::1", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when the optional
      // holds a value, so a->String() has something to act on.
      EXPECT_FALSE(a.has_value()) << c.in << " parsed as " << a->String();
    } else {
      ASSERT_TRUE(a.has_value()) << c.in;
      EXPECT_EQ(a->String(), c.want) << c.in;
      // The text form reads back as the same value.
      EXPECT_EQ(ParseAddr(a->String()), a) << c.in;
    }
  }
}

// ParseAddr refuses a zone of 16 characters, while this parser discards the zone and so takes the
// 26 characters here. The form still counts: an empty zone after % and a zone on an IPv4 address
// are refused.
TEST(AddrTest, DropZoneAcceptsAnyZoneLength) {
  auto a = ParseAddrDropZone("fe80::1%a-very-long-interface-name");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->String(), "fe80::1");
  EXPECT_FALSE(ParseAddrDropZone("fe80::1%").has_value());
  EXPECT_FALSE(ParseAddrDropZone("1.2.3.4%x").has_value());
}

// An IPv4 address and its ::ffff: form are unequal values of different families, and Unmap leads
// from the second to the first. It returns a plain IPv4 address unchanged, so callers need not
// check the family first.
TEST(AddrTest, FamiliesAndMapping) {
  Addr v4 = A("10.1.2.3");
  Addr mapped = A("::ffff:10.1.2.3");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(A("::ffff:10.1.2.3%en0").Unmap(), v4);  // zone dropped
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(Addr().BitLen(), 0);
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().String(), "");
  EXPECT_EQ(Addr::From4({10, 1, 2, 3}), v4);
  EXPECT_EQ(Addr::From4Uint(0x0a010203), v4);
  EXPECT_EQ(Addr::From16(mapped.As16()), mapped);
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(A("fe80::1%en0").Zone(), "en0");
  EXPECT_EQ(A("fe80::1%en0").WithZone(""), A("fe80::1"));
  EXPECT_EQ(v4.WithZone("en0"), v4);  // IPv4 takes no zone
}

TEST(AddrTest, Categories) {
  struct Case {
    const char* addr;
    bool loopback, priv, linkLocal, multicast, unspecified, global;
  } cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"10.0.0.1", false, true, false, false, false, true},
      {"172.16.0.1", false, true, false, false, false, true},
      {"172.31.255.255", false, true, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, true, false, false, false, true},
      {"::ffff:192.168.1.5", false, true, false, false, false, true},
      {"fc00::1", false, true, false, false, false, true},
      {"fdff::1", false, true, false, false, false, true},
      {"fe00::1", false, false, false, false, false, true},
      {"169.254.1.1", false, false, true, false, false, false},
      {"fe80::1", false, false, true, false, false, false},
      {"febf::1", false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, true},
      {"224.0.0.1", false, false, false, true, false, false},
      {"239.255.255.255", false, false, false, true, false, false},
      {"ff02::1", false, false, false, true, false, false},
      {"0.0.0.0", false, false, false, false, true, false},
      {"::", false, false, false, false, true, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"100.64.0.1", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    Addr a = A(c.addr);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.addr;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.addr;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.addr;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.addr;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.addr;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.addr;
  }
  EXPECT_TRUE(A("255.255.255.255").IsLimitedBroadcast());
  EXPECT_FALSE(A("255.255.255.254").IsLimitedBroadcast());
  EXPECT_TRUE(A("224.0.0.251").IsLinkLocalMulticast());
  EXPECT_TRUE(A("ff02::fb").IsLinkLocalMulticast());
  EXPECT_TRUE(A("ff01::1").IsInterfaceLocalMulticast());
  EXPECT_FALSE(A("ff05::2").IsLinkLocalMulticast());
  // The table judges mapped addresses by their inner IPv4 address for loopback and private, but a
  // mapped zero address does not count as unspecified.
  EXPECT_FALSE(A("::ffff:0.0.0.0").IsUnspecified());
}

TEST(AddrTest, StandardOrder) {
  std::vector<Addr> want = {Addr(),         A("0.0.0.0"), A("1.2.3.4"),      A("1.2.3.5"),
                            A("255.255.255.255"), A("::"),      A("::1"),          A("::ffff:0.0.0.1"),
                            A("fe80::1"),   A("fe80::1%a"), A("fe80::1%b"), A("ffff::")};
  std::vector<Addr> got = want;
  std::mt19937 rng(7);
  std::shuffle(got.begin(), got.end(), rng);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(A("fe80::1%a") != A("fe80::1"));
}

// Stepping carries and borrows across bytes, and running off either end gives the invalid address
// instead of wrapping round.
TEST(AddrTest, NextAndPrev) {
  EXPECT_EQ(A("10.0.0.255").Next(), A("10.0.1.0"));
  EXPECT_EQ(A("10.0.1.0").Prev(), A("10.0.0.255"));
  EXPECT_FALSE(A("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(A("0.0.0.0").Prev().IsValid());
  EXPECT_EQ(A("::ffff:ffff:ffff").Next(), A("::1:0:0:0"));
  // 0:0:0:1:: is 2^64, so going back one must borrow from the upper 64 bits and leave the lower 64
  // all ones.
  EXPECT_EQ(A("0:0:0:1::").Prev(), A("::ffff:ffff:ffff:ffff"));
  EXPECT_FALSE(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next().IsValid());
  EXPECT_FALSE(A("::").Prev().IsValid());
  EXPECT_EQ(A("fe80::1%en0").Next(), A("fe80::2%en0"));
}

// Five distinct values go in first, among them an IPv4 address with its mapped twin and one
// address under three zone settings. The two later inserts repeat earlier values, one in upper
// case, so the count must stay at 5.
TEST(AddrTest, HashAgreesWithEquality) {
  std::unordered_set<Addr> set;
  for (const char* s : {"1.2.3.4", "::ffff:1.2.3.4", "fe80::1", "fe80::1%en0", "fe80::1%en1"}) set.insert(A(s));
  set.insert(A("1.2.3.4"));
  set.insert(A("FE80::1%en0"));
  EXPECT_EQ(set.size(), 5u);
  EXPECT_EQ(std::hash<Addr>()(A("2001:db8::1")), std::hash<Addr>()(A("2001:DB8:0::1")));
}

// The port runs from 0 to 65535. An IPv6 address must stand in brackets, so "::1:53" is refused,
// and an IPv4 address must not.
TEST(AddrPortTest, ParseAndText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:53", "[::1]:53"},
      {"[fe80::1%en0]:5353", "[fe80::1%en0]:5353"},
      {"[::ffff:1.2.3.4]:0", "[::ffff:1.2.3.4]:0"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4", nullptr},
      {"::1:53", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"[::1]53", nullptr},
      {"1.2.3.4:-1", nullptr},
  };
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ap.has_value()) << c.in;
    } else {
      ASSERT_TRUE(ap.has_value()) << c.in;
      EXPECT_EQ(ap->String(), c.want);
    }
  }
  EXPECT_LT(AddrPort(A("1.2.3.4"), 80), AddrPort(A("1.2.3.4"), 443));
  // The address decides before the port, so port 443 on an IPv4 address still sorts before port 1
  // on an IPv6 one.
  EXPECT_LT(AddrPort(A("1.2.3.4"), 443), AddrPort(A("::1"), 1));
}

TEST(PrefixTest, ParseMaskContain) {
  struct Case {
    const char* in;
    const char* text;    // nullptr = refused
    const char* masked;
  } cases[] = {
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"2001:db8::1/33", "2001:db8::1/33", "2001:db8::/33"},
      {"2001:db8:ffff:ffff::1/65", "2001:db8:ffff:ffff::1/65", "2001:db8:ffff:ffff::/65"},
      {"::ffff:10.0.0.1/104", "::ffff:10.0.0.1/104", "::ffff:10.0.0.0/104"},
      {"::/0", "::/0", "::/0"},
      {"1.2.3.4/33", nullptr, nullptr},
      {"1.2.3.4/08", nullptr, nullptr},
      {"1.2.3.4/", nullptr, nullptr},
      {"1.2.3.4", nullptr, nullptr},
      {"1.2.3.4/-1", nullptr, nullptr},
      {"fe80::1%en0/64", nullptr, nullptr},
      {"::/129", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(p.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.in;
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked);
  }
  Prefix net = *ParsePrefix("10.0.0.0/8");
  EXPECT_TRUE(net.Contains(A("10.255.1.1")));
  EXPECT_FALSE(net.Contains(A("11.0.0.0")));
  EXPECT_FALSE(net.Contains(A("::ffff:10.0.0.1")));  // families never mix
  EXPECT_FALSE(net.Contains(Addr()));
  // The ten bits end inside the first group: fe80 begins 1111 1110 10 and fec0 begins 1111 1110
  // 11, so the tenth bit tells them apart.
  Prefix ll = *ParsePrefix("fe80::/10");
  EXPECT_TRUE(ll.Contains(A("fe80::1%en0")));  // the zone plays no part
  EXPECT_FALSE(ll.Contains(A("fec0::1")));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(A("255.255.255.255")));
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Overlaps(*ParsePrefix("10.3.0.0/16")));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/16")->Overlaps(*ParsePrefix("10.3.0.0/16")));
  EXPECT_FALSE(Prefix(A("1.2.3.4"), 33).IsValid());
  EXPECT_TRUE(Prefix(A("fe80::1%en0"), 128).IsSingleIP());
  EXPECT_EQ(Prefix(A("fe80::1%en0"), 64).String(), "fe80::1/64");  // zones never kept
}

TEST(PrefixTest, OrderAndHash) {
  std::vector<Prefix> want = {Prefix(), *ParsePrefix("10.0.0.0/8"), *ParsePrefix("1.0.0.0/16"),
                              *ParsePrefix("2.0.0.0/16"), *ParsePrefix("::/0")};
  std::vector<Prefix> got = {want[4], want[2], want[0], want[3], want[1]};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  std::unordered_set<Prefix> set(want.begin(), want.end());
  set.insert(*ParsePrefix("10.0.0.0/8"));
  EXPECT_EQ(set.size(), want.size());
}

}  // namespace
}  // namespace rr::core
