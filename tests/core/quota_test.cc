/*
 * Exercises QuotaTracker from rule set-up to the state file. A test hands over rules with
 * SetRules, feeds byte counts with Add and calls Check, which rolls periods over, raises the
 * percent levels newly crossed and updates the used-up set that Reached reports. The tests pass
 * times in instead of reading a clock for them, so period changes are exact to the second.
 * Fixtures fix the time zone and give file tests a private directory. Later tests damage the saved
 * file, kill processes while they save, and compare the shortcut CheckChanged with a full Check.
 */
#include "core/quota.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "base/atomic_file.h"
#include "base/json.h"
#include "base/time.h"

namespace rr::core {
namespace {

using base::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Runs each test under a fixed zone with daylight saving (Central Europe:
// +01:00, +02:00 from the last Sunday of March 02:00 to the last Sunday of
// October 03:00).
class QuotaZone : public ::testing::Test {
 protected:
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // stay valid after it. tzset makes the C library take up the new zone.
  void SetUp() override {
    const char* old = getenv("TZ");
    hadTZ_ = old != nullptr;
    if (hadTZ_) oldTZ_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  // An unset TZ and an empty one mean different things, so hadTZ_ decides between restoring and
  // unsetting. The environment belongs to the whole process and would otherwise leak into later
  // tests.
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  static Time At(const char* rfc3339) {
    auto t = Time::ParseRFC3339(rfc3339);
    EXPECT_TRUE(t.ok()) << rfc3339;
    return t.value_or(Time{});
  }

  bool hadTZ_ = false;
  std::string oldTZ_;
};

Quota MakeQuota(uint64_t bytes, std::string period = "month", int startDay = 0, std::vector<int> alerts = {80, 100},
                std::string direction = "both", std::string action = "notify") {
  Quota q;
  q.bytes = bytes;
  q.period = std::move(period);
  q.startDay = startDay;
  q.alerts = std::move(alerts);
  q.direction = std::move(direction);
  q.action = std::move(action);
  return q;
}

// Leaving apps out makes the rule count the whole machine's traffic, whereas an empty set counts
// nothing, so the two must stay distinct. The quota is filled in every time; a test that needs a
// rule without one resets it afterwards.
QuotaRule MakeRule(std::string id, Quota q, std::optional<std::unordered_set<std::string>> apps = std::nullopt) {
  QuotaRule r;
  r.rule.id = id;
  r.rule.name = "Quota " + id;
  r.rule.enabled = true;
  r.rule.kind = "quota";
  r.rule.quota = std::move(q);
  r.apps = std::move(apps);
  if (r.apps) r.match.name = "tool";
  return r;
}

struct PeriodCase {
  const char* name;
  Quota quota;
  Time instant;
  const char* want;  // RFC 3339, "" for the zero time
};

// The start must be the midnight that opened the period, found by calendar date and in the
// instant's own zone. With start day 6, Wednesday 2024-04-03 goes back to Saturday 2024-03-30,
// whose midnight is at +01:00 although the instant is at +02:00. Week days count from Sunday as 0
// and wrap, so 8 means Monday. A monthly start day of 0 or 31 reads as 1, while 28 is used as
// given.
TEST_F(QuotaZone, PeriodStartFollowsLocalCalendar) {
  const PeriodCase cases[] = {
      {"day, ordinary", MakeQuota(1, "day"), Time::LocalDate(2024, 5, 14, 17, 45), "2024-05-14T00:00:00+02:00"},
      {"day, at midnight", MakeQuota(1, "day"), Time::LocalDate(2024, 5, 14), "2024-05-14T00:00:00+02:00"},
      {"day, just before midnight", MakeQuota(1, "day"), Time::LocalDate(2024, 5, 14, 23, 59, 59),
       "2024-05-14T00:00:00+02:00"},
      // 2024-03-31 has 23 hours: midnight is still in winter time.
      {"day, clocks go forward", MakeQuota(1, "day"), Time::LocalDate(2024, 3, 31, 15), "2024-03-31T00:00:00+01:00"},
      // 2024-10-27 has 25 hours: midnight is still in summer time.
      {"day, clocks go back", MakeQuota(1, "day"), Time::LocalDate(2024, 10, 27, 23), "2024-10-27T00:00:00+02:00"},
      {"week from Monday, on a Sunday", MakeQuota(1, "week", 1), Time::LocalDate(2024, 5, 19, 10),
       "2024-05-13T00:00:00+02:00"},
      {"week from Monday, on a Monday", MakeQuota(1, "week", 1), Time::LocalDate(2024, 5, 13, 0, 0, 1),
       "2024-05-13T00:00:00+02:00"},
      {"week from Sunday, on a Saturday", MakeQuota(1, "week", 0), Time::LocalDate(2024, 5, 18, 22),
       "2024-05-12T00:00:00+02:00"},
      {"week start day taken modulo 7", MakeQuota(1, "week", 8), Time::LocalDate(2024, 5, 19, 10),
       "2024-05-13T00:00:00+02:00"},
      // Saturday midnight before the change, in winter time: not 4 x 24 h.
      {"week across the change", MakeQuota(1, "week", 6), Time::LocalDate(2024, 4, 3, 9),
       "2024-03-30T00:00:00+01:00"},
      {"month from the 15th, on the 3rd", MakeQuota(1, "month", 15), Time::LocalDate(2024, 3, 3, 12),
       "2024-02-15T00:00:00+01:00"},
      {"month from the 15th, on the 15th", MakeQuota(1, "month", 15), Time::LocalDate(2024, 3, 15),
       "2024-03-15T00:00:00+01:00"},
      {"month from the 15th, in January", MakeQuota(1, "month", 15), Time::LocalDate(2024, 1, 3),
       "2023-12-15T00:00:00+01:00"},
      {"month start day 31 reads as 1", MakeQuota(1, "month", 31), Time::LocalDate(2024, 2, 29, 23),
       "2024-02-01T00:00:00+01:00"},
      {"month start day 0 reads as 1", MakeQuota(1, "month", 0), Time::LocalDate(2024, 4, 10),
       "2024-04-01T00:00:00+02:00"},
      {"month across the change", MakeQuota(1, "month", 28), Time::LocalDate(2024, 4, 2),
       "2024-03-28T00:00:00+01:00"},
      {"unknown period never restarts", MakeQuota(1, "year"), Time::LocalDate(2024, 4, 2), ""},
      // A time in a fixed offset other than the local one keeps to it.
      {"day in UTC", MakeQuota(1, "day"), At("2024-05-14T23:30:00Z"), "2024-05-14T00:00:00Z"},
      {"week in +05:30", MakeQuota(1, "week", 1), At("2024-05-19T02:00:00+05:30"), "2024-05-13T00:00:00+05:30"},
      {"month in UTC, previous year", MakeQuota(1, "month", 2), At("2024-01-01T10:00:00Z"),
       "2023-12-02T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Time got = PeriodStart(c.quota, c.instant);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.IsZero()) << got.ToRFC3339();
      continue;
    }
    Time want = At(c.want);
    EXPECT_TRUE(got.Equal(want)) << "got " << got.ToRFC3339() << ", want " << c.want;
    // Equal compares instants, and the same instant can be written with another offset, so the
    // offset needs its own check.
    EXPECT_EQ(got.offset, want.offset) << got.ToRFC3339();
  }
}

// One step of traffic followed by the tick's check.
struct Step {
  uint64_t in = 0;
  uint64_t out = 0;
  std::vector<int> alerts;   // percents raised by this step's Check
  std::vector<bool> reached; // their Reached flags
  // Whether the quota stands as used up after this step, even when the step itself raised nothing.
  bool stateReached = false;
};

struct AlertCase {
  const char* name;
  Quota quota;
  std::vector<Step> steps;
};

// Usage builds up over the steps of a case, and a level is raised in the step that first crosses
// it. In the first case 799 of 1000 raises nothing, one more byte makes 800 and raises 80, 950 is
// silent, and 1000 raises 100 and marks the quota reached. An alert's own flag says whether its
// level is 100 or more: with 160 of 100 bytes used, level 150 fires as reached and 200 stays
// silent.
TEST_F(QuotaZone, AlertsFireOncePerLevel) {
  const AlertCase cases[] = {
      {"levels 80 and 100",
       MakeQuota(1000),
       {{799, 0, {}, {}, false},
        {1, 0, {80}, {false}, false},
        {150, 0, {}, {}, false},
        {50, 0, {100}, {true}, true},
        {500, 0, {}, {}, true}}},
      {"a jump over several levels raises all of them in order",
       MakeQuota(1000),
       {{600, 600, {80, 100}, {false, true}, true}}},
      {"levels given out of order keep the list's order",
       MakeQuota(1000, "month", 0, {100, 50}),
       {{2000, 0, {100, 50}, {true, false}, true}}},
      {"without 100 among the levels the allowance raises it anyway",
       MakeQuota(1000, "month", 0, {50}),
       {{500, 0, {50}, {false}, false}, {700, 0, {100}, {true}, true}, {10, 0, {}, {}, true}}},
      {"direction out counts only sent bytes",
       MakeQuota(1000, "month", 0, {80, 100}, "out"),
       {{5000, 0, {}, {}, false}, {0, 800, {80}, {false}, false}, {0, 200, {100}, {true}, true}}},
      {"direction in counts only received bytes",
       MakeQuota(1000, "month", 0, {80, 100}, "in"),
       {{0, 5000, {}, {}, false}, {1000, 0, {80, 100}, {false, true}, true}}},
      {"levels above 100",
       MakeQuota(100, "month", 0, {100, 150, 200}),
       {{100, 0, {100}, {true}, true}, {60, 0, {150}, {true}, true}}},
      // 2^60 bytes used of 2^61: 50 %, although used x 100 does not fit in
      // 64 bits.
      {"huge counts do not wrap",
       MakeQuota(uint64_t{1} << 61, "month", 0, {50}),
       {{uint64_t{1} << 60, 0, {50}, {false}, false}}},
      {"counts saturate instead of wrapping",
       MakeQuota(~uint64_t{0}, "month", 0, {100}),
       {{~uint64_t{0}, 0, {100}, {true}, true}, {~uint64_t{0}, ~uint64_t{0}, {}, {}, true}}},
  };
  const Time now = Time::LocalDate(2024, 5, 14, 12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuotaTracker tracker("");
    std::vector<QuotaRule> rules{MakeRule("r1", c.quota)};
    tracker.SetRules(rules);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      tracker.Add(now, "/applications/tool.app", s.in, s.out);
      auto alerts = tracker.Check(now, rules);
      std::vector<int> percents;
      std::vector<bool> reached;
      for (const auto& a : alerts) {
        percents.push_back(a.percent);
        reached.push_back(a.reached);
        EXPECT_EQ(a.ruleId, "r1");
        EXPECT_EQ(a.name, "Quota r1");
        EXPECT_EQ(a.limit, c.quota.bytes);
        EXPECT_EQ(a.action, "notify");
      }
      EXPECT_EQ(percents, s.alerts);
      EXPECT_EQ(reached, s.reached);
      EXPECT_EQ(tracker.Status().at("r1").reached, s.stateReached);
      EXPECT_EQ(tracker.Reached().count("r1"), s.stateReached ? 1u : 0u);
    }
  }
}

// Sent bytes alone count for this rule: 900 of 1000 is 90 percent, so 80 fires and 100 does not.
// Had both directions counted, 1200 would have raised both. The alert carries the 900 as used,
// while the state also records the 300 received.
TEST_F(QuotaZone, AlertCarriesUsageOfItsDirection) {
  QuotaTracker tracker("");
  std::vector<QuotaRule> rules{MakeRule("r1", MakeQuota(1000, "month", 0, {80, 100}, "out", "block"))};
  tracker.SetRules(rules);
  const Time now = Time::LocalDate(2024, 5, 14, 12);
  tracker.Add(now, "k", 300, 900);
  auto alerts = tracker.Check(now, rules);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (QuotaAlert{"r1", "Quota r1", 80, 900, 1000, false, "block"}));
  auto st = tracker.Status().at("r1");
  EXPECT_EQ(st.in, 300u);
  EXPECT_EQ(st.out, 900u);
  EXPECT_THAT(st.alerted, ElementsAre(80));
}

// Traffic counts for a rule when the rule's set holds the app key, so "app" gets 10 + 20 = 30 in
// and misses the 40 from curl, while "machine" gets 70. A rule that has counted nothing, or that
// has no quota, has no entry in Status.
TEST_F(QuotaZone, CountsOnlyTheRulesApps) {
  QuotaTracker tracker("");
  std::vector<QuotaRule> rules{
      MakeRule("app", MakeQuota(1000), std::unordered_set<std::string>{"/applications/tool.app", "name:tool"}),
      MakeRule("machine", MakeQuota(1000)),
      MakeRule("nobody", MakeQuota(1000), std::unordered_set<std::string>{}),
  };
  QuotaRule noQuota = MakeRule("plain", MakeQuota(1));
  noQuota.rule.quota.reset();
  rules.push_back(noQuota);
  tracker.SetRules(rules);
  const Time now = Time::LocalDate(2024, 5, 14, 12);
  tracker.Add(now, "/applications/tool.app", 10, 1);
  tracker.Add(now, "name:tool", 20, 2);
  tracker.Add(now, "/usr/bin/curl", 40, 4);
  auto status = tracker.Status();
  EXPECT_EQ(status.at("app").in, 30u);
  EXPECT_EQ(status.at("app").out, 3u);
  EXPECT_EQ(status.at("machine").in, 70u);
  EXPECT_EQ(status.at("machine").out, 7u);
  EXPECT_EQ(status.count("nobody"), 0u);
  EXPECT_EQ(status.count("plain"), 0u);
}

// The two instants lie two seconds apart on either side of midnight, so the daily quota rolls over
// between them. ReachedNow goes by the time it is given and answers false at once, while the
// stored state waits for a Check in the new period.
TEST_F(QuotaZone, NewPeriodStartsFromZeroAndAlertsAgain) {
  QuotaTracker tracker("");
  std::vector<QuotaRule> rules{MakeRule("r1", MakeQuota(1000, "day"))};
  tracker.SetRules(rules);
  const Time day1 = Time::LocalDate(2024, 5, 14, 23, 59, 59);
  const Time day2 = Time::LocalDate(2024, 5, 15, 0, 0, 1);
  tracker.Add(day1, "k", 1000, 0);
  EXPECT_EQ(tracker.Check(day1, rules).size(), 2u);
  EXPECT_TRUE(tracker.ReachedNow(day1, rules[0].rule));
  // The stored state still says reached until a check in the new period.
  EXPECT_FALSE(tracker.ReachedNow(day2, rules[0].rule));
  EXPECT_EQ(tracker.Reached().count("r1"), 1u);

  // This check does the roll-over: usage, raised levels and the used-up mark are cleared and
  // periodStart moves to the new midnight. With the new usage at zero, it raises nothing.
  EXPECT_THAT(tracker.Check(day2, rules), IsEmpty());
  EXPECT_EQ(tracker.Reached().count("r1"), 0u);
  auto st = tracker.Status().at("r1");
  EXPECT_EQ(st.in, 0u);
  EXPECT_THAT(st.alerted, IsEmpty());
  EXPECT_TRUE(st.periodStart.Equal(Time::LocalDate(2024, 5, 15)));

  tracker.Add(day2, "k", 850, 0);
  auto alerts = tracker.Check(day2, rules);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].percent, 80);
}

// A positive answer needs both quota settings in the rule passed in and recorded usage under its
// id. The first copy lacks the settings; the second has them, but under an id with no usage.
TEST_F(QuotaZone, ReachedNowNeedsQuotaSettings) {
  QuotaTracker tracker("");
  std::vector<QuotaRule> rules{MakeRule("r1", MakeQuota(10))};
  const Time now = Time::LocalDate(2024, 5, 14, 12);
  tracker.SetRules(rules);
  tracker.Add(now, "k", 10, 0);
  tracker.Check(now, rules);
  EXPECT_TRUE(tracker.ReachedNow(now, rules[0].rule));
  Rule bare = rules[0].rule;
  bare.quota.reset();
  EXPECT_FALSE(tracker.ReachedNow(now, bare));
  Rule other = rules[0].rule;
  other.id = "r2";
  EXPECT_FALSE(tracker.ReachedNow(now, other));
}

// Reset works on recorded usage, so it fails for a rule that has counted nothing yet. Afterwards
// usage is zero and the levels can fire again, but periodStart stays: the current period goes on
// and does not restart at the time of the reset.
TEST_F(QuotaZone, ResetClearsUsageAndLetsLevelsFireAgain) {
  QuotaTracker tracker("");
  std::vector<QuotaRule> rules{MakeRule("r1", MakeQuota(1000))};
  tracker.SetRules(rules);
  const Time now = Time::LocalDate(2024, 5, 14, 12);

  base::Error err = tracker.Reset("r1");
  // An Error converts to true when something went wrong, so ASSERT_TRUE expects failure here and
  // ASSERT_FALSE further down expects success.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no usage recorded for that quota");

  tracker.Add(now, "k", 1200, 0);
  EXPECT_EQ(tracker.Check(now, rules).size(), 2u);
  const Time start = tracker.Status().at("r1").periodStart;
  ASSERT_FALSE(tracker.Reset("r1"));
  auto st = tracker.Status().at("r1");
  EXPECT_EQ(st.in, 0u);
  EXPECT_EQ(st.out, 0u);
  EXPECT_THAT(st.alerted, IsEmpty());
  EXPECT_FALSE(st.reached);
  EXPECT_TRUE(st.periodStart.Equal(start));
  EXPECT_TRUE(tracker.Reached().empty());

  tracker.Add(now, "k", 900, 0);
  auto alerts = tracker.Check(now, rules);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].percent, 80);
  tracker.Add(now, "k", 100, 0);
  alerts = tracker.Check(now, rules);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].percent, 100);
  EXPECT_TRUE(alerts[0].reached);
}

class QuotaFile : public QuotaZone {
 protected:
  void SetUp() override {
    QuotaZone::SetUp();
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/quota_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (fs::path(dir_) / "quotas.json").string();
  }
  void TearDown() override {
    // The error_code overload reports a failed clean-up without throwing a filesystem error, so
    // the base class still gets to restore TZ.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    QuotaZone::TearDown();
  }
  void WriteRaw(std::string_view data) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::string ReadRaw() {
    auto r = base::ReadFile(path_, 1 << 20);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.value_or(std::string());
  }

  std::string dir_;
  std::string path_;
};

// Both rules count 500 + 350 = 850 bytes: 85 percent of 1000 raises level 80 for r1, and 17
// percent of 5000 raises nothing for r2. The instant is a Sunday, so r2's week from Monday began
// on 2024-03-04.
TEST_F(QuotaFile, SaveAndReloadKeepUsage) {
  const Time now = Time::LocalDate(2024, 3, 10, 12);
  std::vector<QuotaRule> rules{MakeRule("r1", MakeQuota(1000)), MakeRule("r2", MakeQuota(5000, "week", 1))};
  {
    QuotaTracker tracker(path_);
    tracker.SetRules(rules);
    tracker.Add(now, "k", 500, 350);
    tracker.Check(now, rules);
    ASSERT_FALSE(tracker.Save());
  }
  // The exact text is compared, so field order, the local offset and null for an empty list of
  // raised levels are part of the file format.
  EXPECT_EQ(ReadRaw(),
            R"({"r1":{"ruleId":"r1","periodStart":"2024-03-01T00:00:00+01:00","in":500,"out":350,"alerted":[80],)"
            R"("reached":false},"r2":{"ruleId":"r2","periodStart":"2024-03-04T00:00:00+01:00","in":500,)"
            R"("out":350,"alerted":null,"reached":false}})");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  QuotaTracker reloaded(path_);
  auto status = reloaded.Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status.at("r1").in, 500u);
  EXPECT_THAT(status.at("r1").alerted, ElementsAre(80));
  EXPECT_TRUE(status.at("r1").periodStart.Equal(Time::LocalDate(2024, 3, 1)));
  // The usage goes on in the same period: 80 is not raised again.
  reloaded.SetRules(rules);
  reloaded.Add(now, "k", 150, 0);
  auto alerts = reloaded.Check(now, rules);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].percent, 100);
}

// Deleting the file makes a write visible: a Save with nothing new succeeds without bringing it
// back, and after the next Add it is written again.
TEST_F(QuotaFile, SaveWritesOnlyAfterChanges) {
  const Time now = Time::LocalDate(2024, 3, 10, 12);
  std::vector<QuotaRule> rules{MakeRule("r1", MakeQuota(1000))};
  QuotaTracker tracker(path_);
  tracker.SetRules(rules);
  tracker.Add(now, "k", 1, 1);
  ASSERT_FALSE(tracker.Save());
  ASSERT_TRUE(fs::exists(path_));
  fs::remove(path_);
  ASSERT_FALSE(tracker.Save());
  EXPECT_FALSE(fs::exists(path_));
  tracker.Add(now, "k", 1, 1);
  ASSERT_FALSE(tracker.Save());
  EXPECT_TRUE(fs::exists(path_));
}

// The target's parent directory does not exist at first, so Save returns an error, yet the 7 bytes
// stay in memory. After one more byte the file holds 7 + 1 = 8, which shows that the failed save
// lost no usage.
TEST_F(QuotaFile, FailedSaveKeepsUsageAndRetriesAfterNextChange) {
  const Time now = Time::LocalDate(2024, 3, 10, 12);
  std::vector<QuotaRule> rules{MakeRule("r1", MakeQuota(1000))};
  const std::string blocked = (fs::path(dir_) / "missing" / "quotas.json").string();
  QuotaTracker tracker(blocked);
  tracker.SetRules(rules);
  tracker.Add(now, "k", 7, 0);
  EXPECT_TRUE(tracker.Save());
  EXPECT_EQ(tracker.Status().at("r1").in, 7u);
  fs::create_directory(fs::path(dir_) / "missing");
  EXPECT_FALSE(tracker.Save());  // nothing changed since the failed attempt
  EXPECT_FALSE(fs::exists(blocked));
  tracker.Add(now, "k", 1, 0);
  EXPECT_FALSE(tracker.Save());
  QuotaTracker reloaded(blocked);
  EXPECT_EQ(reloaded.Status().at("r1").in, 8u);
}

// What a fault costs depends on its kind. A well-formed entry of the wrong type or of excessive
// size is passed over and reading goes on, so b is still found. A cut, or invalid UTF-8, ends the
// reading, and the entries completed before it are kept. None of these texts keeps the tracker
// from being built.
TEST_F(QuotaFile, DamagedFilesKeepWhatCanBeRead) {
  const std::string good1 = R"("a":{"ruleId":"a","periodStart":"2024-03-01T00:00:00+01:00","in":5,"out":6,"alerted":[80],"reached":false})";
  const std::string good2 = R"("b":{"ruleId":"b","periodStart":"2024-03-01T00:00:00+01:00","in":7,"out":8,"alerted":null,"reached":true})";
  // Two hundred thousand open brackets could exhaust the stack of a parser that recursed without a
  // depth limit.
  std::string deep(200000, '[');
  std::string wide = "[";
  // Builds a well-formed list of 20001 zeros, so it is size and not syntax that gets the entry
  // skipped.
  for (int i = 0; i < 20000; ++i) wide += "0,";
  wide += "0]";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"intact", "{" + good1 + "," + good2 + "}", {"a", "b"}},
      {"empty file", "", {}},
      {"not JSON", "\x01\x02garbage", {}},
      {"a list instead of an object", "[" + good1 + "]", {}},
      {"cut inside the second entry", "{" + good1 + "," + good2.substr(0, 40), {"a"}},
      {"cut after the first entry", "{" + good1 + ",", {"a"}},
      {"cut inside the first entry", "{" + good1.substr(0, 30), {}},
      {"entry of the wrong type is skipped", "{" + good1 + R"(,"x":{"in":"lots"},)" + good2 + "}", {"a", "b"}},
      {"entry that is no object is skipped", "{" + good1 + R"(,"x":17,"y":[1,2],)" + good2 + "}", {"a", "b"}},
      {"invalid UTF-8 ends the reading", "{" + good1 + ",\"\xff\xfe\":{}," + good2 + "}", {"a"}},
      {"deep nesting", "{" + good1 + ",\"x\":" + deep, {"a"}},
      {"oversized entry is skipped", "{" + good1 + R"(,"x":{"alerted":)" + wide + "}," + good2 + "}", {"a", "b"}},
      {"trailing garbage after the object", "{" + good1 + "} trailing", {"a"}},
      {"members matched without regard to case",
       R"({"c":{"RULEID":"c","PeriodStart":"2024-03-01T00:00:00Z","IN":3}})", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(c.text);
    QuotaTracker tracker(path_);
    auto status = tracker.Status();
    // Vectors compare in order, so this relies on Status listing its ids in sorted order, as the
    // expected lists are.
    std::vector<std::string> ids;
    for (const auto& [id, st] : status) ids.push_back(id);
    EXPECT_EQ(ids, c.want);
    if (status.count("a")) {
      EXPECT_EQ(status.at("a").in, 5u);
      EXPECT_EQ(status.at("a").out, 6u);
      EXPECT_THAT(status.at("a").alerted, ElementsAre(80));
    }
    if (status.count("b")) {
      EXPECT_TRUE(status.at("b").reached);
    }
    if (status.count("c")) {
      EXPECT_EQ(status.at("c").in, 3u);
    }
  }
}

// A missing file leaves the tracker empty and usable, and since nothing has been counted, Save
// succeeds without creating one.
TEST_F(QuotaFile, MissingFileStartsEmpty) {
  QuotaTracker tracker(path_);
  EXPECT_TRUE(tracker.Status().empty());
  EXPECT_FALSE(tracker.Save());
  EXPECT_FALSE(fs::exists(path_));
}

// Fifty small entries are offered and the second argument caps the result at 10, so a long file
// cannot grow the states beyond the caller's limit.
TEST(QuotaDecode, NumberOfEntriesIsBounded) {
  std::string text = "{";
  for (int i = 0; i < 50; ++i) {
    if (i) text += ",";
    text += "\"r" + std::to_string(i) + "\":{\"in\":1}";
  }
  text += "}";
  auto states = decodeQuotaStates(text, 10);
  EXPECT_EQ(states.size(), 10u);
}

// A child process saves new versions in a loop and is killed at an arbitrary
// moment; the file must always hold one complete version.
TEST_F(QuotaFile, KilledWhileSavingLeavesACompleteFile) {
  std::mt19937 rng(7);
  const Time now = Time::LocalDate(2024, 3, 10, 12);
  // The directory is kept between rounds, so from the second round on the child starts from the
  // file that the previous one left behind.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child loops until it is killed and so never returns into the test framework, where it
    // would go on running tests alongside the parent.
    if (pid == 0) {
      std::vector<QuotaRule> rules;
      for (int i = 0; i < 40; ++i) rules.push_back(MakeRule("rule-" + std::to_string(i), MakeQuota(1000)));
      QuotaTracker tracker(path_);
      tracker.SetRules(rules);
      for (uint64_t k = 1;; ++k) {
        // Every version keeps out == 2 * in for every entry; lengths vary.
        tracker.Add(now, "k", k * 977, k * 977 * 2);
        // The parent kills this child mid-save; what the file holds then is
        // what the parent checks, not what this call returns.
        (void)tracker.Save();
      }
    }
    // Waits up to 500 x 10 ms, or 5 s, for a first save; later rounds find the file at once. The
    // random pause of 5 to 44 ms then lets the kills fall at different stages of saving.
    for (int i = 0; i < 500 && !fs::exists(path_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string text = ReadRaw();
    ASSERT_TRUE(base::json::Valid(text)) << text.substr(0, 200);
    QuotaTracker reloaded(path_);
    auto states = reloaded.Status();
    ASSERT_EQ(states.size(), 40u);
    for (const auto& [id, st] : states) {
      EXPECT_GT(st.in, 0u);
      // Each Add brings twice as many bytes out as in, so the sums keep that ratio over saves and
      // reloads. An entry mixing figures from two versions would break it.
      EXPECT_EQ(st.out, st.in * 2) << id;
    }
  }
}


// Checking only the quotas counted since the last check gives exactly what a
// check of every rule gives, across days, periods and resets, and the
// version moves whenever the used-up set may have changed.
TEST_F(QuotaZone, CheckChangedMatchesAFullCheck) {
  const std::vector<QuotaRule> rules{
      MakeRule("day", MakeQuota(1000, "day", 0, {50, 100}), std::unordered_set<std::string>{"a"}),
      MakeRule("week", MakeQuota(3000, "week", 1, {80}), std::unordered_set<std::string>{"b"}),
      MakeRule("month", MakeQuota(5000, "month", 1, {10, 100}, "out")),
      MakeRule("idle", MakeQuota(10, "day", 0, {100}), std::unordered_set<std::string>{"nobody"}),
  };
  // Both trackers get the same input. One is checked against the whole rule list; the other
  // through CheckChanged, which is passed just the time and must work from the rules given to
  // SetRules.
  QuotaTracker full("");
  QuotaTracker changed("");
  full.SetRules(rules);
  changed.SetRules(rules);
  struct Step {
    Time at;
    // Empty when the step brings no traffic and merely lets time pass before the check.
    std::string app;
    uint64_t in, out;
    bool reset = false;  // reset the "day" quota first
  };
  // Step 5, counted from 0, passes midnight without traffic, so "day" has to start over on time
  // alone. In the last step 4500 bytes out are 90 percent of the monthly 5000 and raise level 10
  // only. Added to May's 600 they would make 5100 and raise 100 as well, so a missed change of
  // month would show.
  const std::vector<Step> steps = {
      {Time::LocalDate(2024, 5, 13, 10), "a", 400, 0},   {Time::LocalDate(2024, 5, 13, 10, 0, 1), "b", 0, 0},
      {Time::LocalDate(2024, 5, 13, 11), "a", 700, 600}, {Time::LocalDate(2024, 5, 13, 12), "c", 10, 0},
      {Time::LocalDate(2024, 5, 13, 23, 59, 59), "", 0, 0},
      {Time::LocalDate(2024, 5, 14, 0, 0, 1), "", 0, 0},  // a new day: "day" starts over
      {Time::LocalDate(2024, 5, 14, 9), "b", 2500, 0},   {Time::LocalDate(2024, 5, 14, 9, 0, 1), "a", 600, 0},
      {Time::LocalDate(2024, 5, 14, 9, 0, 2), "a", 1, 0, true},
      {Time::LocalDate(2024, 5, 20, 9), "b", 100, 0},    // a new week
      {Time::LocalDate(2024, 6, 1, 9), "a", 0, 4500},    // a new month
  };
  uint64_t version = changed.Version();
  std::set<std::string> reachedBefore;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& s = steps[i];
    if (s.reset) {
      (void)full.Reset("day");
      (void)changed.Reset("day");
    }
    if (!s.app.empty()) {
      full.Add(s.at, s.app, s.in, s.out);
      changed.Add(s.at, s.app, s.in, s.out);
    }
    EXPECT_EQ(changed.CheckChanged(s.at), full.Check(s.at, rules));
    EXPECT_EQ(changed.Status(), full.Status());
    std::set<std::string> reached;
    for (const auto& id : changed.Reached()) reached.insert(id);
    // The requirement goes one way: the version must move when the used-up set changed or a reset
    // took place, but moving without either is not a failure.
    if (reached != reachedBefore || s.reset) {
      EXPECT_NE(changed.Version(), version);
    }
    version = changed.Version();
    reachedBefore = reached;
  }
}

// A save killed half-way leaves its temporary file behind; the next save
// must reuse that name rather than leave one more stray file per kill.
TEST_F(QuotaFile, KilledSavesLeaveNoPileOfTemporaryFiles) {
  const Time now = Time::LocalDate(2024, 3, 10, 12);
  QuotaTracker tracker(path_);
  tracker.SetRules({MakeRule("q", MakeQuota(1000))});
  // EXPECT_EXIT runs its block in a child process, so neither the hook nor the kill touches the
  // test itself. The parent's tracker keeps the bytes it has added as still unsaved and goes into
  // the next round with them.
  for (int kill = 0; kill < 3; ++kill) {
    tracker.Add(now, "k", 10, 20);
    EXPECT_EXIT(
        {
          base::SetWriteFaultHookForTesting([](const std::string&) { raise(SIGKILL); });
          (void)tracker.Save();
        },
        ::testing::KilledBySignal(SIGKILL), "");
  }
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_LE(entries, 1u) << "one temporary file at most";
  tracker.Add(now, "k", 10, 20);
  ASSERT_FALSE(tracker.Save());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // A save that succeeds must also leave no temporary name behind, whatever the kills left before
  // it.
  EXPECT_EQ(names, std::vector<std::string>{"quotas.json"});
  // Three adds in the loop and one after it, 10 bytes each, make 40.
  EXPECT_EQ(QuotaTracker(path_).Status()["q"].in, 40u);
}

}  // namespace
}  // namespace rr::core
