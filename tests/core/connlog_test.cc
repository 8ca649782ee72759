/*
 * Checks the log of connection events: how it numbers them, drops the oldest when full, answers
 * queries and writes an event as JSON. Ev builds events that share time, protocol and local
 * address, and Ids reduces a result to its numbers, so most expectations are lists of ids. A query
 * takes a filter, the id to start after and a limit, where zero or less means no limit. Results
 * run from oldest to newest, and a limit keeps the newest.
 */
#include "core/connlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rr::core {
namespace {

ConnEvent Ev(std::string event, std::string app, std::string remote, std::string domain = "") {
  ConnEvent e;
  e.time = base::Time::FromUnix(1767225600);
  e.event = std::move(event);
  e.app = std::move(app);
  e.proto = "tcp";
  e.local = "192.168.1.20:50000";
  e.remote = std::move(remote);
  e.domain = std::move(domain);
  return e;
}

std::vector<uint64_t> Ids(const std::vector<ConnEvent>& evs) {
  std::vector<uint64_t> ids;
  for (const auto& e : evs) ids.push_back(e.id);
  return ids;
}

TEST(ConnLogTest, AssignsIncreasingIdsAndCopiesEvents) {
  ConnLog log;
  ConnEvent e = Ev("connect", "Safari", "17.253.144.10:443", "apple.com");
  e.id = 999;  // ignored: the log numbers events itself
  // Numbering starts at 1, which leaves 0 free to mean "from the beginning" in a query.
  EXPECT_EQ(log.Add(e), 1u);
  EXPECT_EQ(log.Add(e), 2u);
  auto got = log.Query("", 0, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Ids(got), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(got[0].app, "Safari");
  EXPECT_EQ(got[0].remote, "17.253.144.10:443");
  EXPECT_EQ(got[0].domain, "apple.com");
  EXPECT_EQ(got[0].local, "192.168.1.20:50000");
}

TEST(ConnLogTest, WrapKeepsTheNewestInOrder) {
  ConnLog log;
  // This is one event more than the log holds, so exactly the event with id 1 is pushed out.
  for (int i = 0; i < 20001; ++i) log.Add(Ev("connect", "App", "1.2.3.4:80"));
  EXPECT_EQ(log.Size(), ConnLog::kCapacity);
  auto got = log.Query("", 0, 0);
  ASSERT_EQ(got.size(), 20000u);
  EXPECT_EQ(got.front().id, 2u);
  EXPECT_EQ(got.back().id, 20001u);
  // The loop walks across the place where the ring wraps, where a wrong start would show as a jump
  // in the ids.
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i].id, got[i - 1].id + 1);
}

TEST(ConnLogTest, SmallRingWrapsRepeatedly) {
  ConnLog log(3);
  // Ten events go three times round a ring of three and one step further. Ids keep counting across
  // the wraps, so 8, 9 and 10 remain.
  for (int i = 0; i < 10; ++i) log.Add(Ev("connect", "App", "1.2.3.4:80"));
  EXPECT_EQ(Ids(log.Query("", 0, 0)), (std::vector<uint64_t>{8, 9, 10}));
  EXPECT_EQ(Ids(log.Query("", 8, 0)), (std::vector<uint64_t>{9, 10}));
}

TEST(ConnLogTest, AfterAndLimit) {
  ConnLog log;
  for (int i = 0; i < 50; ++i) log.Add(Ev("connect", "App", "1.2.3.4:80"));
  // The start id is exclusive, so asking after the newest id gives nothing, and an id not yet
  // reached is no error.
  EXPECT_TRUE(log.Query("", 50, 0).empty());
  EXPECT_TRUE(log.Query("", 1000, 0).empty());
  EXPECT_EQ(Ids(log.Query("", 0, 10)),
            (std::vector<uint64_t>{41, 42, 43, 44, 45, 46, 47, 48, 49, 50}));
  // Ids 46 to 50 come after 45, and the limit of 3 keeps the last three of them, not the first
  // three.
  EXPECT_EQ(Ids(log.Query("", 45, 3)), (std::vector<uint64_t>{48, 49, 50}));
  EXPECT_EQ(Ids(log.Query("", 47, 10)), (std::vector<uint64_t>{48, 49, 50}));
  EXPECT_EQ(log.Query("", 0, -1).size(), 50u);
}

TEST(ConnLogTest, EmptyLogReturnsNothing) {
  ConnLog log;
  EXPECT_TRUE(log.Query("", 0, 0).empty());
  EXPECT_TRUE(log.Query("event:connect", 0, 5).empty());
}

// The ids in the filter tables follow from the order of the Add calls in SetUp. A new event
// belongs at the end, or the expected numbers shift.
class ConnLogFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.Add(Ev("connect", "Toolbox Helper", "10.0.0.1:443", "Updates.Example.COM"));  // 1
    log_.Add(Ev("closed", "Toolbox Helper", "10.0.0.1:443"));                          // 2
    log_.Add(Ev("closed", "Safari", "17.1.1.1:80", "apple.com"));                     // 3
    log_.Add(Ev("ask", "mytool", "[2001:db8::1]:8443"));                              // 4
    log_.Add(Ev("closed", "MyTOOL", "192.168.1.5:53", "router.lan"));                 // 5
    log_.Add(Ev("blocked", "Safari", "8.8.8.8:53"));                                  // 6
  }
  ConnLog log_;
};

TEST_F(ConnLogFilterTest, Terms) {
  struct Case {
    const char* filter;
    std::vector<uint64_t> want;
  };
  // An "event:" word needs the whole kind, while "app:" accepts part of a name, so an empty "app:"
  // matches everything. In "safari 53" event 3 fails on its port and event 5 on its app, which
  // leaves event 6.
  const Case cases[] = {
      {"", {1, 2, 3, 4, 5, 6}},
      {"   ", {1, 2, 3, 4, 5, 6}},
      {"event:closed", {2, 3, 5}},
      {"EVENT:Closed", {2, 3, 5}},  // the filter is lower-cased first
      {"event:close", {}},          // kinds compare exactly
      {"event:closed app:tool", {2, 5}},
      {"  event:closed\tAPP:TOOL  ", {2, 5}},
      {"app:safari", {3, 6}},
      {"app:", {1, 2, 3, 4, 5, 6}},
      {"443", {1, 2, 4}},           // part of the remote endpoint
      {"port:443", {}},             // another prefix: searched whole
      {"example.com", {1}},         // domain, compared lower-cased
      {"updates", {1}},
      {"tool", {1, 2, 4, 5}},       // app name, any case
      {"2001:db8", {4}},            // a colon in an address is not a prefix
      {"safari 53", {6}},           // every word must match
      {"nothing-like-this", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(log_.Query(c.filter, 0, 0)), c.want) << "filter " << c.filter;
  }
}

TEST_F(ConnLogFilterTest, LimitKeepsTheMostRecentMatches) {
  // The limit counts matches and not events looked at: the last two events are 5 and 6, and only 5
  // is "closed", yet 3 is returned too.
  EXPECT_EQ(Ids(log_.Query("event:closed", 0, 2)), (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(Ids(log_.Query("event:closed", 3, 0)), (std::vector<uint64_t>{5}));
}

TEST(ConnEventJsonTest, OmitsEmptyOptionalMembers) {
  ConnEvent e = Ev("connect", "Safari", "1.2.3.4:443");
  e.id = 7;
  // The last argument is the offset from UTC in seconds, so 3600 is printed as "+01:00".
  e.time = base::Time::Date(2026, 1, 2, 3, 4, 5, 0, 3600);
  auto text = base::json::Encode(e);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The comparison is on the exact text, so the order of the members is checked too. Those left at
  // their defaults, such as pid and duration, must not appear at all.
  EXPECT_EQ(*text,
            R"({"id":7,"time":"2026-01-02T03:04:05+01:00","event":"connect","app":"Safari",)"
            R"("proto":"tcp","local":"192.168.1.20:50000","remote":"1.2.3.4:443"})");
  // Once set, the optional members appear at fixed places among the others and not at the end:
  // pid, for example, stands between app and proto.
  e.pid = 42;
  e.direction = "out";
  e.domain = "a.b";
  e.in = 1;
  e.out = 2;
  e.duration = 1.5;
  e.rule = "your answer";
  text = base::json::Encode(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":7,"time":"2026-01-02T03:04:05+01:00","event":"connect","app":"Safari",)"
            R"("pid":42,"proto":"tcp","direction":"out","local":"192.168.1.20:50000",)"
            R"("remote":"1.2.3.4:443","domain":"a.b","in":1,"out":2,"duration":1.5,)"
            R"("rule":"your answer"})");
}

}  // namespace
}  // namespace rr::core
