// Questions: merging, answers turned into rules, moot questions, Kill.
#include <gtest/gtest.h>

#include <limits>

#include "core/engine_fixture.h"

namespace rr::core::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Puts questions to a started engine through Ask and checks what Decide, a settings change or a
// new rule leaves behind: the decisions sent to the fake backend, the stored rules, the known
// apps, the events and the connection log. The engine's loops are off and the clock stands still,
// so state moves only when a test calls the engine. Requests from req share one process by
// default, so they merge under the newest id; a test passes another path to keep its questions
// apart.
class EngineAsk : public EngineBench {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    Make();
    // Ask about every app so pending questions are not dropped as moot.
    EXPECT_TRUE(eng_->SetSettings(R"({"askAll":true})").ok());
    // Drops whatever the setup itself emitted, so the tests can count events from zero.
    clearEvents();
  }
  // The process name stays "curl" whatever the path, so a rule named "Allow p" for /bin/p shows
  // that its name came from the path.
  AskRequest req(uint64_t id, std::string path = "/usr/bin/curl", std::string remote = "8.8.8.8:443",
                 std::string direction = "out") {
    AskRequest r;
    r.id = id;
    r.proc = ProcOf(path, "curl", 42);
    r.proto = "tcp";
    r.direction = std::move(direction);
    r.local = "10.0.0.2:50000";
    r.remote = std::move(remote);
    return r;
  }
  // New rules go to the end of the list. The second check for an empty list is needed because
  // EXPECT_FALSE does not stop the function, and back() on an empty vector is undefined.
  Rule lastRule() {
    auto rules = eng_->GetConfig().rules;
    EXPECT_FALSE(rules.empty());
    return rules.empty() ? Rule{} : rules.back();
  }
};

TEST_F(EngineAsk, SameProcessRequestsMergeAndOneAnswerDecidesAll) {
  eng_->Ask(req(1));
  eng_->Ask(req(2));
  eng_->Ask(req(3));
  // A merge still announces the new request, then clears the ids it replaces: 2 clears [1], and 3
  // clears [2,1], because 2 had already taken over 1. The connection log keeps a single line for
  // all three.
  EXPECT_EQ(events("ask").size(), 3u);
  auto cleared = events("askCleared");
  ASSERT_EQ(cleared.size(), 2u);
  EXPECT_EQ(cleared[0].data, "[1]");
  EXPECT_EQ(cleared[1].data, "[2,1]");
  auto pending = eng_->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 3u);
  EXPECT_EQ(eng_->connLog().Query("event:ask", 0, 0).size(), 1u);

  // Id 1 was merged away but still leads to the question now held as 3. The one answer is passed
  // on for every merged id, newest first: 3, 2, 1.
  ASSERT_FALSE(eng_->Decide(1, true, "app", 0));
  auto d = be_.decides();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], (std::pair<uint64_t, bool>{3, true}));
  EXPECT_EQ(d[1].first, 2u);
  EXPECT_EQ(d[2].first, 1u);
  EXPECT_TRUE(eng_->Pending().empty());
  base::Error again = eng_->Decide(3, true, "app", 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "that request is no longer waiting");
  EXPECT_EQ(eng_->Pending().size(), 0u);
}

TEST_F(EngineAsk, RepeatedReportChangesNothing) {
  eng_->Ask(req(1));
  // The same id again is not a merge, which would have announced it twice and cleared the older
  // entry.
  eng_->Ask(req(1));
  EXPECT_EQ(events("ask").size(), 1u);
  EXPECT_TRUE(events("askCleared").empty());
}

TEST_F(EngineAsk, PendingIsOldestFirstAndNeverNull) {
  EXPECT_EQ(base::json::Encode(eng_->Pending()).value(), "[]");
  AskRequest a = req(5, "/bin/a");
  // The question asked first, with the lower id, carries the later time, so only sorting by time
  // puts 6 in front.
  a.time = clock_.Now().Add(seconds(10));
  AskRequest b = req(6, "/bin/b");
  b.time = clock_.Now();
  eng_->Ask(a);
  eng_->Ask(b);
  auto p = eng_->Pending();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].id, 6u);
}

TEST_F(EngineAsk, AnswerBecomesARule) {
  struct Case {
    std::string remember;
    int minutes;
    AskRequest request;
    std::string name;
    std::vector<std::string> ports;
    std::vector<std::string> remote;
    // Empty means the rule must have no end.
    std::optional<int> untilMinutes;
    std::string direction;
  };
  AskRequest v6 = req(11, "/bin/v6", "[2001:db8::1]:8443");
  AskRequest dom = req(12, "/bin/dom");
  dom.domain = "example.com";
  AskRequest in = req(13, "/bin/srv", "8.8.8.8:443", "in");
  AskRequest noPath = req(14, "");
  noPath.proc.name = "Sync";
  // The port 443 and the address come from the request's remote end, the IPv6 one without its
  // brackets and port, and a known domain is used in place of the address. The last two cases pass
  // values of remember other than app, port and remote: their rules end after 1 minute, even where
  // 30 was asked for. Without a path, the rule falls back on the process name.
  std::vector<Case> cases = {
      {"app", 0, req(10), "Allow curl", {}, {}, std::nullopt, "out"},
      {"port", 5, req(15, "/bin/p"), "Allow p (port 443)", {"443"}, {}, 5, "out"},
      {"remote", 0, v6, "Allow v6 \u2192 2001:db8::1", {}, {"2001:db8::1"}, std::nullopt, "out"},
      {"remote", 0, dom, "Allow dom \u2192 example.com", {}, {"example.com"}, std::nullopt, "out"},
      {"", 30, in, "Allow srv (incoming)", {}, {}, 1, "in"},
      {"forever", 0, noPath, "Allow Sync", {}, {}, 1, "out"},
  };
  // Each case has its own path, so the rule left by one answer does not already cover the next
  // question.
  for (const auto& c : cases) {
    eng_->Ask(c.request);
    ASSERT_FALSE(eng_->Decide(c.request.id, true, c.remember, c.minutes)) << c.name;
    Rule r = lastRule();
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.kind, "allow");
    EXPECT_EQ(r.source, "ask");
    EXPECT_TRUE(r.enabled);
    EXPECT_EQ(r.direction, c.direction) << c.name;
    EXPECT_EQ(r.ports, c.ports) << c.name;
    EXPECT_EQ(r.remote, c.remote) << c.name;
    if (c.untilMinutes) {
      ASSERT_TRUE(r.until.has_value()) << c.name;
      // Exact equality works because nothing advances the fake clock between the answer and this
      // check.
      EXPECT_TRUE(r.until->Equal(clock_.Now().Add(minutes(*c.untilMinutes)))) << c.name;
    } else {
      EXPECT_FALSE(r.until.has_value()) << c.name;
    }
  }
  Rule byName = lastRule();
  EXPECT_EQ(byName.app.name, "Sync");
  EXPECT_EQ(byName.app.path, "");
  auto evs = eng_->connLog().Query("event:allowed", 0, 0);
  ASSERT_EQ(evs.size(), cases.size());
  EXPECT_EQ(evs[0].rule, "your answer");
}

TEST_F(EngineAsk, PermanentOutgoingAllowMakesTheAppKnown) {
  eng_->Ask(req(1, "/Applications/Tool.app/Contents/MacOS/Tool"));
  ASSERT_FALSE(eng_->Decide(1, true, "app", 0));
  // The known app is the bundle folder in lower case, cut from the path of the program inside it,
  // while the rule keeps the original case. The 5-minute allow and the permanent block below add
  // no known app.
  EXPECT_EQ(eng_->GetConfig().knownApps, (std::vector<std::string>{"/applications/tool.app"}));
  EXPECT_EQ(lastRule().app.path, "/Applications/Tool.app");
  eng_->Ask(req(2, "/bin/other"));
  ASSERT_FALSE(eng_->Decide(2, true, "app", 5));
  EXPECT_EQ(eng_->GetConfig().knownApps.size(), 1u);
  eng_->Ask(req(3, "/bin/blocked"));
  ASSERT_FALSE(eng_->Decide(3, false, "app", 0));
  EXPECT_EQ(eng_->GetConfig().knownApps.size(), 1u);
  EXPECT_EQ(lastRule().kind, "block");
  EXPECT_EQ(lastRule().name, "Block blocked");
}

TEST_F(EngineAsk, SwitchingAskAllOffClearsAndReleases) {
  eng_->Ask(req(1));
  eng_->Ask(req(2));  // merged: 1 is older
  clearEvents();
  ASSERT_TRUE(eng_->SetSettings(R"({"askAll":false})").ok());
  auto cleared = events("askCleared");
  ASSERT_EQ(cleared.size(), 1u);
  // Here the ids run oldest first, unlike the newest-first order after an answer, and both held
  // requests are let through.
  EXPECT_EQ(cleared[0].data, "[1,2]");
  auto d = be_.decides();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], (std::pair<uint64_t, bool>{1, true}));
  EXPECT_EQ(d[1], (std::pair<uint64_t, bool>{2, true}));
  EXPECT_TRUE(eng_->Pending().empty());
  EXPECT_TRUE(eng_->Decide(1, true, "app", 0));  // the alias is gone too
}

TEST_F(EngineAsk, RuleAddedByHandCoversTheQuestionWithoutRelease) {
  eng_->Ask(req(1));
  clearEvents();
  Rule r;
  r.kind = "allow";
  r.enabled = true;
  r.app.path = "/usr/bin/curl";
  MustAdd(r);
  EXPECT_EQ(events("askCleared").size(), 1u);
  // The question is cleared, but the backend gets no Decide for it, unlike when askAll is switched
  // off.
  EXPECT_TRUE(be_.decides().empty());
  EXPECT_TRUE(eng_->Pending().empty());
}

TEST_F(EngineAsk, RuleWithConditionsDoesNotCover) {
  eng_->Ask(req(1));
  Rule r;
  r.kind = "block";
  r.enabled = true;
  r.app.path = "/usr/bin/curl";
  // The request does go to port 443, yet a rule limited to that port leaves the question open.
  r.ports = {"443"};
  MustAdd(r);
  // Without the ports, the direction is the only condition left, and it is the opposite of the
  // request's.
  Rule in = r;
  in.ports.clear();
  in.direction = "in";
  MustAdd(in);
  EXPECT_EQ(eng_->Pending().size(), 1u);
}

TEST_F(EngineAsk, FailedRuleAddIsReturnedAfterTheBackendDecided) {
  // Fills the list to its limit of 10000 rules, so that storing the answer's rule must fail.
  ASSERT_TRUE(eng_->Import(ImportRequest{std::vector<Rule>(10000, [] {
                                           Rule r;
                                           r.kind = "block";
                                           r.app.name = "x";
                                           return r;
                                         }()),
                                         {},
                                         true})
                  .ok());
  eng_->Ask(req(1));
  base::Error err = eng_->Decide(1, true, "app", 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "there are already 10000 rules, the most Vorn Bandwidth Limiter keeps");
  // The decision reached the backend although the rule could not be stored, and the app did not
  // become known.
  EXPECT_EQ(be_.decides().size(), 1u);
  EXPECT_TRUE(eng_->GetConfig().knownApps.empty());
}

// However long the answer is meant to last, its rule ends in the future
// and survives the expiry step.
TEST_F(EngineAsk, VeryLongAnswerStaysInTheFuture) {
  eng_->Ask(req(1));
  // 2147483647 minutes are over 4000 years, while a 64-bit count of nanoseconds holds about 292,
  // so an unbounded sum could wrap into the past.
  ASSERT_FALSE(eng_->Decide(1, true, "port", std::numeric_limits<int>::max()));
  Rule r = lastRule();
  ASSERT_TRUE(r.until.has_value());
  EXPECT_TRUE(r.until->After(clock_.Now().Add(std::chrono::hours(24 * 365 * 99))));
  // The expiry step removes rules whose end has passed, so a wrapped end would leave the list
  // empty.
  eng_->Maintain(clock_.Now());
  EXPECT_EQ(eng_->GetConfig().rules.size(), 1u);
}

TEST_F(EngineAsk, KillFindsTheFlowOrSaysItIsGone) {
  base::Error gone = eng_->Kill("f999");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.message(), "the connection is gone");
  FlowKey k = Key("10.0.0.2:5000", "8.8.8.8:443");
  // A sample with zero traffic is enough to create the flow, whose id the engine assigns and the
  // snapshot shows.
  eng_->Samples({Sample(k, ProcOf("/bin/a"), 0, 0)});
  std::string id = Json(eng_->Snapshot(true))["flows"][0]["id"];
  base::Error err = eng_->Kill(id);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fake cannot close connections");
  // One recorded call means the unknown id above never reached the backend, and its key shows that
  // the engine turned the id back into the right flow.
  ASSERT_EQ(be_.kills().size(), 1u);
  EXPECT_EQ(be_.kills()[0], k);
}

}  // namespace
}  // namespace rr::core::testing
