// Engine state: sample ingestion, the tick, the snapshot and status views.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "base/gate_fs.h"
#include "core/engine_fixture.h"

namespace rr::core::testing {
namespace {

using std::chrono::seconds;

class EngineSamples : public EngineBench {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    Make();
  }
  base::json::Value snapshot(bool flows = true) { return Json(eng_->Snapshot(flows)); }
  base::json::Value flowOf(const std::string& remote) {
    base::json::Value s = snapshot();
    for (const auto& f : s["flows"]) {
      if (f["remote"] == remote) return f;
    }
    return {};
  }
  base::json::Value appOf(const std::string& key) {
    base::json::Value s = snapshot(false);
    for (const auto& a : s["apps"]) {
      if (a["key"] == key) return a;
    }
    return {};
  }
  void tick() {
    clock_.Advance(seconds(1));
    eng_->Tick(clock_.Now());
  }

  const Proc curl_ = ProcOf("/usr/bin/curl", "curl", 10);
};

TEST_F(EngineSamples, FirstBatchIsABaselineLaterOnlyPreExisting) {
  // First non-empty batch: totals are a baseline whether or not marked.
  eng_->Samples({Sample(Key("10.0.0.2:5000", "1.1.1.1:443"), curl_, 1000, 500)});
  EXPECT_EQ(flowOf("1.1.1.1:443")["in"], 0);
  // Later batch: a new flow without the mark counts its totals whole...
  eng_->Samples({Sample(Key("10.0.0.2:5001", "1.1.1.2:443"), curl_, 700, 300)});
  EXPECT_EQ(flowOf("1.1.1.2:443")["in"], 700);
  EXPECT_EQ(flowOf("1.1.1.2:443")["out"], 300);
  // ...and one marked pre-existing is baselined.
  FlowSample pre = Sample(Key("10.0.0.2:5002", "1.1.1.3:443"), curl_, 900, 900);
  pre.preExisting = true;
  eng_->Samples({pre});
  EXPECT_EQ(flowOf("1.1.1.3:443")["in"], 0);
  // Growth after the baseline counts.
  eng_->Samples({Sample(Key("10.0.0.2:5000", "1.1.1.1:443"), curl_, 1300, 600)});
  EXPECT_EQ(flowOf("1.1.1.1:443")["in"], 300);
  EXPECT_EQ(flowOf("1.1.1.1:443")["out"], 100);
}

TEST_F(EngineSamples, CounterResetCountsTheWholeNewTotal) {
  FlowKey k = Key("10.0.0.2:5000", "1.1.1.1:443");
  eng_->Samples({Sample(k, curl_, 1000, 1000)});
  eng_->Samples({Sample(k, curl_, 1500, 1000)});
  eng_->Samples({Sample(k, curl_, 200, 50)});
  auto f = flowOf("1.1.1.1:443");
  EXPECT_EQ(f["in"], 500 + 200);
  EXPECT_EQ(f["out"], 50);
}

TEST_F(EngineSamples, DeltasWithoutTotalsAddUp) {
  FlowKey k = Key("10.0.0.2:5000", "1.1.1.1:53", Proto::kUDP);
  eng_->Samples({Sample(k, curl_, 10, 20, false)});
  eng_->Samples({Sample(k, curl_, 5, 5, false)});
  auto f = flowOf("1.1.1.1:53");
  EXPECT_EQ(f["in"], 15);
  EXPECT_EQ(f["out"], 25);
  EXPECT_EQ(f["proto"], "udp");
}

TEST_F(EngineSamples, ClosedEmptySampleForUnknownKeyCreatesNothing) {
  FlowSample s = Sample(Key("10.0.0.2:5000", "1.1.1.1:443"), curl_, 0, 0);
  s.closed = true;
  eng_->Samples({s});
  EXPECT_TRUE(snapshot()["flows"].empty());
  EXPECT_TRUE(eng_->connLog().Query("event:connect", 0, 0).empty());
}

TEST_F(EngineSamples, ClosedFlowFoldsReappearingKeyUntilRemoved) {
  FlowKey k = Key("10.0.0.2:5000", "1.1.1.1:443");
  eng_->Samples({Sample(k, curl_, 0, 0, false)});
  std::string id = flowOf("1.1.1.1:443")["id"];
  FlowSample c = Sample(k, curl_, 10, 0, false);
  c.closed = true;
  eng_->Samples({c});
  EXPECT_EQ(eng_->connLog().Query("event:closed", 0, 0).size(), 1u);
  tick();
  eng_->Samples({Sample(k, curl_, 5, 0, false)});  // within 30 s: same flow, still closed
  auto f = flowOf("1.1.1.1:443");
  EXPECT_EQ(f["id"], id);
  EXPECT_EQ(f["closed"], true);
  EXPECT_EQ(f["in"], 15);
  for (int i = 0; i < 31; ++i) tick();
  EXPECT_TRUE(snapshot()["flows"].empty());
  eng_->Samples({Sample(k, curl_, 1, 0, false)});
  EXPECT_NE(flowOf("1.1.1.1:443")["id"], id);
}

TEST_F(EngineSamples, LoopbackIsShownButNotCounted) {
  eng_->Samples({});
  eng_->Samples({Sample(Key("127.0.0.1:5000", "127.0.0.1:8080"), curl_, 1000, 1000, false),
                 Sample(Key("[::ffff:127.0.0.1]:5001", "127.0.0.1:8081"), curl_, 10, 10, false)});
  tick();
  auto f = flowOf("127.0.0.1:8080");
  EXPECT_EQ(f["zone"], "loopback");
  EXPECT_DOUBLE_EQ(f["rateIn"].get<double>(), 600);
  auto a = appOf("/usr/bin/curl");
  EXPECT_EQ(a["flows"], 2);
  EXPECT_EQ(a["rateIn"], 0);
  EXPECT_EQ(a["in"], 0);
  auto s = snapshot(false);
  EXPECT_EQ(s["totalIn"], 0);
  EXPECT_EQ(eng_->history().Today("/usr/bin/curl").in, 0u);
}

TEST_F(EngineSamples, IgnoredAppsCountForTheAppOnly) {
  Rule r;
  r.kind = "ignore";
  r.enabled = true;
  r.app.name = "curl";
  eng_->Samples({});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), curl_, 1000, 0, false)});
  MustAdd(r);
  tick();
  auto a = appOf("/usr/bin/curl");
  EXPECT_EQ(a["ignored"], true);
  EXPECT_EQ(a["in"], 1000);
  EXPECT_DOUBLE_EQ(a["rateIn"].get<double>(), 600);
  EXPECT_EQ(snapshot(false)["totalIn"], 0);
  EXPECT_EQ(eng_->history().Today("/usr/bin/curl").in, 0u);
}

// An ignore rule without an app covers every app with a known process;
// traffic of no known process ("system") still counts.
TEST_F(EngineSamples, MachineWideIgnoreCoversEveryKnownApp) {
  Rule r;
  r.kind = "ignore";
  r.enabled = true;
  eng_->Samples({});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), curl_, 1000, 0, false),
                 Sample(Key("10.0.0.2:5001", "8.8.8.9:443"), ProcOf("/bin/b", "b", 2), 500, 0, false),
                 Sample(Key("10.0.0.2:5002", "8.8.8.10:443"), Proc{}, 70, 0, false)});
  MustAdd(r);
  tick();
  EXPECT_EQ(appOf("/usr/bin/curl")["ignored"], true);
  EXPECT_EQ(appOf("/bin/b")["ignored"], true);
  EXPECT_FALSE(appOf("system").contains("ignored"));
  EXPECT_EQ(snapshot(false)["totalIn"], 70);
}

TEST_F(EngineSamples, CountedTrafficReachesTotalsHistoryAndTick) {
  eng_->Samples({});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), curl_, 1000, 100, false),
                 Sample(Key("10.0.0.2:5001", "8.8.4.4:443"), curl_, 500, 50, false)});
  clearEvents();
  tick();
  auto s = snapshot(false);
  EXPECT_EQ(s["totalIn"], 1500);
  EXPECT_EQ(s["totalOut"], 150);
  EXPECT_DOUBLE_EQ(s["rateIn"].get<double>(), 900);
  Bytes today = eng_->history().Today("/usr/bin/curl");
  EXPECT_EQ(today.in, 1500u);
  EXPECT_EQ(today.out, 150u);
  auto a = appOf("/usr/bin/curl");
  EXPECT_EQ(a["todayIn"], 1500);
  EXPECT_EQ(a["name"], "curl");
  EXPECT_EQ(a["pids"], Json("[10]"));
  auto ticks = events("tick");
  ASSERT_EQ(ticks.size(), 1u);
  auto t = Json(ticks[0].data);
  EXPECT_EQ(t["totalIn"], 1500);
  EXPECT_EQ(t["flows"], 2);
  EXPECT_EQ(t["apps"], 1);
  EXPECT_EQ(t["pending"], 0);
  EXPECT_EQ(t["profile"], "default");
  // Members in alphabetical order.
  EXPECT_EQ(ticks[0].data.rfind("{\"apps\":", 0), 0u);
}

// The first tick of a new local day opens that day before it counts the
// tick's endpoints: they land in the new day, the earlier ones stay in the
// closed one.
TEST_F(EngineSamples, FirstSecondAfterMidnightCountsInTheNewDay) {
  clock_.Set(base::Time::LocalDate(2024, 1, 16, 23, 59, 58));
  eng_->Samples({});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), curl_, 1000, 0, false)});
  tick();  // 23:59:59
  eng_->Samples({Sample(Key("10.0.0.2:5001", "9.9.9.9:443"), curl_, 70, 7, false)});
  tick();  // 00:00:00 of the next day
  ASSERT_EQ(clock_.Now().LocalDateString(), "2024-01-17");

  auto remotes = [&](base::Time from, base::Time to) {
    std::vector<std::string> out;
    for (const ConnAgg& c : eng_->history().Connections(from, to, "", 0)) {
      out.push_back(c.remote + " " + std::to_string(c.in) + "/" + std::to_string(c.out));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(remotes(base::Time::LocalDate(2024, 1, 17), base::Time::LocalDate(2024, 1, 17, 23)),
            std::vector<std::string>{"9.9.9.9 70/7"});
  // Entries count in a range when they started before its end.
  const base::Time dayEnd = base::Time::LocalDate(2024, 1, 16, 23, 59, 59).Add(std::chrono::milliseconds(500));
  EXPECT_EQ(remotes(base::Time::LocalDate(2024, 1, 16), dayEnd),
            std::vector<std::string>{"8.8.8.8 1000/0"});
  Bytes today = eng_->history().Today("/usr/bin/curl");
  EXPECT_EQ(today.in, 70u);
  EXPECT_EQ(today.out, 7u);
}

TEST_F(EngineSamples, AppWithoutFlowsDecaysByFourTenthsToZero) {
  FlowKey k = Key("10.0.0.2:5000", "8.8.8.8:443");
  eng_->Samples({});
  FlowSample c = Sample(k, curl_, 1000000000000000000, 0, false);
  c.closed = true;
  eng_->Samples({c});
  // The closed flow is held for 30 s, then the app is on its own.
  for (int i = 0; i < 32; ++i) tick();
  EXPECT_TRUE(snapshot()["flows"].empty());
  std::vector<double> seen{appOf("/usr/bin/curl")["rateIn"].get<double>()};
  ASSERT_GT(seen[0], 1000);
  while (seen.back() != 0 && seen.size() < 100) {
    tick();
    seen.push_back(appOf("/usr/bin/curl")["rateIn"].get<double>());
  }
  ASSERT_EQ(seen.back(), 0);
  for (size_t i = 1; i < seen.size(); ++i) {
    double want = seen[i - 1] * 0.4;
    if (want < 1) want = 0;
    EXPECT_DOUBLE_EQ(seen[i], want) << i;
  }
  EXPECT_EQ(appOf("/usr/bin/curl")["flows"], 0);
  EXPECT_EQ(appOf("/usr/bin/curl")["pids"], Json("[]"));
}

// Flows closing at different times leave in any order; the ones that stay
// keep their own counts and rates.
TEST_F(EngineSamples, RemovingClosedFlowsKeepsTheOthersApart) {
  eng_->Samples({});
  auto key = [](int i) { return Key("10.0.0.2:" + std::to_string(5000 + i), "8.8.8." + std::to_string(i) + ":443"); };
  std::vector<FlowSample> open;
  for (int i = 0; i < 8; ++i) open.push_back(Sample(key(i), curl_, 0, 0, false));
  eng_->Samples(open);
  // Flows 0, 3, 6 and 7 close now; flow 5 closes ten seconds later.
  std::vector<FlowSample> closing;
  for (int i : {0, 3, 6, 7}) {
    closing.push_back(Sample(key(i), curl_, 1, 0, false));
    closing.back().closed = true;
  }
  eng_->Samples(closing);
  for (int i = 0; i < 10; ++i) tick();
  FlowSample late = Sample(key(5), curl_, 1, 0, false);
  late.closed = true;
  eng_->Samples({late});
  for (int i = 0; i < 25; ++i) tick();  // 35 s after the first four closed
  auto remotes = [&] {
    std::vector<std::string> out;
    base::json::Value s = snapshot();
    for (const auto& f : s["flows"]) out.push_back(f["remote"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> left = remotes();
  EXPECT_EQ(left, (std::vector<std::string>{"8.8.8.1:443", "8.8.8.2:443", "8.8.8.4:443", "8.8.8.5:443"}));
  // Each remaining flow still receives its own bytes.
  std::vector<FlowSample> more;
  for (int i : {1, 2, 4}) more.push_back(Sample(key(i), curl_, 100 * static_cast<uint64_t>(i), 0, false));
  eng_->Samples(more);
  tick();
  for (int i : {1, 2, 4}) {
    auto f = flowOf("8.8.8." + std::to_string(i) + ":443");
    EXPECT_EQ(f["in"], 100 * i) << i;
    EXPECT_DOUBLE_EQ(f["rateIn"].get<double>(), 60.0 * i) << i;
  }
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(remotes(), (std::vector<std::string>{"8.8.8.1:443", "8.8.8.2:443", "8.8.8.4:443"}));
  EXPECT_EQ(appOf("/usr/bin/curl")["flows"], 3);
}

// The day's endpoint table learns a flow's domain when it becomes known or
// changes, also after the endpoint was first counted without one.
TEST_F(EngineSamples, EndpointDomainFollowsTheFlow) {
  eng_->Samples({});
  FlowKey k = Key("10.0.0.2:5000", "8.8.8.8:443");
  auto domainOf = [&] {
    auto conns = eng_->history().Connections(clock_.Now().Add(-std::chrono::hours(1)), clock_.Now().Add(seconds(1)), "", 0);
    return conns.size() == 1 ? conns[0].domain : std::string("<" + std::to_string(conns.size()) + " entries>");
  };
  eng_->Samples({Sample(k, curl_, 10, 0, false)});
  tick();
  EXPECT_EQ(domainOf(), "");
  FlowSample named = Sample(k, curl_, 10, 0, false);
  named.domain = "dns.google";
  eng_->Samples({named});
  tick();
  EXPECT_EQ(domainOf(), "dns.google");
  named.domain = "dns.example";
  eng_->Samples({named});
  eng_->Samples({Sample(k, curl_, 10, 0, false)});  // no domain: the flow keeps its own
  tick();
  EXPECT_EQ(domainOf(), "dns.example");
}

// A flow whose process changes moves to the new app, in the views and in
// the history.
TEST_F(EngineSamples, FlowFollowsItsNewProcess) {
  eng_->Samples({});
  FlowKey k = Key("10.0.0.2:5000", "8.8.8.8:443");
  eng_->Samples({Sample(k, curl_, 10, 0, false)});
  tick();
  const Proc wget = ProcOf("/usr/bin/wget", "wget", 11);
  eng_->Samples({Sample(k, wget, 20, 0, false)});
  tick();
  EXPECT_EQ(flowOf("8.8.8.8:443")["app"], "/usr/bin/wget");
  EXPECT_EQ(appOf("/usr/bin/wget")["flows"], 1);
  EXPECT_EQ(appOf("/usr/bin/wget")["in"], 20);
  EXPECT_EQ(appOf("/usr/bin/curl")["flows"], 0);
  EXPECT_EQ(appOf("/usr/bin/curl")["in"], 10);
  EXPECT_EQ(eng_->history().Today("/usr/bin/wget").in, 20u);
  std::vector<std::string> ends;
  for (const ConnAgg& c : eng_->history().Connections(clock_.Now().Add(-std::chrono::hours(1)), clock_.Now().Add(seconds(1)), "", 0)) {
    ends.push_back(c.app + " " + std::to_string(c.in));
  }
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::string>{"/usr/bin/curl 10", "/usr/bin/wget 20"}));
  EXPECT_EQ(Json(eng_->Status())["apps"], 2);
}

TEST_F(EngineSamples, UnresolvedProcessBelongsToSystem) {
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), Proc{}, 0, 0)});
  EXPECT_EQ(flowOf("8.8.8.8:443")["app"], "system");
  tick();
  EXPECT_EQ(appOf("system")["name"], "System");
}

TEST_F(EngineSamples, ConnectEventCarriesDisplayNameAndDomainFromTheMap) {
  eng_->dns().add(*ParseAddr("8.8.8.8"), "dns.google");
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), ProcOf("/Applications/Tool.app/Contents/MacOS/tool"), 0, 0)});
  auto evs = eng_->connLog().Query("event:connect", 0, 0);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].app, "Tool");
  EXPECT_EQ(evs[0].domain, "dns.google");
  EXPECT_EQ(evs[0].direction, "out");
  EXPECT_EQ(flowOf("8.8.8.8:443")["app"], "/applications/tool.app");
}

TEST_F(EngineSamples, SnapshotSortsByRate) {
  eng_->Samples({});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), ProcOf("/bin/a", "a", 1), 0, 0),
                 Sample(Key("10.0.0.2:5001", "8.8.8.9:443"), ProcOf("/bin/b", "b", 2), 0, 0)});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), ProcOf("/bin/a", "a", 1), 10, 0),
                 Sample(Key("10.0.0.2:5001", "8.8.8.9:443"), ProcOf("/bin/b", "b", 2), 1000, 0)});
  tick();
  auto s = snapshot();
  ASSERT_EQ(s["apps"].size(), 2u);
  EXPECT_EQ(s["apps"][0]["key"], "/bin/b");
  EXPECT_EQ(s["flows"][0]["remote"], "8.8.8.9:443");
  EXPECT_FALSE(snapshot(false).contains("flows"));
}

// The snapshot's exact text: members by name, apps and flows by rate
// (three flows of equal rate in their one fixed order), a closed flow.
// The text is what clients get, so its encoding must not drift.
TEST_F(EngineSamples, SnapshotTextIsExact) {
  eng_->Samples({});
  const Proc a = ProcOf("/bin/a", "a", 1), b = ProcOf("/bin/b", "b", 2);
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), a, 0, 0),
                 Sample(Key("10.0.0.2:5001", "8.8.8.9:443", Proto::kUDP), b, 0, 0),
                 Sample(Key("10.0.0.2:5002", "8.8.4.4:53"), b, 0, 0),
                 Sample(Key("10.0.0.2:5003", "1.1.1.1:443"), a, 0, 0)});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), a, 10, 5),
                 Sample(Key("10.0.0.2:5001", "8.8.8.9:443", Proto::kUDP), b, 1000, 0),
                 Sample(Key("10.0.0.2:5002", "8.8.4.4:53"), b, 10, 5),
                 Sample(Key("10.0.0.2:5003", "1.1.1.1:443"), a, 10, 5)});
  FlowSample gone = Sample(Key("10.0.0.2:5003", "1.1.1.1:443"), a, 10, 5);
  gone.closed = true;
  eng_->Samples({gone});
  tick();
  EXPECT_EQ(eng_->Snapshot(true),
      R"({"apps":[{"key":"/bin/b","name":"b","path":"/bin/b","pids":[2],"flows":2,"rateIn":606,"rateOut":3,"in":1010,"out":5,"todayIn":1010,"todayOut":5,"limited":false,"blocked":false},)"
      R"({"key":"/bin/a","name":"a","path":"/bin/a","pids":[1],"flows":1,"rateIn":12,"rateOut":6,"in":20,"out":10,"todayIn":20,"todayOut":10,"limited":false,"blocked":false}],"flows":[{"id":"f2","app":"/bin/b","pid":2,"proto":"udp","local":"10.0.0.2:5001","remote":"8.8.8.9:443","zone":"internet","direction":"out","in":1000,"out":0,"rateIn":600,"rateOut":0,"first":"2024-01-16T12:00:00Z","last":"2024-01-16T12:00:00Z"},)"
      R"({"id":"f1","app":"/bin/a","pid":1,"proto":"tcp","local":"10.0.0.2:5000","remote":"8.8.8.8:443","zone":"internet","direction":"out","in":10,"out":5,"rateIn":6,"rateOut":3,"first":"2024-01-16T12:00:00Z","last":"2024-01-16T12:00:00Z"},)"
      R"({"id":"f3","app":"/bin/b","pid":2,"proto":"tcp","local":"10.0.0.2:5002","remote":"8.8.4.4:53","zone":"internet","direction":"out","in":10,"out":5,"rateIn":6,"rateOut":3,"first":"2024-01-16T12:00:00Z","last":"2024-01-16T12:00:00Z"},)"
      R"({"id":"f4","app":"/bin/a","pid":1,"proto":"tcp","local":"10.0.0.2:5003","remote":"1.1.1.1:443","zone":"internet","direction":"out","in":10,"out":5,"rateIn":6,"rateOut":3,"first":"2024-01-16T12:00:00Z","last":"2024-01-16T12:00:00Z","closed":true}],"rateIn":618,"rateOut":9,"since":"2024-01-16T12:00:00Z","totalIn":1030,"totalOut":15})");
  EXPECT_EQ(eng_->Snapshot(false),
      R"({"apps":[{"key":"/bin/b","name":"b","path":"/bin/b","pids":[2],"flows":2,"rateIn":606,"rateOut":3,"in":1010,"out":5,"todayIn":1010,"todayOut":5,"limited":false,"blocked":false},)"
      R"({"key":"/bin/a","name":"a","path":"/bin/a","pids":[1],"flows":1,"rateIn":12,"rateOut":6,"in":20,"out":10,"todayIn":20,"todayOut":10,"limited":false,"blocked":false}],"rateIn":618,"rateOut":9,"since":"2024-01-16T12:00:00Z","totalIn":1030,"totalOut":15})");
}

TEST_F(EngineSamples, StatusReportsSwitchesCountsAndCaps) {
  auto st = Json(eng_->Status());
  EXPECT_EQ(st["backend"], "fake");
  EXPECT_EQ(st["caps"]["mechanism"], "fake");
  EXPECT_EQ(st["enforce"], true);
  EXPECT_EQ(st["profile"], "default");
  EXPECT_EQ(st["configError"], "");
  EXPECT_EQ(st["waitingRules"], 0);
  EXPECT_TRUE(st.contains("network"));
  EXPECT_EQ(eng_->Status().rfind("{\"apps\":0,\"askAll\":false,\"backend\":", 0), 0u);
}

// ---------------------------------------------------------------------------

class EngineLifecycle : public EngineBench {};

TEST_F(EngineLifecycle, StartAppliesOnceForcedAndAnnouncesTheProfile) {
  Make();
  EXPECT_EQ(be_.applyCount(), 1u);
  auto p = events("profile");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].data, "\"default\"");
  EXPECT_TRUE(events("error").empty());
}

TEST_F(EngineLifecycle, BackendStartFailureStopsStart) {
  be_.FailStart("no pf");
  Make(false);
  base::Error err = eng_->Start(base::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "no pf");
  EXPECT_EQ(be_.applyCount(), 0u);
}

TEST_F(EngineLifecycle, DamagedSettingsAreAnnouncedAtStart) {
  {
    Make();
    Rule r;
    r.kind = "block";
    r.enabled = true;
    r.app.name = "x";
    MustAdd(r);
    MustAdd(r);  // the second save puts the first version into the backup
    Drop();
  }
  std::FILE* f = std::fopen((dir_ + "/config.json").c_str(), "w");
  std::fputs("{not json", f);
  std::fclose(f);
  clearEvents();
  Make();
  auto errs = events("error");
  ASSERT_EQ(errs.size(), 1u);
  auto msg = Json(errs[0].data)["message"].get<std::string>();
  EXPECT_EQ(msg.rfind("Settings: the settings file was damaged (", 0), 0u) << msg;
  EXPECT_NE(msg.find("; the last good copy was restored"), std::string::npos);
  EXPECT_EQ(eng_->GetConfig().rules.size(), 1u);
  EXPECT_EQ(Json(eng_->Status())["configError"].get<std::string>(), msg.substr(10));
}

TEST_F(EngineLifecycle, ConnectionLogKeepsAsManyEventsAsItsSizeAllows) {
  EngineOptions opts;
  opts.clock = &clock_;
  opts.runLoops = false;
  opts.connLogSize = 2;
  auto e = Engine::New(&be_, dir_, nullptr, nullptr, opts);
  ASSERT_TRUE(e.ok()) << e.error().message();
  ASSERT_FALSE((*e)->Start(base::Background()));
  // Three questions from three apps: three "ask" entries, of which the
  // log keeps the newest two, oldest first.
  for (int i = 1; i <= 3; ++i) {
    AskRequest r;
    r.id = static_cast<uint64_t>(i);
    r.proc = ProcOf("/usr/bin/tool" + std::to_string(i), "tool" + std::to_string(i), 40 + i);
    r.proto = "tcp";
    r.direction = "out";
    r.local = "10.0.0.2:50000";
    r.remote = "8.8.8." + std::to_string(i) + ":443";
    (*e)->Ask(r);
  }
  EXPECT_EQ((*e)->connLog().Size(), 2u);
  auto kept = (*e)->connLog().Query("event:ask", 0, 0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].remote, "8.8.8.2:443");
  EXPECT_EQ(kept[1].remote, "8.8.8.3:443");
  EXPECT_EQ(kept[1].id, 3u);
}

// The loops wait on their clock: a beat a second (missed beats are skipped,
// not caught up), domain resolution every 300 s and when a rule asks for
// it, and both end with the context.
TEST_F(EngineLifecycle, LoopsBeatOnTheirClockAndStopWithTheContext) {
  base::FakeWaitClock pace;
  EngineOptions opts;
  opts.clock = &clock_;
  opts.pace = &pace;
  std::atomic<int> lookups{0}, ticks{0};
  opts.lookupIP = [&](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<Addr>> {
    ++lookups;
    return base::Error::New("offline");
  };
  auto emit = [&](std::string_view name, std::string) {
    if (name == "tick") ++ticks;
  };
  auto e = Engine::New(&be_, dir_, emit, nullptr, opts);
  ASSERT_TRUE(e.ok());
  eng_ = std::move(e).value();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(eng_->Start(ctx));
  ASSERT_TRUE(pace.AwaitIdle(2));  // the beat and the resolver
  EXPECT_EQ(ticks.load(), 0);
  EXPECT_EQ(lookups.load(), 0) << "no domain rule yet";

  for (int beat = 1; beat <= 3; ++beat) {
    pace.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(pace.AwaitIdle(2));
    EXPECT_EQ(ticks.load(), beat);
  }
  pace.Advance(std::chrono::seconds(10));  // the engine fell behind
  ASSERT_TRUE(pace.AwaitIdle(2));
  EXPECT_EQ(ticks.load(), 4);
  pace.Advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(pace.AwaitIdle(2));
  EXPECT_EQ(ticks.load(), 4) << "the next beat is a second after the late one";
  pace.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pace.AwaitIdle(2));
  EXPECT_EQ(ticks.load(), 5);

  // A rule naming a domain wakes the resolver at once, with no time passing.
  Rule r;
  r.kind = "block";
  r.enabled = true;
  r.remote = {"example.com"};
  MustAdd(r);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lookups.load() < 1 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(lookups.load(), 1);
  ASSERT_TRUE(pace.AwaitIdle(2));
  // And every 300 s of the clock from its start (14 s have passed).
  pace.Advance(std::chrono::seconds(285));
  ASSERT_TRUE(pace.AwaitIdle(2));
  EXPECT_EQ(lookups.load(), 1);
  pace.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(pace.AwaitIdle(2));
  EXPECT_EQ(lookups.load(), 2);

  cancel();
  eng_->Wait();
}

// The beat hands the disk and the backend off: with the history's file
// writes held and an application of the policy hanging, the ticks keep
// their rhythm and the views answer; once both are let go, what was held
// is done.
TEST_F(EngineLifecycle, LoopWaitsNeitherForTheDiskNorForTheBackend) {
  base::FakeWaitClock pace;
  base::testing::GateFS gate;
  EngineOptions opts;
  opts.clock = &clock_;
  opts.pace = &pace;
  opts.fs = &gate;
  opts.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<Addr>> {
    return base::Error::New("offline");
  };
  std::atomic<int> ticks{0};
  auto emit = [&](std::string_view name, std::string) {
    if (name == "tick") ++ticks;
  };
  auto e = Engine::New(&be_, dir_, emit, nullptr, opts);
  ASSERT_TRUE(e.ok());
  eng_ = std::move(e).value();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(eng_->Start(ctx));
  ASSERT_TRUE(pace.AwaitIdle(2));

  // A failed application leaves the policy stale: the 15-second step
  // retries it, and that retry hangs.
  be_.FailApply("pf is gone");
  Rule r;
  r.kind = "block";
  r.enabled = true;
  r.app.path = "/Applications/A.app";
  MustAdd(r);
  const size_t applies = be_.applyCount();
  be_.FailApply("");
  be_.BlockApply();
  eng_->Samples({});
  eng_->Samples({Sample(Key("10.0.0.2:5000", "8.8.8.8:443"), ProcOf("/usr/bin/curl"), 1000, 10, false)});
  const size_t creates = gate.creates();
  gate.Shut(true);

  // Whatever happens below, the engine goes before what it uses.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[&] {
    gate.Open();
    be_.Unblock();
    cancel();
    eng_.reset();
  }};

  for (int beat = 1; beat <= Engine::kFlushEvery + 5; ++beat) {
    pace.Advance(std::chrono::seconds(1));
    if (beat == Engine::kMaintainEvery) {
      // The step asked the applier task to retry: it hangs there.
      ASSERT_TRUE(be_.WaitApplies(applies + 1));
    }
    // The beat and the resolver wait on the clock throughout: the resolver
    // does not carry out applications.
    ASSERT_TRUE(pace.AwaitIdle(2));
    ASSERT_EQ(ticks.load(), beat);
    if (beat == Engine::kFlushEvery) {
      ASSERT_TRUE(gate.WaitCreates(creates + 1));
    }
  }
  // Both are still held: the retry and the history's write.
  EXPECT_EQ(be_.applyCount(), applies);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/history/" + clock_.Now().LocalDateString() + ".json"));
  EXPECT_FALSE(eng_->Status().empty());
  EXPECT_EQ(eng_->GetConfig().rules.size(), 1u);

  gate.Open();
  be_.Unblock();
  cancel();
  eng_->Wait();
  EXPECT_EQ(be_.applyCount(), applies + 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/history/" + clock_.Now().LocalDateString() + ".json"));
}

}  // namespace
}  // namespace rr::core::testing
