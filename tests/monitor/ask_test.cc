// Ask holds: which new flows raise a question, one question per app, and
// answers held for a few seconds, all on an injected time.
#include "monitor/ask.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "monitor/monitor_fixture.h"

namespace rr::monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::byName;
using testing::byPath;
using testing::prefix;
using testing::proc;

// A bad literal is reported with EXPECT_TRUE, since the fatal ASSERT macros cannot be used in a
// function that returns a value. The empty endpoint returned instead lets the test go on.
core::AddrPort ep(std::string_view text) {
  auto a = core::ParseAddrPort(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(core::AddrPort());
}

Flow makeFlow(core::Proto proto, std::string_view local, std::string_view remote, core::Proc p,
              core::Direction dir = core::Direction::kOut) {
  Flow f;
  f.key = core::FlowKey{proto, ep(local), ep(remote)};
  f.pid = p.pid;
  f.name = p.name;
  f.proc = std::move(p);
  f.dir = dir;
  return f;
}

// Both run as the fixture's default user "alice", so the exemption of system services cannot hide
// a question. One is keyed by its path, the other by its bundle, "/applications/safari.app".
const core::Proc kCurl = proc(300, "/usr/bin/curl", "curl");
const core::Proc kSafari = proc(200, "/Applications/Safari.app/Contents/MacOS/Safari", "Safari");

class AskTest : public ::testing::Test {
 protected:
  AskTest() {
    policy.enforce = true;
    policy.askAll = true;
  }

  // evaluate sets askChecked on the flow it is given, so tests read the mark back through the
  // reference to the stored flow.
  Flow& add(Flow f) {
    flows.push_back(std::move(f));
    return flows.back();
  }
  std::vector<core::AskRequest> observe(std::vector<Flow*> candidates) {
    return ask.evaluate(candidates, kSelf, now, policy);
  }
  // A copy of the flow and a new AskState leave out what earlier cases did: no question is
  // pending, and the caller's askChecked stays as it was.
  bool asks(const Flow& f) {
    Flow copy = f;
    AskState fresh(testing::testExemptions());
    return fresh.evaluate({&copy}, kSelf, now, policy).size() == 1;
  }

  static constexpr int kSelf = 999;
  // push_back on a deque leaves references to its elements valid. A vector could move them when it
  // grows, and the pointers handed to evaluate would dangle.
  std::deque<Flow> flows;
  AskState ask{testing::testExemptions()};
  core::Policy policy;
  base::Time now = base::Time::Date(2026, 1, 15, 12, 0, 0);
};

TEST_F(AskTest, Eligibility) {
  struct Case {
    const char* name;
    Flow f;
    Eligibility want;
  };
  Flow listen = makeFlow(core::Proto::kTCP, "0.0.0.0:8080", "0.0.0.0:0", kCurl, core::Direction::kIn);
  listen.listen = true;
  Flow noPid = makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", kCurl);
  // The flow's own pid is cleared while its process still has 300. Nothing else differs from the
  // case "a peer", so it is this pid that decides.
  noPid.pid = 0;
  Flow self = makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", proc(kSelf, "/usr/local/bin/rr", "rr"));
  Flow udpBytes = makeFlow(core::Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", kCurl);
  udpBytes.lastIn = 10;
  // The first value says whether the flow may be asked about, the second whether that is final.
  // Loopback and listening flows are settled at once as {false, true}. Without a peer or bytes the
  // answer is {false, false}, and evaluate leaves such a flow open for a later round.
  const Case cases[] = {
      {"listening", listen, {false, true}},
      {"no process", noPid, {false, true}},
      {"the engine itself", self, {false, true}},
      {"loopback local", makeFlow(core::Proto::kTCP, "127.0.0.1:5000", "10.0.0.1:80", kCurl), {false, true}},
      {"loopback remote", makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "[::1]:80", kCurl), {false, true}},
      {"mapped loopback", makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "[::ffff:127.0.0.1]:80", kCurl), {false, true}},
      {"a peer", makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", kCurl), {true, true}},
      {"udp without peer or bytes", makeFlow(core::Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", kCurl), {false, false}},
      {"udp without peer, with bytes", udpBytes, {true, true}},
      {"tcp without peer", makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "[::]:0", kCurl), {false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(askEligible(c.f, kSelf), c.want) << c.name;
}

TEST_F(AskTest, FlowMatches) {
  Flow out = makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "[::ffff:93.184.216.34]:443", kCurl);
  Flow in = makeFlow(core::Proto::kUDP, "10.0.0.2:5353", "192.168.1.7:40000", kSafari, core::Direction::kIn);
  auto entry = [](core::AppMatch app) {
    core::Block b;
    b.app = std::move(app);
    return b;
  };
  struct Case {
    const char* name;
    core::Block e;
    const Flow* f;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({"any app, outbound", entry({}), &out, true});
  cases.push_back({"inbound entry, outbound flow", [&] { auto b = entry({}); b.inbound = true; return b; }(), &out, false});
  cases.push_back({"by name", entry(byName("CURL")), &out, true});
  cases.push_back({"by bundle", [&] { auto b = entry(byPath("/Applications/Safari.app")); b.inbound = true; return b; }(), &in, true});
  cases.push_back({"other app", entry(byName("wget")), &out, false});
  cases.push_back({"protocol", [&] { auto b = entry({}); b.proto = core::Proto::kUDP; return b; }(), &out, false});
  cases.push_back({"remote prefix, mapped address", [&] { auto b = entry({}); b.remote = {prefix("93.184.0.0/16")}; return b; }(), &out, true});
  cases.push_back({"remote prefix elsewhere", [&] { auto b = entry({}); b.remote = {prefix("10.0.0.0/8")}; return b; }(), &out, false});
  // A list whose prefixes are all invalid matches nothing. Treating it like an empty list would
  // turn a broken entry into one for every address.
  cases.push_back({"only invalid prefixes", [&] { auto b = entry({}); b.remote = {core::Prefix()}; return b; }(), &out, false});
  cases.push_back({"zone internet", [&] { auto b = entry({}); b.zone = "Internet"; return b; }(), &out, true});
  cases.push_back({"zone lan", [&] { auto b = entry({}); b.zone = "lan"; return b; }(), &out, false});
  cases.push_back({"zone lan inbound", [&] { auto b = entry({}); b.zone = "lan"; b.inbound = true; return b; }(), &in, true});
  cases.push_back({"unknown zone", [&] { auto b = entry({}); b.zone = "wan"; return b; }(), &out, false});
  // The bounds are put in order first, so {500, 400} covers 400 to 500 and with it the remote port
  // 443.
  cases.push_back({"port range reversed", [&] { auto b = entry({}); b.ports = {{500, 400}}; return b; }(), &out, true});
  cases.push_back({"single port", [&] { auto b = entry({}); b.ports = {{80, 0}}; return b; }(), &out, false});
  // Ports are compared with the remote end for inbound flows too: this one matches on 40000, not
  // on its local port 5353.
  cases.push_back({"remote port of an inbound flow", [&] { auto b = entry({}); b.inbound = true; b.ports = {{40000, 0}}; return b; }(), &in, true});
  for (const Case& c : cases) EXPECT_EQ(flowMatches(c.e, *c.f), c.want) << c.name;
}

TEST_F(AskTest, OneQuestionPerApp) {
  Flow& a = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", kCurl));
  Flow& b = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5001", "1.2.3.5:443", kCurl));
  Flow& s = add(makeFlow(core::Proto::kUDP, "[fe80::1%en0]:6000", "[2001:db8::1]:443", kSafari));
  // Both curl flows are new in the same round. The first files the question and lends it its
  // endpoints, the second finds it pending, so three flows give two questions.
  std::vector<core::AskRequest> got = observe({&a, &b, &s});
  ASSERT_EQ(got.size(), 2u);
  core::AskRequest want;
  want.id = 1;
  want.time = now;
  want.proc = kCurl;
  want.proto = "tcp";
  want.direction = "out";
  want.local = "10.0.0.2:5000";
  want.remote = "1.2.3.4:443";
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1].id, 2u);
  EXPECT_EQ(got[1].proto, "udp");
  EXPECT_EQ(got[1].local, "[fe80::1%en0]:6000");
  EXPECT_EQ(got[1].remote, "[2001:db8::1]:443");
  EXPECT_TRUE(a.askChecked && b.askChecked && s.askChecked);
  EXPECT_EQ(ask.pending(), (std::unordered_map<std::string, uint64_t>{{"/usr/bin/curl", 1}, {"/applications/safari.app", 2}}));
  // An app counts as blocked from the moment its question is filed, not just once the answer is
  // no.
  EXPECT_EQ(ask.blocked(now), (core::AppSet{{"/usr/bin/curl", true}, {"/applications/safari.app", true}}));

  // A third flow while the question is pending: nothing new.
  Flow& c = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5002", "1.2.3.6:443", kCurl));
  EXPECT_TRUE(observe({&c}).empty());
  EXPECT_TRUE(c.askChecked);
  EXPECT_EQ(ask.lastID(), 2u);
}

TEST_F(AskTest, PendingByNameKey) {
  // A question filed for a process the tools could only name covers the same
  // name once its path is known.
  Flow& unnamed = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", proc(301, "", "Curl")));
  ASSERT_EQ(observe({&unnamed}).size(), 1u);
  // The question is filed under "name:curl" while kCurl's own key is "/usr/bin/curl", so the
  // lookup must try the name key too. Otherwise the same program would be asked about twice.
  EXPECT_TRUE(ask.isPending(kCurl));
  Flow& named = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5001", "1.2.3.4:443", kCurl));
  EXPECT_TRUE(observe({&named}).empty());
  EXPECT_FALSE(ask.isPending(kSafari));
}

TEST_F(AskTest, NothingAskedWhileAskingIsOff) {
  policy.askAll = false;
  Flow& a = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", kCurl));
  Flow& udp = add(makeFlow(core::Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", kCurl));
  EXPECT_TRUE(observe({&a, &udp}).empty());
  // Asking is off: neither is ever looked at again, not even the UDP flow
  // whose eligibility is not settled yet.
  EXPECT_TRUE(a.askChecked);
  EXPECT_TRUE(udp.askChecked);

  // Switching enforcement off is enough by itself, even with askAll on.
  core::Policy off = policy;
  off.askAll = true;
  off.enforce = false;
  Flow& b = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5001", "1.2.3.4:443", kCurl));
  EXPECT_TRUE(ask.evaluate({&b}, kSelf, now, off).empty());
  EXPECT_TRUE(b.askChecked);
  EXPECT_EQ(ask.lastID(), 0u);
}

TEST_F(AskTest, UdpWithoutPeerIsAskedOnceItCarriesBytes) {
  Flow& u = add(makeFlow(core::Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", kCurl));
  EXPECT_TRUE(observe({&u}).empty());
  // Its eligibility is not final, so the flow must stay unchecked. Setting the mark here would
  // drop it before its first datagram.
  EXPECT_FALSE(u.askChecked);
  u.lastOut = 120;
  std::vector<core::AskRequest> got = observe({&u});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].remote, "0.0.0.0:0");
  EXPECT_TRUE(u.askChecked);
}

TEST_F(AskTest, AnswersAreHeldForFiveSeconds) {
  Flow& a = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", kCurl));
  Flow& s = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5001", "1.2.3.4:443", kSafari));
  ASSERT_EQ(observe({&a, &s}).size(), 2u);

  // An id that was not given out is refused, as is a second answer below, so a late reply cannot
  // overturn the first.
  EXPECT_FALSE(ask.decide(7, true, now));
  EXPECT_TRUE(ask.decide(1, true, now));
  EXPECT_FALSE(ask.decide(1, false, now));  // answered already
  EXPECT_TRUE(ask.decide(2, false, now));
  EXPECT_TRUE(ask.pending().empty());

  // An answer holds while less than five seconds have passed: it is still there after 4.999 s and
  // gone at exactly 5 s.
  const base::Time almost = now.Add(seconds(5) - milliseconds(1));
  const base::Time later = now.Add(seconds(5));
  EXPECT_EQ(ask.heldKeys(almost, true), (core::AppSet{{"/usr/bin/curl", true}}));
  EXPECT_EQ(ask.heldKeys(almost, false), (core::AppSet{{"/applications/safari.app", true}}));
  // A held no keeps blocking its app, while a held yes lifts the block at once.
  EXPECT_EQ(ask.blocked(almost), (core::AppSet{{"/applications/safari.app", true}}));
  // The held keys are filtered by the time passed in, so they are right even before expire has
  // removed the old entries.
  EXPECT_TRUE(ask.heldKeys(later, true).empty());
  EXPECT_TRUE(ask.blocked(later).empty());

  // A held answer keeps the app from being asked again.
  Flow& again = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5002", "1.2.3.4:443", kCurl));
  EXPECT_TRUE(ask.evaluate({&again}, kSelf, almost, policy).empty());

  // expire reports whether it removed something: false while both answers are fresh, true when
  // they go, false again when nothing is left.
  EXPECT_FALSE(ask.expire(almost));
  EXPECT_EQ(ask.held().size(), 2u);
  EXPECT_TRUE(ask.expire(later));
  EXPECT_TRUE(ask.held().empty());
  EXPECT_FALSE(ask.expire(later));

  // After expiry the app is asked again, with the next id.
  Flow& third = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5003", "1.2.3.4:443", kCurl));
  std::vector<core::AskRequest> got = ask.evaluate({&third}, kSelf, later, policy);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 3u);
}

TEST_F(AskTest, PolicyAppliedForgetsHeldAnswers) {
  Flow& a = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "1.2.3.4:443", kCurl));
  Flow& s = add(makeFlow(core::Proto::kTCP, "10.0.0.2:5001", "1.2.3.4:443", kSafari));
  ASSERT_EQ(observe({&a, &s}).size(), 2u);
  ASSERT_TRUE(ask.decide(1, true, now));
  ask.policyApplied();
  EXPECT_TRUE(ask.heldKeys(now, true).empty());
  // The unanswered question stays pending.
  EXPECT_EQ(ask.blocked(now), (core::AppSet{{"/applications/safari.app", true}}));
}

TEST_F(AskTest, WhoIsAsked) {
  const Flow web = makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "93.184.216.34:443", kCurl);
  const Flow configd =
      makeFlow(core::Proto::kUDP, "10.0.0.2:5000", "17.253.0.1:123", proc(50, "/usr/libexec/configd", "configd", "root"));
  const Flow configdUser =
      makeFlow(core::Proto::kUDP, "10.0.0.2:5000", "17.253.0.1:123", proc(51, "/usr/libexec/configd", "configd", "bob"));
  const Flow timed =
      makeFlow(core::Proto::kUDP, "10.0.0.2:5000", "17.253.0.1:123", proc(52, "/usr/libexec/timed", "timed", "_timed"));
  const Flow noKey = makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "93.184.216.34:443", proc(53, "", ""));

  core::Block curlOther;  // names curl, but for another port
  curlOther.app = byName("curl");
  curlOther.ports = {{80, 0}};
  core::Block anyHttps;  // any app, this very flow
  anyHttps.ports = {{443, 0}};

  struct Case {
    const char* name;
    std::function<void(core::Policy&)> set;
    const Flow* f;
    bool want;
  };
  // Rows start from a policy that asks about every app. A known app or an entry that matches the
  // flow silences the question, with or without the ask set. An entry that merely names the app,
  // here curl on port 80, silences it just when askAll is the reason for asking.
  const Case cases[] = {
      {"ask all", [](core::Policy&) {}, &web, true},
      {"no app key", [](core::Policy&) {}, &noKey, false},
      {"system service as root", [](core::Policy&) {}, &configd, false},
      {"system service as a \"_\" user", [](core::Policy&) {}, &timed, false},
      {"the same program as a user", [](core::Policy&) {}, &configdUser, true},
      {"known app", [](core::Policy& p) { p.knownApps = {{"/usr/bin/*", true}}; }, &web, false},
      {"known app wins over ask apps",
       [](core::Policy& p) {
         p.knownApps = {{"name:curl", true}};
         p.askApps = {{"/usr/bin/curl", true}};
       },
       &web, false},
      {"an allow entry matching the flow", [&](core::Policy& p) { p.allows = {anyHttps}; }, &web, false},
      {"a block entry matching the flow", [&](core::Policy& p) { p.blocks = {anyHttps}; }, &web, false},
      {"ask all: an app named by a block entry", [&](core::Policy& p) { p.blocks = {curlOther}; }, &web, false},
      {"ask all: an app named by an allow entry", [&](core::Policy& p) { p.allows = {curlOther}; }, &web, false},
      {"ask apps: named by an entry that does not match the flow",
       [&](core::Policy& p) {
         // The ask set names curl, so the block has to match the flow to silence the question. It
         // is for port 80 and the flow goes to 443.
         p.askApps = {{"/usr/bin/curl", true}};
         p.blocks = {curlOther};
       },
       &web, true},
      {"ask apps: an entry matching the flow",
       [&](core::Policy& p) {
         p.askApps = {{"/usr/bin/curl", true}};
         p.allows = {anyHttps};
       },
       &web, false},
      {"ask apps only: another app", [](core::Policy& p) {
         p.askAll = false;
         p.askApps = {{"/applications/safari.app", true}};
       },
       &web, false},
      {"ask apps only: a system service in the set", [](core::Policy& p) {
         // The same configd flow is exempt when askAll alone would ask about it. Being in the ask
         // set overrides the exemption.
         p.askAll = false;
         p.askApps = {{"/usr/libexec/configd", true}};
       },
       &configd, true},
      {"ask apps by path pattern", [](core::Policy& p) {
         p.askAll = false;
         p.askApps = {{"/usr/bin/*", true}};
       },
       &web, true},
  };
  // The setters edit the shared policy, so a case that did not start from this copy would inherit
  // the sets of the rows before.
  const core::Policy base = policy;
  for (const Case& c : cases) {
    policy = base;
    c.set(policy);
    EXPECT_EQ(asks(*c.f), c.want) << c.name;
    // Nothing was filed on this AskState during the test, so needsAsk meets no pending question
    // and must agree with evaluate.
    EXPECT_EQ(ask.needsAsk(*c.f, now, policy), c.want) << c.name;
  }
}

TEST_F(AskTest, EntriesIndexedByAppFindEveryForm) {
  // Entries named by exact path, nested bundle, path prefix and name all
  // keep an app from being asked under "ask all" (they name it).
  const Flow helper = makeFlow(core::Proto::kTCP, "10.0.0.2:5000", "93.184.216.34:443",
                               proc(60, "/Applications/Big.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper",
                                    "Helper"));
  const char* const selectors[] = {
      "/Applications/Big.app",
      "/Applications/Big.app/Contents/Frameworks/Helper.app",
      "/applications/big.app/contents/frameworks/helper.app/contents/macos/helper",
      "/Applications/B*",
  };
  for (const char* sel : selectors) {
    core::Block b;
    b.app = byPath(sel);
    // The helper connects to port 443, so an entry for port 1 cannot match the flow. If no
    // question comes, the entry was found by its app.
    b.ports = {{1, 0}};
    policy.blocks = {b};
    EXPECT_FALSE(asks(helper)) << sel;
  }
  core::Block other;
  // This is the start of the bundle's path but has no "*", so it names another app. Having no port
  // limit either, it would silence the question if it were matched by mistake.
  other.app = byPath("/Applications/Big.ap");
  policy.blocks = {other};
  EXPECT_TRUE(asks(helper));
  other.app = byName("HELPER");
  policy.blocks = {other};
  EXPECT_FALSE(asks(helper));
}

}  // namespace
}  // namespace rr::monitor
