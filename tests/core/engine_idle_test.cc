// An idle engine computes the policy and the quota rules again only when
// something they depend on changed; whatever the clock alone changes (a
// schedule window opening or closing, the end of a rule, a new quota
// period) still takes effect at the first step after it, among many rules.
#include <gtest/gtest.h>

#include "core/engine_fixture.h"

namespace rr::core::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class EngineIdle : public EngineBench {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    Make();
    // Many rules that never change by the clock.
    ImportRequest req;
    for (int i = 0; i < 500; ++i) {
      Rule r;
      r.kind = i % 2 ? "limit" : "priority";
      r.enabled = true;
      r.app.path = "/Applications/Filler" + std::to_string(i) + ".app";
      r.in = 100000;
      r.priority = 1;
      req.rules.push_back(std::move(r));
    }
    ASSERT_TRUE(eng_->Import(std::move(req)).ok());
  }

  static Rule blockOf(const std::string& path) {
    Rule r;
    r.kind = "block";
    r.enabled = true;
    r.name = "Block " + path;
    r.app.path = path;
    return r;
  }

  bool blocks(const std::string& path) {
    for (const Block& b : eng_->CurrentPolicy().blocks) {
      if (b.app.path == path) return true;
    }
    return false;
  }

  // Runs the engine's loop by hand for `n` seconds.
  void run(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(seconds(1));
      eng_->Tick(clock_.Now());
      if (++beat_ % Engine::kMaintainEvery == 0) eng_->Maintain(clock_.Now());
    }
  }

  int beat_ = 0;
};

// The clock (12:00:00 UTC, a Tuesday) passes a window's start and end, the
// end of a rule, and midnight into a weekday-only window.
TEST_F(EngineIdle, ClockEdgesTakeEffectAtTheNextStep) {
  Rule window = blockOf("/bin/window");
  window.schedule = {TimeWindow{{}, "12:05", "12:10"}};
  Rule ends = blockOf("/bin/ends");
  ends.until = clock_.Now().Add(minutes(3));
  Rule weekday = blockOf("/bin/wednesday");
  weekday.schedule = {TimeWindow{{3}, "00:00", "23:59"}};
  MustAdd(window);
  MustAdd(ends);
  MustAdd(weekday);
  eng_->ApplyPolicy(false);
  const size_t applies = be_.applyCount();
  EXPECT_FALSE(blocks("/bin/window"));
  EXPECT_TRUE(blocks("/bin/ends"));

  run(3 * 60);  // 12:03:00: the rule's end was 12:03:00 itself, still in force
  EXPECT_TRUE(blocks("/bin/ends"));
  EXPECT_EQ(be_.applyCount(), applies) << "nothing changed: nothing sent";
  run(15);  // 12:03:15
  EXPECT_FALSE(blocks("/bin/ends"));
  EXPECT_EQ(eng_->GetConfig().rules.size(), 502u);

  run(105);  // 12:05:00
  EXPECT_TRUE(blocks("/bin/window"));
  run(5 * 60 - 15);  // 12:09:45
  EXPECT_TRUE(blocks("/bin/window"));
  run(15);  // 12:10:00
  EXPECT_FALSE(blocks("/bin/window"));
  EXPECT_EQ(be_.applyCount(), applies + 3);

  clock_.Set(base::Time::Date(2024, 1, 16, 23, 59, 45));
  run(15);  // 00:00:00 on Wednesday
  EXPECT_TRUE(blocks("/bin/wednesday"));
}

// Addresses that arrive without a pass of the resolver (observed by the
// backend) reach the policy at the next step.
TEST_F(EngineIdle, NewAddressesReachThePolicy) {
  Rule r = blockOf("/bin/x");
  r.remote = {"seen.example"};
  MustAdd(r);
  eng_->ApplyPolicy(false);
  EXPECT_FALSE(blocks("/bin/x"));
  eng_->DNS("seen.example", {*ParseAddr("192.0.2.7")});
  run(15);
  EXPECT_TRUE(blocks("/bin/x"));
}

class EngineIdleQuota : public EngineIdle {
 protected:
  Rule quotaOf(const std::string& period, const std::string& action) {
    Rule r;
    r.kind = "quota";
    r.enabled = true;
    r.name = "Cap";
    r.app.path = "/usr/bin/curl";
    r.quota = Quota{};
    r.quota->bytes = 1000;
    r.quota->period = period;
    r.quota->action = action;
    return r;
  }
  void traffic(uint64_t total) {
    eng_->Samples({Sample(Key("10.0.0.2:1", "8.8.8.8:443"), ProcOf("/usr/bin/curl", "curl"), total, 0)});
  }
};

// The quota rules are kept between ticks; an app first seen after that is
// still counted, a used-up quota blocks at once, and the new day's period
// lifts the block at the first step after midnight.
TEST_F(EngineIdleQuota, NewAppsCountAndTheNextPeriodLiftsTheBlock) {
  clock_.Set(base::Time::Date(2024, 1, 16, 23, 58, 0));
  const std::string id = MustAdd(quotaOf("day", "block")).id;
  eng_->Samples({});
  run(5);  // the quota rules are in place before the app appears
  traffic(0);
  run(1);
  traffic(400);
  run(1);
  EXPECT_EQ(eng_->QuotaStatus()[id].in, 400u);
  EXPECT_FALSE(blocks("/usr/bin/curl"));
  traffic(1500);
  run(1);
  EXPECT_TRUE(eng_->QuotaStatus()[id].reached);
  EXPECT_TRUE(blocks("/usr/bin/curl"));
  auto quota = events("quota");
  ASSERT_EQ(quota.size(), 2u);  // 80% and 100%, once each
  run(60);
  EXPECT_EQ(events("quota").size(), 2u);

  clock_.Set(base::Time::Date(2024, 1, 17, 0, 0, 0).Add(-seconds(10)));
  run(30);  // past midnight and past a 15-second step
  EXPECT_FALSE(eng_->QuotaStatus()[id].reached);
  EXPECT_FALSE(blocks("/usr/bin/curl"));
}

// Many rules waiting for addresses make one line, not one per rule.
TEST_F(EngineIdle, ManyWaitingRulesMakeOneLine) {
  ImportRequest req;
  for (int i = 0; i < 40; ++i) {
    Rule r = blockOf("/bin/d" + std::to_string(i));
    r.remote = {"d" + std::to_string(i) + ".example"};
    req.rules.push_back(std::move(r));
  }
  ASSERT_TRUE(eng_->Import(std::move(req)).ok());
  size_t waiting = 0;
  for (const auto& l : logs()) {
    if (l.find("waiting for the addresses") != std::string::npos) ++waiting;
  }
  EXPECT_EQ(waiting, 1u);
  EXPECT_TRUE(logged("[warn] 40 rules are not enforced yet: waiting for the addresses of their domains"));
}

}  // namespace
}  // namespace rr::core::testing
