/*
 * Checks the sets and rule text that render() builds from a policy and a process list, without
 * running nft. Most tests take the same small machine, change its policy, render it, and compare
 * set elements by name or the rules that follow the five exemptions opening each chain. Others
 * compare two rulesets of equal shape to get an update that touches elements only, or call
 * remoteAddrs directly to see how prefixes are cut to a zone. Names such as b0to and w0t carry the
 * entry's index in its policy list, so the order in which blocks and allows are added matters.
 */
#include "linuxfw/ruleset.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "monitor/apps.h"

namespace rr::linuxfw {
namespace {

// A bad literal fails the test and yields a default prefix, so the empty optional is never
// dereferenced.
core::Prefix pfx(const std::string& text) {
  std::optional<core::Prefix> p = core::ParsePrefix(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(core::Prefix());
}

// One process of the fixture: its path, and its ports with their use.
monitor::ProcSockets proc(int pid, const std::string& path, std::map<uint16_t, monitor::PortUse> tcp,
                          std::map<uint16_t, monitor::PortUse> udp = {}) {
  monitor::ProcSockets ps;
  ps.proc.pid = pid;
  ps.proc.path = path;
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path becomes
  // the name.
  ps.proc.name = path.substr(path.find_last_of('/') + 1);
  ps.proc.user = "alice";
  // Derived from `proc`, so it comes after the fields above.
  ps.key = monitor::appKey(ps.proc);
  ps.tcp = std::move(tcp);
  ps.udp = std::move(udp);
  return ps;
}

// A browser with an outgoing connection and a listener, a mailer, and a
// system service.
FwInput machine() {
  FwInput in;
  in.policy.enforce = true;
  // The pid of the third process below, which makes that one the engine itself; default deny
  // leaves its port 40003 alone.
  in.self = 99;
  in.procs = {proc(10, "/usr/bin/browser", {{40001, 0}, {8080, monitor::useListen}}, {{5353, monitor::useUnconnected}}),
              proc(20, "/usr/bin/mailer", {{40002, 0}}),
              proc(99, "/usr/bin/rarorere", {{40003, 0}})};
  return in;
}

// Null when there is no such set. The pointer leads into `r` and is valid only as long as `r` is.
const NftSet* findSet(const Ruleset& r, const std::string& name) {
  for (const NftSet& s : r.sets) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// A missing set gives a marker entry instead of an empty list, so a comparison fails with the
// set's name and is not mistaken for an empty set.
std::vector<std::string> elems(const Ruleset& r, const std::string& name) {
  const NftSet* s = findSet(r, name);
  return s ? s->elements : std::vector<std::string>{"<no set " + name + ">"};
}

core::Block appBlock(const std::string& path, bool inbound = false) {
  core::Block b;
  b.app.path = path;
  b.inbound = inbound;
  return b;
}

TEST(RulesetTest, NothingToEnforceRendersNoTable) {
  // `enforce` outranks the rest: with it off even blockAll renders nothing, and with it on an
  // empty policy still needs no table.
  FwInput in = machine();
  in.policy.enforce = false;
  in.policy.blockAll = true;
  EXPECT_TRUE(render(in).empty());
  in.policy.enforce = true;
  in.policy.blockAll = false;
  EXPECT_TRUE(render(in).empty());
  // Allows alone open holes in nothing.
  in.policy.allows.push_back(appBlock("/usr/bin/browser"));
  EXPECT_TRUE(render(in).empty());
}

TEST(RulesetTest, AnAppBlockFollowsItsPortsPerProtocolAndDirection) {
  FwInput in = machine();
  // Same app twice: block 0 covers outgoing traffic and block 1 incoming, hence the b0 and b1
  // sets.
  in.policy.blocks = {appBlock("/usr/bin/browser"), appBlock("/usr/bin/browser", true)};
  const Ruleset r = render(in);
  // The connected port 40001 is only in the outgoing set and the listener 8080 only in the
  // incoming one. The unconnected UDP port 5353 can both send and receive, so it is in both.
  EXPECT_EQ(elems(r, "b0to"), std::vector<std::string>{"40001"});
  EXPECT_EQ(elems(r, "b0uo"), std::vector<std::string>{"5353"});
  EXPECT_EQ(elems(r, "b1ti"), std::vector<std::string>{"8080"});
  EXPECT_EQ(elems(r, "b1ui"), std::vector<std::string>{"5353"});
  // The app's own port is the source on the way out and the destination on the way in, so sport
  // here becomes dport in the list below.
  const std::vector<std::string> wantOut = {"oifname != \"lo\" tcp sport @b0to drop",
                                            "oifname != \"lo\" udp sport @b0uo drop"};
  const std::vector<std::string> wantIn = {"iifname != \"lo\" tcp dport @b1ti drop",
                                           "iifname != \"lo\" udp dport @b1ui drop"};
  // After the five exemptions of each chain.
  ASSERT_EQ(r.out.size(), 7u);
  ASSERT_EQ(r.in.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(r.out.begin() + 5, r.out.end()), wantOut);
  EXPECT_EQ(std::vector<std::string>(r.in.begin() + 5, r.in.end()), wantIn);
  // DHCP from client port 68 to server port 67 is accepted by the first rule, ahead of the drops
  // that blocks add.
  EXPECT_NE(r.out[0].find("udp sport 68 udp dport 67 accept"), std::string::npos);
}

TEST(RulesetTest, ANewPortChangesElementsOnlyAndTheUpdateNamesThem) {
  FwInput in = machine();
  in.policy.blocks = {appBlock("/usr/bin/browser")};
  const Ruleset before = render(in);
  // One port goes and two come, all in b0to, so the update is one delete and one add for that set.
  in.procs[0].tcp.erase(40001);
  in.procs[0].tcp[40005] = 0;
  in.procs[0].tcp[40006] = 0;
  const Ruleset after = render(in);
  // The shape leaves elements out, so it stays equal while only ports move. That equality is what
  // makes an element update enough.
  EXPECT_EQ(before.shape(), after.shape());
  EXPECT_EQ(updateBatch(before, after),
            "delete element inet rarorere b0to { 40001 }\nadd element inet rarorere b0to { 40005, 40006 }\n");
  // No difference gives empty text, so there is no batch to run.
  EXPECT_EQ(updateBatch(after, after), "");
  // A policy change changes the shape.
  in.policy.blocks.push_back(appBlock("/usr/bin/mailer"));
  EXPECT_NE(render(in).shape(), after.shape());
}

TEST(RulesetTest, ExemptionsThenAllowsThenTheDenyList) {
  FwInput in = machine();
  in.policy.blockAll = true;
  core::Block allow = appBlock("/usr/bin/mailer");
  allow.proto = core::Proto::kTCP;
  // A second number of 0 means a single port. The rule lists them in ascending order whatever the
  // order here: 80, 443, 8000-8100.
  allow.ports = {{443, 0}, {8000, 8100}, {80, 0}};
  in.policy.allows = {allow};
  const Ruleset r = render(in);
  ASSERT_EQ(r.out.size(), 7u);
  EXPECT_EQ(r.out[5], "tcp sport @w0t tcp dport { 80, 443, 8000-8100 } accept");
  // The drop has to come last. The first matching verdict ends the chain, so ahead of the accept
  // it would cut the mailer as well.
  EXPECT_EQ(r.out[6], "oifname != \"lo\" drop");
  // The allow needs a rule in each chain, or the replies would meet the drop. The ports swap
  // sides: 443 is the remote's port, so it is the source here. One set, w0t, serves both
  // directions.
  EXPECT_EQ(r.in[5], "tcp dport @w0t tcp sport { 80, 443, 8000-8100 } accept");
  EXPECT_EQ(r.in[6], "iifname != \"lo\" drop");
  EXPECT_EQ(elems(r, "w0t"), std::vector<std::string>{"40002"});
}

TEST(RulesetTest, ZoneSwitchesUseTheFixedZoneSets) {
  struct Case {
    const char* name;
    bool internet, lan;
    std::vector<std::string> out;
  };
  // Blocking the internet is written as "not in the nonet sets" and blocking the LAN as "in the
  // lan sets". Each takes two rules because an nftables set holds one type of address.
  const Case cases[] = {
      {"internet", true, false, {"ip daddr != @nonet4 drop", "ip6 daddr != @nonet6 drop"}},
      {"lan", false, true, {"ip daddr @lan4 drop", "ip6 daddr @lan6 drop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FwInput in = machine();
    in.policy.blockInternet = c.internet;
    in.policy.blockLan = c.lan;
    const Ruleset r = render(in);
    EXPECT_EQ(std::vector<std::string>(r.out.begin() + 5, r.out.end()), c.out);
    EXPECT_NE(std::find(elems(r, "lan4").begin(), elems(r, "lan4").end(), "192.168.0.0/16"), elems(r, "lan4").end());
    const auto nonet4 = elems(r, "nonet4");
    // Loopback belongs to nonet4, so the "!= @nonet4" rule does not match it and local traffic
    // survives an internet block.
    EXPECT_NE(std::find(nonet4.begin(), nonet4.end(), "127.0.0.0/8"), nonet4.end());
  }
}

TEST(RulesetTest, RemoteAddressesAreNormalisedPerZone) {
  struct Case {
    const char* name;
    std::vector<std::string> prefixes;
    std::string zone;
    // False when no prefix survives the zone and when the zone is unknown; the address lists are
    // not checked then.
    bool usable;
    std::vector<std::string> v4, v6;
  };
  const Case cases[] = {
      {"plain, nested and duplicate", {"10.1.2.3/32", "10.0.0.0/8", "10.9.0.0/16", "2001:db8::1/128"}, "", true,
       {"10.0.0.0/8"}, {"2001:db8::1"}},
      {"mapped IPv6 becomes IPv4", {"::ffff:192.0.2.7/128"}, "", true, {"192.0.2.7"}, {}},
      {"host bits are masked", {"192.0.2.77/24"}, "", true, {"192.0.2.0/24"}, {}},
      {"lan keeps only LAN parts", {"8.8.8.8/32", "10.1.0.0/16", "0.0.0.0/0"}, "lan", true,
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}, {}},
      {"internet drops LAN addresses", {"10.1.0.0/16", "8.8.8.8/32"}, "internet", true, {"8.8.8.8"}, {}},
      {"nothing left", {"10.1.0.0/16"}, "internet", false, {}, {}},
      {"unknown zone", {"8.8.8.8/32"}, "moon", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::Prefix> ps;
    for (const std::string& t : c.prefixes) ps.push_back(pfx(t));
    const RemoteAddrs r = remoteAddrs(ps, c.zone);
    EXPECT_EQ(r.usable, c.usable);
    if (!c.usable) continue;
    std::vector<std::string> v4 = r.v4;
    // The LAN case yields every LAN range inside 0/0; only the IPv4 private ones are checked.
    if (c.zone == "lan") {
      for (const std::string& want : c.v4) EXPECT_NE(std::find(v4.begin(), v4.end(), want), v4.end()) << want;
      continue;
    }
    EXPECT_EQ(v4, c.v4);
    EXPECT_EQ(r.v6, c.v6);
  }
}

TEST(RulesetTest, AddressRulesAreOnePerFamilyAndNeverExemptLoopback) {
  FwInput in = machine();
  core::Block b;
  b.remote = {pfx("127.0.0.1/32"), pfx("2001:db8::/32")};
  b.proto = core::Proto::kUDP;
  b.ports = {{53, 0}};
  in.policy.blocks = {b};
  const Ruleset r = render(in);
  const std::vector<std::string> want = {"meta l4proto udp ip daddr @b0r4 udp dport 53 drop",
                                         "meta l4proto udp ip6 daddr @b0r6 udp dport 53 drop"};
  EXPECT_EQ(std::vector<std::string>(r.out.begin() + 5, r.out.end()), want);
  EXPECT_EQ(elems(r, "b0r4"), std::vector<std::string>{"127.0.0.1"});
}

TEST(RulesetTest, DefaultDenyAndAskHoldsTakeTheRightApps) {
  FwInput in = machine();
  // The input keeps only a pointer to this, so it must stay alive until render() has run.
  monitor::Exemptions ex;
  ex.paths = {monitor::normPath("/usr/sbin/dhclient")};
  ex.users = {"root"};
  in.exempt = &ex;
  monitor::ProcSockets dh = proc(30, "/usr/sbin/dhclient", {}, {{68, monitor::useUnconnected}});
  // proc() sets the user to alice, while the exemption names root.
  dh.proc.user = "root";
  in.procs.push_back(dh);
  in.procs.push_back(proc(40, "/usr/bin/asked", {{40004, 0}}));
  in.policy.defaultDeny = true;
  in.policy.knownApps = {{monitor::appKey(in.procs[1].proc), true}};  // the mailer
  // Indexes follow the order of insertion: machine() fills 0 to 2, dhclient is 3 and the asked app
  // 4. Another process added in between would shift them.
  in.blocked = {{monitor::appKey(in.procs[4].proc), true}};           // asked, refused
  const Ruleset r = render(in);
  EXPECT_EQ(elems(r, "ask_to"), std::vector<std::string>{"40004"});
  // Not the mailer (known), the engine itself, the exempt service or the
  // asked app (its hold covers it).
  EXPECT_EQ(elems(r, "dd_to"), std::vector<std::string>{"40001"});
  // Port 68 is absent because dhclient is exempt; 5353 is the browser's.
  EXPECT_EQ(elems(r, "dd_uo"), std::vector<std::string>{"5353"});
  EXPECT_EQ(elems(r, "dd_ti"), std::vector<std::string>{"8080"});
}

TEST(RulesetTest, OutsideTextNeverReachesTheBatch) {
  const std::vector<std::string> hostile = {
      "/tmp/a\"; flush ruleset; \"", "/tmp/b } table ip x { chain y { drop", "/tmp/c\nflush ruleset\n",
      "/tmp/d # comment", "/tmp/x accept", "/tmp/e'$(reboot)'", "/tmp/f;delete table inet other"};
  FwInput in = machine();
  in.policy.defaultDeny = true;
  for (size_t i = 0; i < hostile.size(); ++i) {
    in.procs.push_back(proc(100 + static_cast<int>(i), hostile[i], {{static_cast<uint16_t>(41000 + i), 0}}));
    // proc() kept only what follows the last slash, so the whole string is put in as the name too.
    in.procs.back().proc.name = hostile[i];
    core::Block b = appBlock(hostile[i]);
    b.app.name = hostile[i];
    // Alternates between no zone and lan, so the strings go through both kinds of block, and
    // through an allow as well.
    b.zone = i % 2 ? "lan" : "";
    in.policy.blocks.push_back(b);
    in.policy.allows.push_back(b);
  }
  const std::string text = render(in).batch();
  for (const std::string& h : hostile) EXPECT_EQ(text.find(h), std::string::npos) << h;
  // The search above finds only whole strings; these fragments catch one that leaked in part. The
  // batch's own table is `inet`, so "table ip" could come only from outside text.
  for (const char* bad : {"flush", "#", "'", "$", ";delete", "table ip"}) {
    EXPECT_EQ(text.find(bad), std::string::npos) << bad;
  }
  // Quotes only around the loopback interface's name.
  size_t quotes = 0, lo = 0;
  for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) ++quotes;
  for (size_t at = text.find("\"lo\""); at != std::string::npos; at = text.find("\"lo\"", at + 1)) ++lo;
  // Each "lo" accounts for two quotes, so four rules naming it give eight. One more quote from
  // anywhere breaks the equality.
  EXPECT_EQ(quotes, 2 * lo);
}

}  // namespace
}  // namespace rr::linuxfw
