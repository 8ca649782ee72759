// Rule management and settings changes through the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine_fixture.h"

namespace rr::core::testing {
namespace {

using std::chrono::seconds;

// Exercises adding, updating, removing, importing and exporting rules, and changing settings and
// profiles, through the engine's public calls. Tests check up to four things: the returned result,
// the configuration in memory, config.json on disk and the events sent. The requests refused for a
// bad value or too many rules must leave the configuration as it was, while accepted ones are
// saved and announced. Several tests delete config.json first, so that its return proves a save
// took place.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EngineRules : public EngineBench {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    Make();
  }
  // Gives an empty string when the file does not exist, which is how tests tell whether it was
  // written again.
  std::string configFile() { return readFile(dir_ + "/config.json"); }
};

Rule ruleOf(std::string kind) {
  Rule r;
  r.kind = std::move(kind);
  r.enabled = true;
  r.app.path = "/usr/bin/curl";
  return r;
}

TEST_F(EngineRules, ValidationMessages) {
  struct Case {
    std::string name;
    std::function<void(Rule&)> edit;
    std::string want;
  };
  // Each edit starts from a valid block rule and breaks one thing, so the message has to name that
  // fault. Kinds and protocols are compared with case, which is why "Limit" and "TCP" are refused,
  // and 65536 is one above the highest port.
  std::vector<Case> cases = {
      {"kind case", [](Rule& r) { r.kind = "Limit"; }, "unknown rule kind \"Limit\""},
      {"direction", [](Rule& r) { r.kind = "block"; r.direction = "up"; }, "unknown direction \"up\""},
      {"limit without rates", [](Rule& r) { r.kind = "limit"; }, "a limit needs a download or upload rate"},
      {"ask with port",
       [](Rule& r) {
         r.kind = "ask";
         r.ports = {"443"};
       },
       "an ask rule applies to every connection of the app: remove the address, port, protocol and zone "
       "conditions"},
      {"quota without size", [](Rule& r) { r.kind = "quota"; }, "a quota needs a size"},
      {"protocol", [](Rule& r) { r.kind = "block"; r.proto = "TCP"; }, "unknown protocol \"TCP\""},
      {"port", [](Rule& r) { r.kind = "block"; r.ports = {"65536"}; }, "bad port \"65536\""},
      {"remote", [](Rule& r) { r.kind = "block"; r.remote = {"nodots"}; },
       "not an address, network or domain: \"nodots\""},
      {"quota action",
       [](Rule& r) {
         r.kind = "quota";
         r.quota = Quota{};
         r.quota->bytes = 10;
         r.quota->action = "explode";
       },
       "unknown quota action \"explode\""},
      {"quota profile missing",
       [](Rule& r) {
         r.kind = "quota";
         r.quota = Quota{};
         r.quota->bytes = 10;
         r.quota->action = "profile";
       },
       "choose the profile the quota switches to"},
      {"quota profile unknown",
       [](Rule& r) {
         r.kind = "quota";
         r.quota = Quota{};
         r.quota->bytes = 10;
         r.quota->action = "profile";
         r.quota->profile = "work";
       },
       "the quota switches to profile \"work\", which does not exist"},
  };
  std::string before = configFile();
  for (const auto& c : cases) {
    Rule r = ruleOf("block");
    c.edit(r);
    auto res = eng_->AddRule(r);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(eng_->GetConfig().rules.empty());
  // Comparing the whole file shows that a refused rule is not saved, not even in part.
  EXPECT_EQ(configFile(), before);
  EXPECT_TRUE(events("rules").empty());
}

TEST_F(EngineRules, DefaultsFilledIn) {
  Rule limit = ruleOf("limit");
  limit.in = 1000;
  // A limit carries its own rate for each direction, so the direction field has no use there and
  // is stored as "in" whatever was sent.
  limit.direction = "out";
  Rule stored = MustAdd(limit);
  EXPECT_EQ(stored.direction, "in");
  EXPECT_EQ(stored.name, "Limit");
  // Ids begin with "r", the creation time in Unix seconds and a dash. Searching from position 0
  // and expecting 0 is a test for that prefix.
  EXPECT_EQ(stored.id.rfind(fmt::format("r{}-", clock_.Now().Unix()), 0), 0u) << stored.id;
  EXPECT_TRUE(stored.created == clock_.Now());

  Rule ask = ruleOf("ask");
  EXPECT_EQ(MustAdd(ask).direction, "both");

  Rule folder = ruleOf("block");
  // Surrounding spaces are trimmed, and a path that ends in a slash becomes a pattern for
  // everything in the folder.
  folder.app.path = "  /opt/tools/ ";
  EXPECT_EQ(MustAdd(folder).app.path, "/opt/tools/*");

  Rule throttle = ruleOf("quota");
  throttle.name = "Cap";
  throttle.quota = Quota{};
  throttle.quota->bytes = 1000;
  throttle.quota->action = "throttle";
  Rule q = MustAdd(throttle);
  // The default of 128 KB/s is 128 * 1024 = 131072 bytes per second.
  EXPECT_EQ(q.quota->throttleTo, 131072u);
  EXPECT_TRUE(logged("[info] rule \"Cap\": no speed was set for \"slow it down\", using 128 KB/s"));

  Rule notify = ruleOf("quota");
  notify.quota = Quota{};
  notify.quota->bytes = 1000;
  // A quota with nothing but a size gets all its other values here: notify, monthly, both
  // directions, and alerts at 80 and 100 percent.
  Rule n = MustAdd(notify);
  EXPECT_EQ(n.quota->action, "notify");
  EXPECT_EQ(n.quota->period, "month");
  EXPECT_EQ(n.quota->direction, "both");
  EXPECT_EQ(n.quota->alerts, (std::vector<int>{80, 100}));
  EXPECT_EQ(n.name, "Quota");
}

TEST_F(EngineRules, UpdateKeepsAskSourceUnlessTheAppChanges) {
  Rule r = ruleOf("allow");
  ASSERT_TRUE(eng_->Decide(0, true, "app", 0));  // nothing pending: refused
  // The import is a way to get a rule with source "ask" without a pending question to answer.
  auto imported = eng_->Import(ImportRequest{{[&] {
                                                Rule a = r;
                                                a.source = "ask";
                                                return a;
                                              }()},
                                             {},
                                             false});
  ASSERT_TRUE(imported.ok());
  Rule stored = eng_->GetConfig().rules.at(0);
  EXPECT_EQ(stored.source, "ask");
  clock_.Advance(seconds(5));
  stored.notes = "edited";
  // The caller sends an empty source, yet the stored one comes back because the app is the same.
  // Once the path changes, the rule no longer stands for the answer given for that app, and the
  // source stays empty.
  stored.source = "";
  auto up = eng_->UpdateRule(stored);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->source, "ask");
  EXPECT_TRUE(up->created == stored.created);
  EXPECT_TRUE(up->updated == clock_.Now());
  stored.app.path = "/usr/bin/wget";
  up = eng_->UpdateRule(stored);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->source, "");

  Rule missing = ruleOf("block");
  missing.id = "r1-999";
  auto res = eng_->UpdateRule(missing);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "no rule r1-999");
}

TEST_F(EngineRules, RemoveUnknownIdStillSavesAndAnnounces) {
  MustAdd(ruleOf("block"));
  clearEvents();
  std::filesystem::remove(dir_ + "/config.json");
  // An unknown id is not an error. The list stays as it is, but the settings are still written and
  // the event still sent.
  EXPECT_FALSE(eng_->RemoveRules({"r0-0"}));
  EXPECT_EQ(events("rules").size(), 1u);
  EXPECT_EQ(eng_->GetConfig().rules.size(), 1u);
  EXPECT_FALSE(configFile().empty());
}

TEST_F(EngineRules, ExpiredRuleGoesAtTheNextMaintenanceStep) {
  Rule r = ruleOf("block");
  r.until = clock_.Now().Add(seconds(10));
  MustAdd(r);
  MustAdd(ruleOf("allow"));
  clearEvents();
  clock_.Advance(seconds(10));
  // A rule is removed when the time is past its end, not when it is equal to it: at 10 seconds it
  // stays, at 11 it goes.
  eng_->Maintain(clock_.Now());  // exactly at its end: still kept
  EXPECT_EQ(eng_->GetConfig().rules.size(), 2u);
  EXPECT_TRUE(events("rules").empty());
  clock_.Advance(seconds(1));
  eng_->Maintain(clock_.Now());
  EXPECT_EQ(eng_->GetConfig().rules.size(), 1u);
  EXPECT_EQ(events("rules").size(), 1u);
  EXPECT_EQ(events("rules")[0].data, "null");
}

TEST_F(EngineRules, RuleCapAndImportLimits) {
  std::vector<Rule> many(9995, ruleOf("block"));
  auto res = eng_->Import(ImportRequest{many, {}, false});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->rules, 9995);
  std::vector<Rule> ten(10, ruleOf("allow"));
  std::string before = configFile();
  // 9995 + 10 = 10005 is over the cap of 10000. The import is refused as a whole and not cut to
  // the five rules that would fit.
  auto over = eng_->Import(ImportRequest{ten, {}, false});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "importing 10 rules would make more than 10000");
  EXPECT_EQ(eng_->GetConfig().rules.size(), 9995u);
  EXPECT_EQ(configFile(), before);
  // With replace set, the old rules do not count towards the cap, so the same ten are accepted.
  auto replaced = eng_->Import(ImportRequest{ten, {}, true});
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(eng_->GetConfig().rules.size(), 10u);

  std::vector<Rule> tooMany(10001, ruleOf("block"));
  // The size of the import is checked by itself, so 10001 rules are refused even when they would
  // replace the list.
  auto big = eng_->Import(ImportRequest{tooMany, {}, true});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "the file has 10001 rules; at most 10000 can be imported");
  EXPECT_EQ(big.error().code(), "BAD_PARAMS");

  // Exactly 10000 is still allowed, and the next single rule is refused.
  ASSERT_TRUE(eng_->Import(ImportRequest{std::vector<Rule>(10000, ruleOf("block")), {}, true}).ok());
  auto add = eng_->AddRule(ruleOf("block"));
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().message(), "there are already 10000 rules, the most Vorn Bandwidth Limiter keeps");
}

TEST_F(EngineRules, ImportSkipsInvalidRulesWithMessages) {
  MustAdd(ruleOf("block"));
  Rule bad1 = ruleOf("Block");
  bad1.name = "First";
  Rule bad2 = ruleOf("limit");
  bad2.name = "Second";
  // Invalid rules do not fail the import. They are skipped and listed with their position, counted
  // from 1, and their name.
  auto res = eng_->Import(ImportRequest{{bad1, bad2}, {}, false});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->rules, 0);
  EXPECT_EQ(res->skipped, (std::vector<std::string>{"rule 1 (First): unknown rule kind \"Block\"",
                                                    "rule 2 (Second): a limit needs a download or upload rate"}));
  EXPECT_EQ(eng_->GetConfig().rules.size(), 1u);
  // Replace clears the old list even when no imported rule is valid, so the earlier block rule is
  // gone afterwards.
  res = eng_->Import(ImportRequest{{bad1}, {}, true});
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(eng_->GetConfig().rules.empty());
}

TEST_F(EngineRules, ImportDropsDuplicateAskSources) {
  Rule a = ruleOf("allow");
  a.source = "ask";
  a.direction = "out";
  Rule b = a;
  Rule other = ruleOf("block");
  other.source = "manual";
  // All three rules are kept and get ids of their own. Of two equal "ask" rules the first keeps
  // its source and the second loses it, and any source other than "ask" is cleared, as "manual"
  // shows.
  auto res = eng_->Import(ImportRequest{{a, b, other}, {}, false});
  ASSERT_TRUE(res.ok());
  auto rules = eng_->GetConfig().rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].source, "ask");
  EXPECT_EQ(rules[1].source, "");
  EXPECT_EQ(rules[2].source, "");
  EXPECT_NE(rules[0].id, rules[1].id);
}

TEST_F(EngineRules, ImportMergesProfilesWithExactlyOneProfileEvent) {
  clearEvents();
  Profile work{"work", "Work", {"Office"}, {}, {}, false};
  Profile renamed{"default", "Home", {}, {}, {}, false};
  Profile noId{"", "Nameless", {}, {}, {}, false};
  // Profiles are merged by id: "work" is added, "default" exists and takes the new name, and the
  // one without an id is dropped. Both changes together send a single profile event.
  auto res = eng_->Import(ImportRequest{{}, {work, renamed, noId}, false});
  ASSERT_TRUE(res.ok());
  auto profiles = eng_->GetConfig().profiles;
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].name, "Home");
  EXPECT_EQ(profiles[1].id, "work");
  EXPECT_EQ(events("profile").size(), 1u);
}

TEST_F(EngineRules, ExportImportRoundTripIgnoresSettings) {
  MustAdd(ruleOf("block"));
  auto exp = Json(eng_->Export());
  EXPECT_EQ(exp["limiterVersion"], 1);
  EXPECT_EQ(exp["rules"].size(), 1u);
  EXPECT_TRUE(exp["settings"].is_object());
  // Changed on purpose to show that an import takes the rules but leaves the settings alone:
  // enforce is still true afterwards.
  exp["settings"]["enforce"] = false;
  ImportRequest req;
  ASSERT_FALSE(base::json::FromValue(exp, req));
  auto res = eng_->Import(req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->rules, 1);
  auto cfg = eng_->GetConfig();
  // The exported rule is added next to the original, since an import without replace does not look
  // for equal block rules.
  EXPECT_EQ(cfg.rules.size(), 2u);
  EXPECT_TRUE(cfg.enforce);
  EXPECT_EQ(eng_->Export().rfind("{\"exported\":", 0), 0u);
}

TEST_F(EngineRules, OversizedRuleIsRefused) {
  Rule r = ruleOf("block");
  // Every address is valid, and so is the long name below, so the sheer size is what gets these
  // rules refused.
  r.remote.assign(5000, "1.2.3.4");
  EXPECT_FALSE(eng_->AddRule(r).ok());
  Rule n = ruleOf("block");
  n.name = std::string(100000, 'x');
  EXPECT_FALSE(eng_->AddRule(n).ok());
  EXPECT_TRUE(eng_->GetConfig().rules.empty());
}

// ---------------------------------------------------------------------------

TEST_F(EngineRules, ConfigSetMergesMembersAndKeepsRules) {
  MustAdd(ruleOf("block"));
  // Member names match without regard to case, as "Units" shows. The rules and profiles members
  // are ignored, so an empty list or null cannot wipe what is stored.
  auto c = eng_->SetSettings(R"({"askAll":true,"Units":"bits","rules":[],"profiles":null})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(c->askAll);
  EXPECT_EQ(c->units, "bits");
  EXPECT_EQ(c->rules.size(), 1u);
  EXPECT_EQ(c->profiles.size(), 1u);
  EXPECT_NE(configFile().find("\"askAll\": true"), std::string::npos);
}

TEST_F(EngineRules, ConfigSetWithWrongTypeChangesNothing) {
  std::string before = configFile();
  // The first member is valid and comes before the bad one, so this catches settings that are
  // applied one by one instead of all or nothing.
  auto c = eng_->SetSettings(R"({"askAll":true,"keepDays":"many"})");
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(eng_->GetConfig().askAll);
  EXPECT_EQ(configFile(), before);
  EXPECT_FALSE(eng_->SetSettings("[1]").ok());
  EXPECT_EQ(eng_->SetSettings("[1]").error().code(), "BAD_PARAMS");
}

TEST_F(EngineRules, ConfigSetOnlyRulesStillSaves) {
  std::filesystem::remove(dir_ + "/config.json");
  // The rules member is ignored, which leaves nothing to change, yet the call succeeds and writes
  // the file.
  auto c = eng_->SetSettings(R"({"rules":[{"kind":"block"}]})");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->rules.empty());
  EXPECT_FALSE(configFile().empty());
}

TEST_F(EngineRules, ProfilesSetReplacesListAndSwitchesAutoOff) {
  clearEvents();
  auto c = eng_->SetProfiles({Profile{"work", "Work", {}, {}, {}, false}}, "work", false);
  ASSERT_TRUE(c.ok());
  // The list sent has no default profile, so the engine puts one in front of "work".
  ASSERT_EQ(c->profiles.size(), 2u);
  EXPECT_EQ(c->profiles[0].id, "default");
  EXPECT_FALSE(c->autoProfile);
  EXPECT_EQ(c->profile, "work");
  auto p = events("profile");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].data, "\"work\"");
  clearEvents();
  // An empty manual choice means "leave it as it is", so the stored id stays "work" although that
  // profile is gone. The active profile falls back to "default", which is a change and sends one
  // event.
  c = eng_->SetProfiles({}, "", true);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->profile, "work");  // kept; names no profile now, so "default" is active
  EXPECT_EQ(eng_->ActiveProfile(), "default");
  EXPECT_EQ(events("profile").size(), 1u);
}

TEST_F(EngineRules, SettingsSurviveARestart) {
  MustAdd(ruleOf("block"));
  ASSERT_TRUE(eng_->SetSettings(R"({"blockLan":true})").ok());
  // Dropping the engine and making a new one on the same directory leaves config.json as the
  // source of the rule and the setting.
  Drop();
  Make();
  auto c = eng_->GetConfig();
  EXPECT_TRUE(c.blockLan);
  EXPECT_EQ(c.rules.size(), 1u);
}

}  // namespace
}  // namespace rr::core::testing
