/*
 * Pins down how the settings behave as plain values: the defaults a new Config holds, how JSON is
 * read over them, the exact text written back, and that copies are independent. Decoding writes
 * into an object that already holds defaults, so members absent from the text keep them, and the
 * tests start from a fresh Config wherever that matters. SampleRule supplies one rule with nested
 * optional parts, which the encoding test extends and the copy test changes in place.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace rr::core {
namespace {

namespace json = rr::base::json;

// The size check is an ASSERT because the lines after it index profiles[0]. It returns from this
// helper only, so the calling test still goes on to its next source of defaults.
void ExpectDefaults(const Config& c) {
  EXPECT_TRUE(c.enforce);
  EXPECT_FALSE(c.askAll);
  EXPECT_FALSE(c.defaultDeny);
  EXPECT_FALSE(c.blockInternet || c.blockLan || c.blockAll);
  EXPECT_TRUE(c.rules.empty());
  ASSERT_EQ(c.profiles.size(), 1u);
  EXPECT_EQ(c.profiles[0].id, "default");
  EXPECT_EQ(c.profiles[0].name, "Normal");
  EXPECT_EQ(c.profile, "default");
  EXPECT_TRUE(c.autoProfile);
  EXPECT_TRUE(c.knownApps.empty());
  EXPECT_EQ(c.units, "bytes");
  EXPECT_EQ(c.keepDays, 400);
  EXPECT_EQ(c.linkUp, 0u);
  EXPECT_EQ(c.linkDown, 0u);
}

TEST(ConfigTest, Defaults) {
  ExpectDefaults(Config{});
  ExpectDefaults(DefaultConfig());
  Config fromEmpty;
  ASSERT_TRUE(json::Decode("{}", fromEmpty).ok());
  ExpectDefaults(fromEmpty);
  // A top-level null decodes without error and leaves the target as it was, unlike [] or a string,
  // which WrongTypesFail expects to be refused.
  Config fromNull;
  ASSERT_TRUE(json::Decode("null", fromNull).ok());
  ExpectDefaults(fromNull);
}

TEST(ConfigTest, DecodingKeepsDefaultsOfAbsentMembers) {
  Config c;
  // Member names match whatever their case: "ENFORCE" sets enforce and "keepdays" sets keepDays.
  // The unknown member is skipped together with its nested object and array.
  ASSERT_TRUE(json::Decode(R"({"ENFORCE":false,"keepdays":30,"unknown":{"x":[1,2]},"Units":"bits"})", c).ok());
  EXPECT_FALSE(c.enforce);
  EXPECT_EQ(c.keepDays, 30);
  EXPECT_EQ(c.units, "bits");
  EXPECT_TRUE(c.autoProfile);
  EXPECT_EQ(c.profiles.size(), 1u);

  Config empty;
  // An explicit empty list replaces the default profile, while an absent member would keep it.
  // EnsureDefaultProfile repairs that state and returns true only when it had to add the profile,
  // so the second call returns false.
  ASSERT_TRUE(json::Decode(R"({"profiles":[]})", empty).ok());
  EXPECT_TRUE(empty.profiles.empty());
  EXPECT_TRUE(EnsureDefaultProfile(empty));
  ASSERT_EQ(empty.profiles.size(), 1u);
  EXPECT_EQ(empty.profiles[0], DefaultProfile());
  EXPECT_FALSE(EnsureDefaultProfile(empty));
  EXPECT_EQ(empty.profiles.size(), 1u);
}

TEST(ConfigTest, WrongTypesFail) {
  // The cases cover more than a wrong JSON type: -1 is a number but does not fit the unsigned
  // linkUp, and "yesterday" is a string but not a time. Errors inside a list element fail the
  // whole decode.
  for (const char* text : {R"({"keepDays":"x"})", R"({"enforce":1})", R"({"rules":{}})", R"({"rules":[1]})",
                           R"({"linkUp":-1})", R"({"rules":[{"until":"yesterday"}]})", R"([])", R"("x")"}) {
    Config c;
    EXPECT_FALSE(json::Decode(text, c).ok()) << text;
  }
}

Rule SampleRule() {
  Rule r;
  r.id = "r1700000000-1";
  r.name = "Quota";
  r.enabled = true;
  r.kind = "quota";
  r.app.path = "/Applications/Tool.app";
  r.direction = "both";
  r.quota = Quota{1000, "month", 1, "both", "throttle", 131072, "", {80, 100}};
  r.schedule = {TimeWindow{{1, 2}, "9:00", "17:00"}};
  r.until = base::Time::FromUnix(1800000000).UTC();
  r.created = base::Time::FromUnix(1700000000).UTC();
  // The second argument is nanoseconds: 250000000 is a quarter of a second, which the encoded form
  // shows as "21.25Z".
  r.updated = base::Time::FromUnix(1700000001, 250000000).UTC();
  return r;
}

TEST(RuleTest, JsonFieldOrderAndOmissions) {
  // Empty lists and unset optional parts such as remote, quota and until are left out, while the
  // members expected below are written even when zero or empty, with app as {} and the unset times
  // as year 1.
  Rule bare;
  bare.kind = "limit";
  auto text = json::Encode(bare);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":"","name":"","enabled":false,"kind":"limit","app":{},"direction":"","in":0,"out":0,)"
                   R"("perConn":false,"priority":0,"created":"0001-01-01T00:00:00Z","updated":"0001-01-01T00:00:00Z"})");

  Rule r = SampleRule();
  r.remote = {"10.0.0.0/8"};
  r.ports = {"443"};
  r.proto = "tcp";
  r.zone = "internet";
  r.profiles = {"work"};
  r.notes = "n";
  r.source = "ask";
  text = json::Encode(r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"r1700000000-1","name":"Quota","enabled":true,"kind":"quota","app":{"path":"/Applications/Tool.app"},)"
            R"("direction":"both","in":0,"out":0,"perConn":false,"priority":0,"remote":["10.0.0.0/8"],"ports":["443"],)"
            R"("proto":"tcp","zone":"internet","quota":{"bytes":1000,"period":"month","startDay":1,"direction":"both",)"
            R"("action":"throttle","throttleTo":131072,"profile":"","alerts":[80,100]},"profiles":["work"],)"
            R"("schedule":[{"days":[1,2],"from":"9:00","to":"17:00"}],"until":"2027-01-15T08:00:00Z","notes":"n",)"
            R"("source":"ask","created":"2023-11-14T22:13:20Z","updated":"2023-11-14T22:13:21.25Z"})");
  // The round trip proves that nothing is lost in the text, including the fraction of a second in
  // updated and the optional quota and until.
  Rule back;
  ASSERT_TRUE(json::Decode(*text, back).ok());
  EXPECT_EQ(back, r);
}

TEST(ProfileTest, JsonOmissions) {
  auto text = json::Encode(DefaultProfile());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":"default","name":"Normal"})");
  // The window has no days on purpose: inside a window an empty list is written as null, whereas
  // the empty lists of the profile itself are left out, as the default profile above shows.
  Profile p{"work", "Work", {"Office"}, {"10.0.0.1"}, {TimeWindow{{}, "8:00", "18:00"}}, true};
  text = json::Encode(p);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":"work","name":"Work","ssids":["Office"],"gateways":["10.0.0.1"],)"
                   R"("schedule":[{"days":null,"from":"8:00","to":"18:00"}],"vpn":true})");
}

TEST(ConfigTest, IndentedForm) {
  Config c;
  c.knownApps = {"/usr/bin/curl"};
  auto text = json::EncodeIndent(c, "  ");
  ASSERT_TRUE(text.ok());
  // Unlike in a rule, an empty list at the top level is still written, so rules appears as null
  // here.
  EXPECT_EQ(*text, R"({
  "enforce": true,
  "askAll": false,
  "defaultDeny": false,
  "blockInternet": false,
  "blockLan": false,
  "blockAll": false,
  "rules": null,
  "profiles": [
    {
      "id": "default",
      "name": "Normal"
    }
  ],
  "profile": "default",
  "autoProfile": true,
  "knownApps": [
    "/usr/bin/curl"
  ],
  "units": "bytes",
  "keepDays": 400,
  "linkUp": 0,
  "linkDown": 0
})");
}

TEST(ConfigTest, CopiesShareNothing) {
  Config a;
  a.rules.push_back(SampleRule());
  a.knownApps = {"x"};
  Config b = cloneConfig(a);
  // Equality comes first, so that the later differences can only stem from the changes made to b.
  ASSERT_EQ(b, a);
  // Each change reaches into a different nested part and alters it in place. If the copy shared
  // any of them, the old value checked in a below would have moved too.
  b.rules[0].quota->alerts.push_back(50);
  b.rules[0].schedule[0].days.push_back(3);
  *b.rules[0].until = base::Time::FromUnix(1);
  b.profiles[0].ssids.push_back("net");
  b.knownApps.clear();
  EXPECT_EQ(a.rules[0].quota->alerts, (std::vector<int>{80, 100}));
  EXPECT_EQ(a.rules[0].schedule[0].days, (std::vector<int>{1, 2}));
  EXPECT_EQ(a.rules[0].until->Unix(), 1800000000);
  EXPECT_TRUE(a.profiles[0].ssids.empty());
  EXPECT_EQ(a.knownApps.size(), 1u);

  Rule r = cloneRule(a.rules[0]);
  r.quota.reset();
  EXPECT_TRUE(a.rules[0].quota.has_value());
}

}  // namespace
}  // namespace rr::core
