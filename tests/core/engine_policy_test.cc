// Policy computation, application, rule statuses and profiles.
#include <gtest/gtest.h>

#include "core/engine_fixture.h"
#include "core/match.h"

namespace rr::core::testing {
namespace {

using std::chrono::seconds;

// Checks how an engine turns stored rules, profiles, DNS answers and quota usage into the policy
// it hands to the backend, and how it reports each rule's state. A test adds rules with MustAdd,
// moves the settable clock or feeds samples, then reads the policy, the rule statuses, the events
// and the log. The engine, backend, clock and settings directory come from EngineBench, and SetUp
// makes a new engine for each test. Tests that need a hand-edited settings file drop the engine,
// write config.json and call Make again, so that the edits arrive through loading and not through
// validation.
class EnginePolicy : public EngineBench {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    Make();
  }
  // Passing true makes the engine apply even when nothing has changed, so time that has passed
  // since the last change is taken into account. Tests that want to prove the engine applied by
  // itself read CurrentPolicy directly instead.
  Policy policy() {
    eng_->ApplyPolicy(true);
    return eng_->CurrentPolicy();
  }
  // An unknown id gives a default-constructed status, so a wrong id shows up as a failed
  // comparison of state or message.
  RuleStatus statusOf(const std::string& id) {
    for (const auto& s : eng_->RuleStatuses()) {
      if (s.id == id) return s;
    }
    return {};
  }
};

// Builds an enabled rule with no conditions beyond the app path. Pass an empty path for a rule
// that matches by name.
Rule ruleOf(std::string kind, std::string path = "/usr/bin/curl") {
  Rule r;
  r.kind = std::move(kind);
  r.enabled = true;
  r.app.path = std::move(path);
  return r;
}

TEST_F(EnginePolicy, RulesNotInForceHaveNoStatusAndNoEntries) {
  Rule off = ruleOf("block");
  off.enabled = false;
  Rule expired = ruleOf("block");
  // The end lies 30 seconds ahead when the rule is added, and the clock then moves 31 seconds. The
  // test does not call Maintain, which would delete the expired rule, so its status can still be
  // read.
  expired.until = clock_.Now().Add(seconds(30));
  Rule otherProfile = ruleOf("block");
  // No profile called "work" is set up here, so the default profile is active and the rule is out
  // of force.
  otherProfile.profiles = {"work"};
  std::string a = MustAdd(off).id, b = MustAdd(expired).id, c = MustAdd(otherProfile).id;
  clock_.Advance(seconds(31));
  Policy p = policy();
  EXPECT_TRUE(p.blocks.empty());
  for (const auto& id : {a, b, c}) EXPECT_EQ(statusOf(id).state, "inactive") << id;
}

TEST_F(EnginePolicy, BlockDirectionsAndOrder) {
  Rule out = ruleOf("block");
  out.direction = "out";
  MustAdd(out);
  Rule both = ruleOf("block", "/bin/b");
  MustAdd(both);
  Policy p = policy();
  // The "out" rule gives one entry and the rule without a direction gives two, outbound before
  // inbound, so 1 + 2 = 3. Entries keep the order in which the rules were added.
  ASSERT_EQ(p.blocks.size(), 3u);
  EXPECT_FALSE(p.blocks[0].inbound);
  EXPECT_EQ(p.blocks[1].app.path, "/bin/b");
  EXPECT_FALSE(p.blocks[1].inbound);
  EXPECT_TRUE(p.blocks[2].inbound);
}

// An allow rule without further conditions also marks its app as known. One that is narrowed to a
// port must not, because it speaks for just part of the app's traffic.
TEST_F(EnginePolicy, AllowWithOnlyAPathBecomesKnown) {
  MustAdd(ruleOf("allow", "/Applications/Tool.app"));
  MustAdd(ruleOf("allow", "/Applications/ÖKONOM.app"));
  Rule withPort = ruleOf("allow", "/Applications/Other.app");
  withPort.ports = {"443"};
  MustAdd(withPort);
  Policy p = policy();
  EXPECT_TRUE(AppSetHas(p.knownApps, "/applications/tool.app"));
  // Lower-cased as app keys are, non-ASCII capitals included.
  EXPECT_TRUE(AppSetHas(p.knownApps, AppKey("/Applications/ÖKONOM.app/Contents/MacOS/x", "")));
  EXPECT_TRUE(AppSetHas(p.knownApps, "/applications/ökonom.app"));
  EXPECT_FALSE(AppSetHas(p.knownApps, "/applications/other.app"));
  // Three rules with two directions each give six entries, so index 4 is the first entry of the
  // third rule, the one with the port.
  ASSERT_EQ(p.allows.size(), 6u);
  ASSERT_EQ(p.allows[4].ports.size(), 1u);
  EXPECT_EQ(p.allows[4].ports[0].from, 443);
}

TEST_F(EnginePolicy, DomainRulesWaitForAddresses) {
  Rule r = ruleOf("block");
  // One remote is usable at once and the other needs a lookup, which makes the rule "partial". A
  // rule with nothing but unresolved domains is "waiting" and adds no entries: an entry without
  // addresses would cover every destination.
  r.remote = {"example.com", "10.0.0.0/8"};
  Rule onlyDomains = ruleOf("block", "/bin/x");
  onlyDomains.remote = {"*.example.org"};
  std::string partial = MustAdd(r).id, waiting = MustAdd(onlyDomains).id;
  Policy p = policy();
  EXPECT_EQ(statusOf(partial).state, "partial");
  EXPECT_EQ(statusOf(partial).waiting, (std::vector<std::string>{"example.com"}));
  EXPECT_EQ(statusOf(waiting).state, "waiting");
  EXPECT_TRUE(logged("[warn] rule \"Block\" is not enforced yet: waiting for the addresses of example.org"));
  ASSERT_EQ(p.blocks.size(), 2u);  // only the partial rule's entries
  // The count includes the partial rule as well as the waiting one.
  EXPECT_EQ(Json(eng_->Status())["waitingRules"], 2);

  dnsAnswers_ = {{"www.example.org", {*ParseAddr("93.184.216.34")}}, {"example.com", {*ParseAddr("::ffff:1.2.3.4")}}};
  eng_->ResolveDomains(base::Background());
  EXPECT_EQ(statusOf(partial).state, "active");
  EXPECT_EQ(statusOf(waiting).state, "active");
  // Read without forcing an application, so the new entries prove that ResolveDomains applied the
  // policy itself. Both rules now have an outbound and an inbound entry, hence four.
  p = eng_->CurrentPolicy();
  ASSERT_EQ(p.blocks.size(), 4u);
  ASSERT_EQ(p.blocks[0].remote.size(), 2u);
  // The literal network stays first and the resolved address follows it.
  EXPECT_EQ(p.blocks[0].remote[1].String(), "1.2.3.4/32");
  EXPECT_EQ(p.blocks[2].remote[0].String(), "93.184.216.34/32");
}

TEST_F(EnginePolicy, ResolvePassStopsWhenTheContextEnds) {
  Rule r = ruleOf("block");
  r.remote = {"a.example", "b.example"};
  MustAdd(r);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int calls = 0;
  // The rule is already saved, so the second engine loads it from the same directory while using
  // its own lookup function.
  Drop();
  EngineOptions opts;
  opts.clock = &clock_;
  opts.runLoops = false;
  opts.lookupIP = [&, c = cancel](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<Addr>> {
    ++calls;
    // Cancelling during the first lookup leaves the second domain unasked. The address just
    // returned must not trigger an application either.
    c();
    return std::vector<Addr>{*ParseAddr("1.2.3.4")};
  };
  auto e = Engine::New(&be_, dir_, nullptr, nullptr, opts);
  ASSERT_TRUE(e.ok());
  // Taken after New, so an application made while the engine starts is not counted.
  size_t before = be_.applyCount();
  (*e)->ResolveDomains(ctx);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(be_.applyCount(), before);
}

TEST_F(EnginePolicy, HungResolverIsBoundedByTheTimeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
  // A real system lookup of a name that cannot resolve quickly still returns
  // by the deadline (either failing fast or giving up).
  auto start = std::chrono::steady_clock::now();
  auto res = SystemLookupIP(ctx, "name-that-does-not-exist.invalid");
  // The limit is far above the 50 ms deadline to leave room for a slow machine. The lookup has to
  // fail in any case, since names under .invalid are reserved and do not resolve.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_FALSE(res.ok());
  cancel();
}

TEST_F(EnginePolicy, InvalidStatuses) {
  Rule ask = ruleOf("ask");
  MustAdd(ask);
  // Rules edited by hand into the settings file are not validated on load.
  Config cfg = eng_->GetConfig();
  Rule zoneAsk = ruleOf("ask", "/bin/z");
  // Ids are set by hand because these rules skip AddRule, which would assign them, and statusOf
  // needs them.
  zoneAsk.id = "r1-1";
  zoneAsk.zone = "lan";
  Rule badPorts = ruleOf("block", "/bin/p");
  badPorts.name = "Ports";
  badPorts.id = "r1-2";
  badPorts.ports = {"99999"};
  Rule blanks = ruleOf("block", "/bin/q");
  blanks.id = "r1-3";
  // A blank remote must make the rule invalid. Treating it as no address condition would block all
  // traffic of the app.
  blanks.remote = {"  "};
  cfg.rules.push_back(zoneAsk);
  cfg.rules.push_back(badPorts);
  cfg.rules.push_back(blanks);
  // The engine goes first so that it cannot write its own settings over the edited file. Make then
  // loads the edits.
  Drop();
  ASSERT_TRUE(base::json::Encode(cfg).ok());
  {
    std::FILE* f = std::fopen((dir_ + "/config.json").c_str(), "w");
    std::fputs(base::json::Encode(cfg)->c_str(), f);
    std::fclose(f);
  }
  Make();
  Policy p = eng_->CurrentPolicy();
  EXPECT_EQ(statusOf("r1-1").state, "invalid");
  EXPECT_EQ(statusOf("r1-1").message,
            "an ask rule cannot have address, port, protocol or zone conditions; remove them");
  EXPECT_EQ(statusOf("r1-2").message, "bad port \"99999\"");
  EXPECT_EQ(statusOf("r1-3").message, "it names no usable address");
  EXPECT_TRUE(p.blocks.empty());
  // The valid ask rule still works beside the three invalid ones, so one bad rule does not stop
  // the rest.
  EXPECT_TRUE(AppSetHas(p.askApps, "/usr/bin/curl"));
  EXPECT_FALSE(AppSetHas(p.askApps, "/bin/z"));
  EXPECT_TRUE(logged("[warn] rule \"Ports\" is not enforced: bad port \"99999\""));
}

// An ask rule with neither path nor name covers the whole machine and sets askAll. A rule by name
// is stored under a lower-cased key with the prefix "name:".
TEST_F(EnginePolicy, MachineAskSetsAskAllAndNameAskUsesNameKey) {
  Rule all;
  all.kind = "ask";
  all.enabled = true;
  MustAdd(all);
  Rule byName;
  byName.kind = "ask";
  byName.enabled = true;
  byName.app.name = "Sync";
  MustAdd(byName);
  Policy p = policy();
  EXPECT_TRUE(p.askAll);
  EXPECT_TRUE(AppSetHas(p.askApps, "name:sync"));
}

TEST_F(EnginePolicy, TwoLimitsShowTheTightestRate) {
  Rule a = ruleOf("limit");
  a.in = 500000;
  // Rule a sets just a download rate, and an unset rate means no limit. The app therefore shows
  // min(500000, 200000) = 200000 for download and 1000 for upload, while the policy keeps both
  // limits as separate entries.
  Rule b = ruleOf("limit");
  b.in = 200000;
  b.out = 1000;
  MustAdd(a);
  MustAdd(b);
  // The app appears in the snapshot because of this sample, and the marks are read after the tick
  // that follows.
  eng_->Samples({Sample(Key("10.0.0.2:1", "8.8.8.8:443"), ProcOf("/usr/bin/curl", "curl"), 0, 0)});
  eng_->Tick(clock_.Now());
  auto apps = Json(eng_->Snapshot(false))["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["limited"], true);
  EXPECT_EQ(apps[0]["limitIn"], 200000);
  EXPECT_EQ(apps[0]["limitOut"], 1000);
  EXPECT_EQ(policy().limits.size(), 2u);
}

// The marks on an app follow rule changes, the rules' schedules and the
// processes the app is later seen with.
TEST_F(EnginePolicy, AppMarksFollowRulesSchedulesAndProcesses) {
  const Proc tool = ProcOf("/Applications/Tool.app/Contents/MacOS/tool", "tool", 20);
  // Both processes live in the same bundle and must be grouped as one app, which the lambda below
  // relies on.
  const Proc helper = ProcOf("/Applications/Tool.app/Contents/MacOS/helper", "helper", 21);
  // Ticks before each snapshot so that the marks are current. It returns an empty value unless
  // exactly one app is listed, which makes the expectations fail if the two processes are split.
  auto app = [&] {
    eng_->Tick(clock_.Now());
    auto apps = Json(eng_->Snapshot(false))["apps"];
    return apps.size() == 1 ? apps[0] : base::json::Value();
  };
  eng_->Samples({Sample(Key("10.0.0.2:1", "8.8.8.8:443"), tool, 0, 0)});
  EXPECT_EQ(app()["limited"], false);

  // A rule naming a process the app has not shown yet.
  Rule byName = ruleOf("limit", "");
  byName.app.name = "Helper";
  byName.in = 3000;
  MustAdd(byName);
  EXPECT_EQ(app()["limited"], false);
  // Adding the rule did not mark the app, because no process of that name had been seen. This
  // sample brings one in, and the match ignores case: "Helper" against "helper".
  eng_->Samples({Sample(Key("10.0.0.2:2", "8.8.8.8:443"), helper, 0, 0)});
  EXPECT_EQ(app()["limitIn"], 3000);

  // A bundle rule, active only in the current minute.
  Rule block = ruleOf("block", "/Applications/Tool.app");
  TimeWindow w;
  // The window includes the bench clock's starting time. Moving two minutes on leaves it without
  // any rule change, so the mark has to be worked out again at the tick.
  w.from = "12:00";
  w.to = "12:01";
  block.schedule = {w};
  Rule saved = MustAdd(block);
  EXPECT_EQ(app()["blocked"], true);
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(app()["blocked"], false);

  // Removing the name rule clears its limit.
  EXPECT_FALSE(eng_->RemoveRules({eng_->GetConfig().rules.front().id}));
  EXPECT_FALSE(app().contains("limitIn"));
  EXPECT_EQ(app()["limited"], false);
  (void)saved;
}

// Adds quota rules with a cap of 1000 bytes and a way to exceed it through real samples, so the
// policy changes come from counted usage.
class EngineQuotaPolicy : public EnginePolicy {
 protected:
  Rule quotaRule(const std::string& action, AppMatch app) {
    Rule r;
    r.kind = "quota";
    r.enabled = true;
    r.name = "Cap";
    r.app = std::move(app);
    r.quota = Quota{};
    r.quota->bytes = 1000;
    r.quota->action = action;
    return r;
  }
  // Uses up the quota through traffic of /usr/bin/curl.
  void useUp() {
    eng_->Samples({});
    eng_->Samples({Sample(Key("10.0.0.2:1", "8.8.8.8:443"), ProcOf("/usr/bin/curl", "curl"), 0, 0)});
    // The byte counters are running totals, so usage is the rise from 0 to 2000 in each direction.
    // That is twice the cap even for a quota that counts one direction.
    eng_->Samples({Sample(Key("10.0.0.2:1", "8.8.8.8:443"), ProcOf("/usr/bin/curl", "curl"), 2000, 2000)});
    clock_.Advance(seconds(1));
    eng_->Tick(clock_.Now());
  }
};

TEST_F(EngineQuotaPolicy, ReachedThrottleLimitsAndNotesOnce) {
  Rule r = quotaRule("throttle", AppMatch{"/usr/bin/curl", ""});
  r.quota->direction = "out";
  std::string id = MustAdd(r).id;
  // Validation fills the default rate; a hand-edited zero rate gets it too.
  Config cfg = eng_->GetConfig();
  // Adding the rule stored a default rate, so the zero has to be put back through the settings
  // file to reach the fallback used when the policy is built.
  cfg.rules[0].quota->throttleTo = 0;
  Drop();
  std::FILE* f = std::fopen((dir_ + "/config.json").c_str(), "w");
  std::fputs(base::json::Encode(cfg)->c_str(), f);
  std::fclose(f);
  Make();
  clearEvents();
  useUp();
  auto alerts = events("quota");
  // One jump from 0 to 200 percent passes both default alert levels, 80 and 100, and the second
  // alert is the one marked as reached.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(Json(alerts[1].data)["reached"], true);
  Policy p = eng_->CurrentPolicy();
  ASSERT_EQ(p.limits.size(), 1u);
  // The quota counts upload, so just that direction is slowed: 128 * 1024 = 131072 bytes per
  // second. Zero leaves download unlimited.
  EXPECT_EQ(p.limits[0].in, 0u);
  EXPECT_EQ(p.limits[0].out, 131072u);
  // Builds the policy once more, which must not repeat the note counted below.
  policy();
  int notes = 0;
  for (const auto& l : logs()) notes += l.find("quota \"Cap\" has no speed") != std::string::npos;
  EXPECT_EQ(notes, 1);
  // Reset clears it and re-applies.
  ASSERT_FALSE(eng_->QuotaReset(id));
  // Read without forcing an application, so the reset itself must have lifted the limit.
  EXPECT_TRUE(eng_->CurrentPolicy().limits.empty());
  EXPECT_EQ(eng_->QuotaReset("r-none").message(), "no usage recorded for that quota");
}

TEST_F(EngineQuotaPolicy, ReachedBlockRemovesCoveredAllows) {
  MustAdd(ruleOf("allow"));
  MustAdd(ruleOf("allow", "/bin/other"));
  MustAdd(quotaRule("block", AppMatch{"/usr/bin/curl", ""}));
  useUp();
  Policy p = eng_->CurrentPolicy();
  // The two entries left are both directions of /bin/other. The allow for curl has to go, or it
  // would contradict the block that the used-up quota adds.
  ASSERT_EQ(p.allows.size(), 2u);
  EXPECT_EQ(p.allows[0].app.path, "/bin/other");
  ASSERT_EQ(p.blocks.size(), 2u);
  EXPECT_FALSE(p.blocks[0].inbound);
  EXPECT_TRUE(p.blocks[1].inbound);
}

TEST_F(EngineQuotaPolicy, MachineWideBlockRemovesEveryAllow) {
  MustAdd(ruleOf("allow"));
  MustAdd(ruleOf("allow", "/bin/other"));
  // An empty match covers every app, so no allow entry may outlast the block.
  MustAdd(quotaRule("block", AppMatch{}));
  useUp();
  EXPECT_TRUE(eng_->CurrentPolicy().allows.empty());
}

TEST_F(EngineQuotaPolicy, ReachedProfileQuotaSwitchesProfile) {
  ASSERT_TRUE(eng_->SetProfiles({Profile{"saver", "Saver", {}, {}, {}, false}}, "", false).ok());
  EXPECT_FALSE(eng_->AddRule(quotaRule("profile", AppMatch{"/usr/bin/curl", ""})).ok());
  Config c = eng_->GetConfig();
  ASSERT_EQ(c.rules.size(), 0u);  // refused: no profile named
  Rule r = quotaRule("profile", AppMatch{"/usr/bin/curl", ""});
  r.quota->profile = "saver";
  MustAdd(r);
  clearEvents();
  // The switch comes from the counted usage alone, and the event carries the new profile id as a
  // JSON string.
  useUp();
  EXPECT_EQ(eng_->ActiveProfile(), "saver");
  auto p = events("profile");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].data, "\"saver\"");
}

// ---------------------------------------------------------------------------

TEST_F(EnginePolicy, UnchangedPolicyIsNotReapplied) {
  size_t n = be_.applyCount();
  clearEvents();
  eng_->ApplyPolicy(false);
  eng_->ApplyPolicy(false);
  EXPECT_EQ(be_.applyCount(), n);
  EXPECT_TRUE(events().empty());
}

TEST_F(EnginePolicy, ApplyFailuresAreReportedOncePerDistinctText) {
  // The backend keeps failing with this text until it is given an empty one.
  be_.FailApply("pf is gone");
  MustAdd(ruleOf("block"));  // changed policy: Apply fails
  eng_->ApplyPolicy(false);  // stale: retried, fails the same way
  EXPECT_EQ(events("error").size(), 1u);
  EXPECT_EQ(Json(events("error")[0].data)["message"], "Could not apply the rules: pf is gone");
  size_t n = be_.applyCount();
  be_.FailApply("");
  // A failed application leaves the policy marked as not applied, so even an unforced call tries
  // again.
  eng_->ApplyPolicy(false);  // still stale: retried and succeeds
  EXPECT_EQ(be_.applyCount(), n + 1);
  be_.FailApply("pf is gone");
  // The success in between clears the remembered error, so the same text counts as new and is
  // reported a second time.
  eng_->ApplyPolicy(true);
  EXPECT_EQ(events("error").size(), 2u);
  int lines = 0;
  for (const auto& l : logs()) lines += l == "[error] apply rules: pf is gone";
  EXPECT_EQ(lines, 2);
}

// A failed application whose tools failed many times is reported in one
// bounded line: how many runs failed and the first few errors.
TEST_F(EnginePolicy, ManyFailedToolRunsAreSummarised) {
  std::string many;
  for (int i = 1; i <= 210; ++i) many += fmt::format("dnctl pipe {}: timed out\n", i);
  const std::string longLine(1000, 'x');
  // Blank lines are skipped and up to three errors are joined with "; ". With 210 lines the
  // summary gives the count and the first three. A line of 1000 characters is cut to 300 plus
  // "...".
  struct Case {
    std::string message;
    std::string summary;
  } cases[] = {
      {"pf is gone", "pf is gone"},
      {"a\nb\n\nc\n", "a; b; c"},
      {many, "210 tool runs failed, the first 3: dnctl pipe 1: timed out; dnctl pipe 2: timed out; "
             "dnctl pipe 3: timed out"},
      {longLine + "\nb", std::string(300, 'x') + "...; b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyFailureSummary(c.message), c.summary) << c.message.substr(0, 40);

  // The same text sent through a real application must reach both the log and the error event in
  // its short form, once each.
  be_.FailApply(many);
  MustAdd(ruleOf("block"));
  std::vector<std::string> reported;
  for (const auto& l : logs()) {
    if (l.starts_with("[error] apply rules: ")) reported.push_back(l);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "[error] apply rules: " + cases[2].summary);
  ASSERT_EQ(events("error").size(), 1u);
  EXPECT_EQ(Json(events("error")[0].data)["message"], "Could not apply the rules: " + cases[2].summary);
}

TEST_F(EnginePolicy, BlockedApplyHoldsNoStateLock) {
  be_.BlockApply();
  std::thread t([&] { eng_->ApplyPolicy(true); });
  // Two applications are the one made when the engine starts and the one the thread is now stuck
  // in.
  ASSERT_TRUE(be_.WaitApplies(2));
  // The tick, views and sample ingestion go on while Apply hangs.
  eng_->Samples({Sample(Key("10.0.0.2:1", "8.8.8.8:443"), ProcOf("/bin/a"), 0, 0)});
  // If Apply ran under the state lock, these calls would hang here, since Unblock is called
  // further down on this same thread.
  eng_->Tick(clock_.Now());
  EXPECT_FALSE(eng_->Status().empty());
  EXPECT_EQ(eng_->GetConfig().rules.size(), 0u);
  be_.Unblock();
  t.join();
}

TEST_F(EnginePolicy, StatusNotesOnChangeOnly) {
  Rule r = ruleOf("block");
  r.remote = {"a.example"};
  std::string id = MustAdd(r).id;
  int first = 0;
  for (const auto& l : logs()) first += l.find("waiting for the addresses of a.example") != std::string::npos;
  EXPECT_EQ(first, 1);
  // The forced application works out the same status, so the note must not be logged again. A
  // longer list of waiting domains, as set below, is a change and is logged.
  eng_->ApplyPolicy(true);
  int again = 0;
  for (const auto& l : logs()) again += l.find("waiting for the addresses of a.example") != std::string::npos;
  EXPECT_EQ(again, 1);
  r.id = id;
  r.remote = {"a.example", "b.example"};
  ASSERT_TRUE(eng_->UpdateRule(r).ok());
  EXPECT_TRUE(logged("waiting for the addresses of a.example, b.example"));
  clearEvents();
  // Puts the names straight into the engine's DNS table, so no lookup runs and the next unforced
  // application finds the addresses.
  eng_->dns().add(*ParseAddr("1.1.1.1"), "a.example");
  eng_->dns().add(*ParseAddr("1.1.1.2"), "b.example");
  size_t before = logs().size();
  eng_->ApplyPolicy(false);
  EXPECT_EQ(statusOf(id).state, "active");
  // Becoming active is announced by an event but adds no log line.
  EXPECT_EQ(logs().size(), before);
  EXPECT_EQ(events("ruleStatus").size(), 1u);
}

TEST_F(EnginePolicy, DisabledRuleIsListedInactive) {
  EXPECT_TRUE(eng_->RuleStatuses().empty());
  Rule r = ruleOf("block");
  r.enabled = false;
  std::string off = MustAdd(r).id;
  std::string on = MustAdd(ruleOf("block", "/bin/a")).id;
  auto all = eng_->RuleStatuses();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, off);
  EXPECT_EQ(all[0].state, "inactive");
  EXPECT_EQ(all[1].id, on);
  EXPECT_EQ(all[1].state, "active");
}

// ---------------------------------------------------------------------------

class EngineProfiles : public EnginePolicy {
 protected:
  // Automatic switching is on unless a test turns it off, and the manual choice is left empty.
  void profiles(std::vector<Profile> list, bool autoProfile = true, std::string manual = "") {
    ASSERT_TRUE(eng_->SetProfiles(std::move(list), std::move(manual), autoProfile).ok());
  }
};

TEST_F(EngineProfiles, NetworkChoosesTheFirstMatchingProfile) {
  // The first two profiles name the same network in different case, so list order decides and
  // "office" wins.
  profiles({Profile{"office", "Office", {"Office-WiFi"}, {}, {}, false},
            Profile{"also", "Also", {"office-wifi"}, {}, {}, false},
            Profile{"gw", "Gateway", {}, {"10.0.0.1"}, {}, false},
            Profile{"vpn", "VPN", {"Cafe"}, {}, {}, true}});
  EXPECT_EQ(eng_->ActiveProfile(), "default");
  eng_->SetNetwork("office-wifi", "", "en0", "wifi", false);
  EXPECT_EQ(eng_->ActiveProfile(), "office");
  eng_->SetNetwork("", "10.0.0.1", "en1", "ethernet", false);
  EXPECT_EQ(eng_->ActiveProfile(), "gw");
  // The gateway no longer matches, so the VPN flag alone picks the profile. The next step picks it
  // by network name without a VPN: the conditions are alternatives.
  eng_->SetNetwork("", "10.0.0.2", "en1", "ethernet", true);
  EXPECT_EQ(eng_->ActiveProfile(), "vpn");
  eng_->SetNetwork("Cafe", "", "en0", "wifi", false);
  EXPECT_EQ(eng_->ActiveProfile(), "vpn");
  // Names compare ignoring case beyond ASCII too.
  profiles({Profile{"cafe", "Café", {"CAFÉ ÜBER"}, {}, {}, false}});
  eng_->SetNetwork("café über", "", "en0", "wifi", false);
  EXPECT_EQ(eng_->ActiveProfile(), "cafe");
}

TEST_F(EngineProfiles, ScheduleProfileOnlyWithAutoSwitching) {
  TimeWindow weekdays{{1, 2, 3, 4, 5}, "9:00", "17:00"};
  profiles({Profile{"work", "Work", {}, {}, {weekdays}, false}});
  // No maintenance step runs between setting the clock and asking, so ActiveProfile reads the
  // schedule at the moment of the call.
  clock_.Set(base::Time::Date(2024, 1, 16, 10, 0, 0));  // Tuesday
  EXPECT_EQ(eng_->ActiveProfile(), "work");
  clock_.Set(base::Time::Date(2024, 1, 20, 10, 0, 0));  // Saturday
  EXPECT_EQ(eng_->ActiveProfile(), "default");
  profiles({Profile{"work", "Work", {}, {}, {weekdays}, false}}, false);
  clock_.Set(base::Time::Date(2024, 1, 16, 10, 0, 0));
  EXPECT_EQ(eng_->ActiveProfile(), "default");
}

TEST_F(EngineProfiles, ManualChoiceAndDeletedProfile) {
  profiles({Profile{"home", "Home", {}, {}, {}, false}}, false, "home");
  EXPECT_EQ(eng_->ActiveProfile(), "home");
  // With the chosen profile gone from the list, the engine falls back to "default".
  profiles({}, false);
  EXPECT_EQ(eng_->ActiveProfile(), "default");
}

TEST_F(EngineProfiles, SetNetworkEvents) {
  profiles({Profile{"office", "Office", {"Office"}, {}, {}, false}});
  eng_->SetNetwork("Home", "", "en0", "wifi", false);
  clearEvents();
  size_t applies = be_.applyCount();
  // Repeating the same network is not a change and must send no events.
  eng_->SetNetwork("Home", "", "en0", "wifi", false);
  EXPECT_TRUE(events().empty());
  // A new name that matches no profile is announced as a network change, without a profile event
  // or a new application.
  eng_->SetNetwork("Home2", "", "en0", "wifi", false);
  EXPECT_EQ(events("network").size(), 1u);
  EXPECT_EQ(be_.applyCount(), applies);
  EXPECT_TRUE(events("profile").empty());
  eng_->SetNetwork("office", "", "en0", "wifi", false);
  EXPECT_EQ(events("profile").size(), 1u);
  // The policy itself did not change (no rule names a profile): not re-sent.
  EXPECT_EQ(be_.applyCount(), applies);
}

TEST_F(EngineProfiles, ScheduleSwitchNoticedAtMaintenanceOnce) {
  // An empty day list does not restrict the days.
  TimeWindow late{{}, "12:00", "13:00"};
  profiles({Profile{"lunch", "Lunch", {}, {}, {late}, false}});
  clock_.Set(base::Time::Date(2024, 1, 16, 11, 59, 50));
  // Lets the engine note the default profile at 11:59:50, so the switch at 12:00:05 shows as a
  // change. The second Maintain must find nothing new.
  eng_->ApplyPolicy(false);
  clearEvents();
  clock_.Advance(seconds(15));
  eng_->Maintain(clock_.Now());
  eng_->Maintain(clock_.Now());
  auto p = events("profile");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].data, "\"lunch\"");
}

}  // namespace
}  // namespace rr::core::testing
