#include "history/history.h"
#include "history/tables.h"

#include "base/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/gate_fs.h"
#include "history/codec.h"
#include "history/history_fixture.h"

namespace rr::history {
namespace {

using namespace std::chrono_literals;
using testing::HistoryFixture;

class HistoryTest : public HistoryFixture {};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(HistoryTest, KeepIsClamped) {
  struct Case {
    int given;
    int want;
  };
  for (Case c : {Case{0, 400}, Case{-5, 400}, Case{5000, 3660}, Case{1, 1}, Case{3660, 3660},
                 Case{3661, 3660}, Case{30, 30}}) {
    auto h = Open(c.given);
    EXPECT_EQ(h->Keep(), c.want) << "keep " << c.given;
    h->SetKeep(c.given);
    EXPECT_EQ(h->Keep(), c.want) << "SetKeep " << c.given;
  }
}

TEST_F(HistoryTest, FolderIsPrivate) {
  clock_.Set(At(2026, 3, 10));
  std::filesystem::create_directories(dir_);
  ::chmod(dir_.c_str(), 0755);
  auto h = Open();
  EXPECT_EQ(ModeOf(dir_), 0700u);
  h->Add(At(2026, 3, 10, 9), "/usr/bin/curl", "curl", 1, 2);
  h->Flush();
  EXPECT_EQ(ModeOf(PathOf("2026-03-10")), 0600u);
}

TEST_F(HistoryTest, FlushWritesTheDayLayout) {
  clock_.Set(At(2026, 3, 10));
  auto h = Open();
  h->Add(At(2026, 3, 10, 1, 30), "/applications/safari.app", "Safari", 100, 10);
  h->Add(At(2026, 3, 10, 1, 45), "/applications/safari.app", "Safari", 5, 1);
  h->Add(At(2026, 3, 10, 23, 59), "name:curl", "", 7, 0);
  h->AddConn(At(2026, 3, 10, 1, 30), "/applications/safari.app", "17.253.144.10:443",
             "apple.com", "tcp", 100, 10);
  h->Flush();

  auto text = Slurp(PathOf("2026-03-10"));
  ASSERT_TRUE(text);
  std::string hours = "[{},";
  hours += R"({"/applications/safari.app":{"in":105,"out":11}},)";
  for (int i = 2; i < 23; ++i) hours += "{},";
  hours += R"({"name:curl":{"in":7,"out":0}}])";
  EXPECT_EQ(*text, R"({"date":"2026-03-10","hours":)" + hours +
                       R"(,"conns":{"/applications/safari.app|17.253.144.10|tcp":)"
                       R"({"app":"/applications/safari.app","remote":"17.253.144.10",)"
                       R"("domain":"apple.com","proto":"tcp","in":100,"out":10,)"
                       R"("first":"2026-03-10T01:30:00+01:00","last":"2026-03-10T01:30:00+01:00"}},)"
                       R"("names":{"/applications/safari.app":"Safari"}})");

  // Nothing new: a second flush leaves the file alone.
  std::filesystem::remove(PathOf("2026-03-10"));
  h->Flush();
  EXPECT_FALSE(Exists(PathOf("2026-03-10")));
}

TEST_F(HistoryTest, TodaySumsTheOpenDay) {
  clock_.Set(At(2026, 3, 10));
  auto h = Open();
  h->Add(At(2026, 3, 10, 0, 0), "a", "A", 1, 2);
  h->Add(At(2026, 3, 10, 13, 0), "a", "A", 10, 20);
  h->Add(At(2026, 3, 10, 13, 0), "b", "B", 100, 200);
  Bytes a = h->Today("a");
  EXPECT_EQ(a.in, 11u);
  EXPECT_EQ(a.out, 22u);
  EXPECT_EQ(h->Today("b").in, 100u);
  EXPECT_EQ(h->Today("missing").in, 0u);
  EXPECT_EQ(h->Today("missing").out, 0u);
}

// An app counted tick after tick lands in the minute, hour and name of each
// tick: across a new minute, a new hour, the clock set back an hour, a name
// that changes and a flush that adds the day's file in.
TEST_F(HistoryTest, AddFollowsMinutesHoursAndNames) {
  clock_.Set(At(2026, 3, 9, 23));
  auto h = Open();
  h->Add(At(2026, 3, 9, 23, 59, 59), "a", "A", 500, 0);
  // Left by an earlier run: added in by the first Flush after the rollover.
  WriteDay(Day("2026-03-10", "a", 10, 1000, 0));
  struct Tick {
    base::Time at;
    const char* name;
    uint64_t in;
  };
  const Tick ticks[] = {
      {At(2026, 3, 10, 10, 59, 58), "A", 1},   // hour 10
      {At(2026, 3, 10, 10, 59, 59), "A", 2},   // same minute
      {At(2026, 3, 10, 11, 0, 0), "A", 4},     // a new minute and hour
      {At(2026, 3, 10, 11, 0, 1), "A 2", 8},   // renamed
      {At(2026, 3, 10, 10, 30, 0), "A 2", 16}, // the clock set back an hour
      {At(2026, 3, 10, 11, 0, 2), "", 32},     // no name: the name stays
  };
  for (size_t i = 0; i < std::size(ticks); ++i) {
    h->Add(ticks[i].at, "a", ticks[i].name, ticks[i].in, 0);
    h->Add(ticks[i].at, "b", "B", 1, 0);
    if (i == 2) h->Flush();  // the day's file added in between two ticks
  }
  EXPECT_EQ(h->Today("a").in, 1000u + 63);
  EXPECT_EQ(h->Today("b").in, 6u);
  clock_.Set(At(2026, 3, 10, 11, 0, 30));
  const auto minutes = h->Series(At(2026, 3, 10, 10, 30), At(2026, 3, 10, 11, 0, 30), "a");
  ASSERT_EQ(minutes.step, "minute");
  ASSERT_EQ(minutes.points.size(), 31u);
  EXPECT_EQ(minutes.points[0].in, 16u);   // 10:30
  EXPECT_EQ(minutes.points[29].in, 3u);   // 10:59
  EXPECT_EQ(minutes.points[30].in, 44u);  // 11:00
  ASSERT_EQ(minutes.apps.size(), 1u);
  EXPECT_EQ(minutes.apps[0].name, "A 2");

  h->Flush();
  DayFile day;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), day).ok());
  EXPECT_EQ(day.hours[10]["a"].in, 1000u + 1 + 2 + 16);
  EXPECT_EQ(day.hours[11]["a"].in, 4u + 8 + 32);
  EXPECT_EQ(day.hours[10]["b"].in, 3u);
  EXPECT_EQ(day.hours[11]["b"].in, 3u);
  EXPECT_EQ(day.names["a"], "A 2");
  EXPECT_EQ(day.names["b"], "B");
}

TEST_F(HistoryTest, RolloverAtMidnight) {
  clock_.Set(At(2026, 3, 10, 23));
  auto h = Open(2);
  WriteDay(Day("2026-03-07", "x", 1, 1, 1));  // outside 2 days once the 11th opens
  WriteDay(Day("2026-03-09", "x", 1, 1, 1));  // the cutoff day survives
  h->Add(At(2026, 3, 10, 23, 59, 59), "a", "A", 5, 6);

  // Until an Add after midnight the old day stays open.
  clock_.Set(At(2026, 3, 11, 0, 0, 30));
  EXPECT_EQ(h->Today("a").in, 5u);
  EXPECT_FALSE(Exists(PathOf("2026-03-10")));

  h->Add(At(2026, 3, 11, 0, 0, 30), "b", "B", 1, 1);
  EXPECT_EQ(h->Today("a").in, 0u);
  EXPECT_EQ(h->Today("b").in, 1u);
  // The rollover touched no file: the next Flush writes the closed day and
  // prunes.
  EXPECT_FALSE(Exists(PathOf("2026-03-10")));
  EXPECT_TRUE(Exists(PathOf("2026-03-07")));
  h->Flush();
  ASSERT_TRUE(Exists(PathOf("2026-03-10")));
  DayFile prev;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), prev).ok());
  EXPECT_EQ(prev.hours[23]["a"].in, 5u);
  EXPECT_FALSE(Exists(PathOf("2026-03-07")));
  EXPECT_TRUE(Exists(PathOf("2026-03-09")));

  DayFile cur;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-11")), cur).ok());
  ASSERT_EQ(cur.hours.size(), 24u);
  for (int i = 1; i < 24; ++i) EXPECT_TRUE(cur.hours[static_cast<size_t>(i)].empty()) << i;
  EXPECT_EQ(cur.hours[0]["b"].in, 1u);
  EXPECT_EQ(cur.date, "2026-03-11");
}

// A rollover happens in memory; Flush then writes the closed day (again
// after a failed write), adds in the new day's file that an earlier run
// left, and keeps the open day's endpoint slots valid.
TEST_F(HistoryTest, FlushFinishesTheRollover) {
  base::testing::GateFS fs;
  clock_.Set(At(2026, 3, 10, 23));
  WriteDay([] {
    DayFile d = Day("2026-03-11", "x", 0, 7, 0);
    testing::Put(d, testing::Conn("b", "1.1.1.1", "tcp", 3, 0, At(2026, 3, 11, 0, 0, 1), At(2026, 3, 11, 0, 0, 2)));
    return d;
  }());
  auto h = OpenHistory(dir_, 400, clock_, fs);
  h->Add(At(2026, 3, 10, 23, 59, 59), "a", "A", 5, 6);
  h->Add(At(2026, 3, 11, 0, 0, 30), "b", "B", 1, 1);
  EntryHandle slot;
  ConnDelta d{"b", "1.1.1.1:443", "", "tcp", 10, 0, &slot};
  h->AddConns(At(2026, 3, 11, 0, 0, 30), {&d, 1});
  EXPECT_EQ(h->Today("x").in, 0u) << "the new day's file is read by Flush";

  fs.FailClose("day.json.tmp", 1);  // the closed day's write
  h->Flush();
  EXPECT_FALSE(Exists(PathOf("2026-03-10")));
  EXPECT_EQ(h->Today("x").in, 7u);
  EXPECT_EQ(h->Today("b").in, 1u);
  // The handle taken before the file was added in still counts in the day.
  h->Add(At(2026, 3, 11, 0, 0, 40), "b", "B", 5, 0);
  ConnDelta more{"", "", "", "", 5, 0, &slot};
  h->AddConns(At(2026, 3, 11, 0, 0, 40), {&more, 1});
  h->Flush();
  DayFile prev, cur;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), prev).ok());
  EXPECT_EQ(prev.hours[23]["a"].in, 5u);
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-11")), cur).ok());
  EXPECT_EQ(cur.hours[0]["x"].in, 7u);
  EXPECT_EQ(cur.hours[0]["b"].in, 6u);
  ASSERT_EQ(cur.conns.size(), 1u);
  const ConnAgg& c = cur.conns.begin()->second;
  EXPECT_EQ(c.in, 18u);
  EXPECT_EQ(c.first, At(2026, 3, 11, 0, 0, 1));
  EXPECT_EQ(c.last, At(2026, 3, 11, 0, 0, 40));
}

TEST_F(HistoryTest, ClockGoingBackContinuesTheEarlierDay) {
  clock_.Set(At(2026, 3, 10));
  auto h = Open();
  h->Add(At(2026, 3, 10, 10), "a", "A", 1, 0);
  h->Add(At(2026, 3, 11, 10), "a", "A", 2, 0);
  h->Add(At(2026, 3, 10, 11), "a", "A", 4, 0);  // back to the 10th: continued from its file
  EXPECT_EQ(h->Today("a").in, 5u);
  h->Flush();
  DayFile d;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-11")), d).ok());
  EXPECT_EQ(d.hours[10]["a"].in, 2u);
}

TEST_F(HistoryTest, PruneByFileName) {
  clock_.Set(At(2026, 3, 1));
  std::filesystem::create_directories(dir_);
  const char* files[] = {"2025-01-24.json", "2025-01-25.json", "2026-02-28.json",
                         "2025-01-24.json.tmp", "2025-01-24", "notes.txt", "1999-12-31.json"};
  for (const char* f : files) WriteText(dir_ + "/" + f, "{}");
  auto h = Open(400);
  h->Add(At(2026, 3, 1, 10), "a", "A", 1, 1);  // same day: no prune yet
  EXPECT_TRUE(Exists(dir_ + "/2025-01-24.json"));

  h->SetKeep(399);  // a changed keep prunes at once
  struct Want {
    const char* name;
    bool kept;
  };
  for (Want w : {Want{"2025-01-24.json", false}, Want{"2025-01-25.json", false},
                 Want{"2026-02-28.json", true}, Want{"2025-01-24.json.tmp", true},
                 Want{"2025-01-24", false}, Want{"notes.txt", true},
                 Want{"1999-12-31.json", false}}) {
    EXPECT_EQ(Exists(dir_ + "/" + w.name), w.kept) << w.name;
  }
}

TEST_F(HistoryTest, PruneOnRolloverKeepsTheCutoffDay) {
  clock_.Set(At(2026, 2, 28));
  WriteDay(Day("2025-01-24", "x", 0, 1, 1));
  WriteDay(Day("2025-01-25", "x", 0, 1, 1));
  auto h = Open(400);
  h->Add(At(2026, 2, 28, 12), "a", "A", 1, 1);
  h->Add(At(2026, 3, 1, 0, 0, 5), "a", "A", 1, 1);
  EXPECT_TRUE(Exists(PathOf("2025-01-24")));
  h->Flush();
  EXPECT_FALSE(Exists(PathOf("2025-01-24")));
  EXPECT_TRUE(Exists(PathOf("2025-01-25")));
}

TEST_F(HistoryTest, RestartContinuesTheDay) {
  clock_.Set(At(2026, 3, 10, 9));
  {
    auto h = Open();
    h->Add(At(2026, 3, 10, 8), "a", "App A", 100, 50);
    h->AddConn(At(2026, 3, 10, 8), "a", "1.1.1.1:443", "", "tcp", 100, 50);
    h->Flush();
  }
  clock_.Set(At(2026, 3, 10, 15));
  auto h = Open();
  EXPECT_EQ(h->Today("a").in, 100u);
  h->Add(At(2026, 3, 10, 15), "a", "", 1, 1);
  h->AddConn(At(2026, 3, 10, 15), "a", "1.1.1.1:443", "one.one", "tcp", 1, 1);
  EXPECT_EQ(h->Today("a").in, 101u);
  h->Flush();
  DayFile d;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), d).ok());
  ASSERT_EQ(d.conns.size(), 1u);
  const ConnAgg& c = d.conns.begin()->second;
  EXPECT_EQ(c.in, 101u);
  EXPECT_EQ(c.domain, "one.one");
  EXPECT_TRUE(c.first.Equal(At(2026, 3, 10, 8)));
  EXPECT_TRUE(c.last.Equal(At(2026, 3, 10, 15)));
  EXPECT_EQ(d.names["a"], "App A");
}

// A flush killed half-way leaves its temporary file behind. An engine that
// restarts on a later day never writes that day again, so a name per day
// would leave one stray file per killed day (and such names never match a
// day, so pruning never takes them away).
TEST_F(HistoryTest, KilledFlushesOnManyDaysLeaveOneTemporaryFileAtMost) {
  for (int day = 10; day < 14; ++day) {
    clock_.Set(At(2026, 3, day, 12));
    EXPECT_EXIT(
        {
          auto h = Open();
          h->Add(At(2026, 3, day, 12), "a", "A", 5, 6);
          base::SetWriteFaultHookForTesting([](const std::string&) { raise(SIGKILL); });
          h->Flush();
        },
        ::testing::KilledBySignal(SIGKILL), "");
  }
  std::vector<std::string> strays;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    bool day = name.size() == 15 && name.substr(10) == ".json" && dayfile::ParseDate(name.substr(0, 10));
    if (!day) strays.push_back(name);
  }
  EXPECT_LE(strays.size(), 1u) << ::testing::PrintToString(strays);
  // The next flush goes through.
  auto h = Open();
  h->Add(At(2026, 3, 13, 12), "a", "A", 5, 6);
  h->Flush();
  DayFile last;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-13")), last).ok());
  EXPECT_EQ(last.hours[12]["a"].in, 5u);
}

TEST(RemoteHostTest, CutsPortAndBrackets) {
  struct Case {
    const char* endpoint;
    const char* host;
  };
  for (Case c : {Case{"[2001:db8::1]:443", "2001:db8::1"}, Case{"10.0.0.5:53", "10.0.0.5"},
                 Case{"example", "example"}, Case{":53", ":53"}, Case{"[::1]:0", "::1"},
                 Case{"", ""}}) {
    EXPECT_EQ(remoteHost(c.endpoint), c.host) << c.endpoint;
  }
}

TEST_F(HistoryTest, EndpointTableKeysAndCap) {
  clock_.Set(At(2026, 3, 10));
  auto h = Open();
  const base::Time t = At(2026, 3, 10, 10);
  for (size_t i = 0; i <= History::kMaxDayConns; ++i) {
    h->AddConn(t, "a", fmt::format("10.{}.{}.{}:53", i >> 16, (i >> 8) & 255, i & 255), "",
               "udp", 1, 0);
  }
  // 50001 keys: a new endpoint is not recorded, its bytes count hourly.
  h->Add(t, "a", "A", 7, 0);
  h->AddConn(t, "a", "[2001:db8::1]:443", "", "tcp", 7, 0);
  h->AddConn(t, "a", "10.0.0.5:53", "dns.lan", "udp", 5, 0);  // present: keeps counting
  EXPECT_EQ(h->Today("a").in, 7u);
  h->Flush();
  DayFile d;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), d).ok());
  EXPECT_EQ(d.conns.size(), History::kMaxDayConns + 1);
  EXPECT_EQ(d.conns.count("a|2001:db8::1|tcp"), 0u);
  ASSERT_EQ(d.conns.count("a|10.0.0.5|udp"), 1u);
  EXPECT_EQ(d.conns["a|10.0.0.5|udp"].in, 6u);
  EXPECT_EQ(d.conns["a|10.0.0.5|udp"].domain, "dns.lan");
  EXPECT_EQ(d.conns["a|10.0.0.5|udp"].remote, "10.0.0.5");
}

// Handles let later ticks count an endpoint without its texts, also in
// the day after the one they were taken in, as long as that day's entries
// are at hand; a handle of an older day is never trusted, and an entry that
// has neither a handle the store knows nor texts is dropped rather than
// filed under an empty key.
TEST_F(HistoryTest, HandlesCountWithoutTexts) {
  clock_.Set(At(2026, 3, 10));
  auto h = Open();
  const base::Time t = At(2026, 3, 10, 10);
  EntryHandle handle;
  const uint64_t day = h->OpenDay(t);
  EXPECT_NE(day, 0u);
  EXPECT_EQ(h->OpenDay(t.Add(1h)), day);
  // As in the engine's tick, the app's bytes go in with Add.
  h->Add(t, "a", "A", 15, 1);
  std::vector<ConnDelta> first{{"a", "1.1.1.1:443", "one.one", "tcp", 10, 1, &handle}};
  h->AddConns(t, first);
  EXPECT_EQ(handle.gen, day);
  ConnDelta bare;
  bare.in = 5;
  bare.handle = &handle;
  h->AddConns(t.Add(1s), std::vector<ConnDelta>{bare});

  // The next day: the handle leads to the new day's entry, made from the
  // old one with the day's own counts (the domain is not carried over).
  const base::Time next = At(2026, 3, 11, 9);
  const uint64_t day11 = h->OpenDay(next);
  EXPECT_NE(day11, day);
  h->Add(next, "a", "A", 8, 0);
  h->AddConns(next, std::vector<ConnDelta>{bare});
  h->AddConns(next.Add(1s), std::vector<ConnDelta>{{"", "", "", "", 3, 0, &handle}});
  EXPECT_EQ(handle.gen, day11);
  h->Flush();
  DayFile d10, d11;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), d10).ok());
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-11")), d11).ok());
  ASSERT_EQ(d10.conns.size(), 1u);
  EXPECT_EQ(d10.conns["a|1.1.1.1|tcp"].in, 15u);
  EXPECT_EQ(d10.conns["a|1.1.1.1|tcp"].domain, "one.one");
  ASSERT_EQ(d11.conns.size(), 1u);
  const ConnAgg& c = d11.conns["a|1.1.1.1|tcp"];
  EXPECT_EQ(c.in, 8u);
  EXPECT_EQ(c.domain, "");
  EXPECT_EQ(c.remote, "1.1.1.1");
  EXPECT_TRUE(c.first.Equal(next)) << c.first.ToRFC3339();
  EXPECT_TRUE(c.last.Equal(next.Add(1s))) << c.last.ToRFC3339();

  // Two days on, a handle of the 10th is stale: the bare entry is dropped,
  // and one with texts opens a new endpoint.
  EntryHandle old{handle.index, static_cast<uint32_t>(day)};
  const base::Time later = At(2026, 3, 12, 9);
  const uint64_t day12 = h->OpenDay(later);
  h->Add(later, "a", "A", 2, 0);
  h->AddConns(later, std::vector<ConnDelta>{{"", "", "", "", 1, 0, &old}});
  EXPECT_EQ(old.gen, day);
  h->AddConns(later, std::vector<ConnDelta>{{"a", "1.1.1.1:443", "", "tcp", 2, 0, &old}});
  EXPECT_EQ(old.gen, day12);
  h->Flush();
  DayFile d12;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-12")), d12).ok());
  ASSERT_EQ(d12.conns.size(), 1u);
  EXPECT_EQ(d12.conns["a|1.1.1.1|tcp"].in, 2u);
}

// The entries of the day after midnight are made from the flows' handles a
// share at a time; whatever is read meanwhile (a query, the day's file) is
// what entries made at once from the texts give. Two stores take the same
// ticks: one as the engine sends them (texts only when the handle is not of
// the open day), the other with texts and no handles.
TEST_F(HistoryTest, EntriesMadeOverTicksAfterMidnightGiveTheSameAnswers) {
  constexpr int kFlows = 30000;  // endpoints for more than three ticks to settle
  clock_.Set(At(2026, 3, 10, 23, 59, 50));
  auto h = OpenHistory(dir_ + "-handles", 400, clock_);
  auto ref = OpenHistory(dir_ + "-texts", 400, clock_);
  struct FlowState {
    std::string app, remote, domain;
    EntryHandle handle;
    bool domainChanged = true;
  };
  std::vector<FlowState> flows(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    // Pairs of flows share an endpoint (same app and host, other port).
    flows[i].app = "app" + std::to_string(i % 37);
    flows[i].remote = "10.0." + std::to_string(i / 2 / 250) + "." + std::to_string(i / 2 % 250) + ":" +
                      std::to_string(1000 + i % 2);
    flows[i].domain = i % 3 == 0 ? "" : "d" + std::to_string(i % 5) + ".example";
  }
  std::vector<ConnDelta> withHandles, withTexts;
  auto tick = [&](base::Time now, int step) {
    const uint64_t day = h->OpenDay(now);
    (void)ref->OpenDay(now);
    withHandles.clear();
    withTexts.clear();
    for (int i = 0; i < kFlows; ++i) {
      FlowState& f = flows[i];
      // A third of the flows is idle on a given tick; one in eleven gets
      // another domain now and then.
      if ((i + step) % 3 == 0) continue;
      if (i % 11 == step % 11) {
        f.domain = "n" + std::to_string(step) + ".example";
        f.domainChanged = true;
      }
      const uint64_t in = 1 + (i + step) % 7;
      const uint64_t out = (i * step) % 5;
      ConnDelta d;
      d.in = in;
      d.out = out;
      d.handle = &f.handle;
      if (f.handle.gen != day || f.domainChanged) {
        d.key = f.app;
        d.remote = f.remote;
        d.proto = "tcp";
        d.domain = f.domain;
        f.domainChanged = false;
      }
      withHandles.push_back(d);
      withTexts.push_back(ConnDelta{f.app, f.remote, f.domain, "tcp", in, out, nullptr});
    }
    // A flow that starts after midnight on a carried endpoint.
    if (step == 12) {
      withHandles.push_back(ConnDelta{flows[4].app, "10.0.0.2:2000", "late.example", "tcp", 9, 9, nullptr});
      withTexts.push_back(withHandles.back());
    }
    // As in the engine's tick, the apps' bytes go in with Add.
    h->Add(now, "app0", "A", 1, 0);
    ref->Add(now, "app0", "A", 1, 0);
    h->AddConns(now, withHandles);
    ref->AddConns(now, withTexts);
  };
  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    const base::Time now = clock_.Now();
    const base::Time from = At(2026, 3, 10), to = now.Add(1s);
    std::vector<ConnAgg> got = h->Connections(from, to, "", 0), want = ref->Connections(from, to, "", 0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(*base::json::Encode(got[i]), *base::json::Encode(want[i])) << i;
    }
  };
  for (int step = 0; step < 10; ++step) {
    tick(clock_.Now(), step);
    clock_.Advance(1s);
  }
  // Midnight, then the ticks that settle the carried entries; the day's
  // files compared once a Flush wrote them.
  for (int step = 10; step < 16; ++step) {
    tick(clock_.Now(), step);
    if (step == 12) same("while entries are carried");
    clock_.Advance(1s);
  }
  h->Flush();
  ref->Flush();
  same("after the ticks");
  for (const char* date : {"2026-03-10", "2026-03-11"}) {
    auto a = dayfile::Read(dir_ + "-handles/" + date + ".json");
    auto b = dayfile::Read(dir_ + "-texts/" + date + ".json");
    ASSERT_TRUE(a && b) << date;
    EXPECT_EQ(*a, *b) << date;
  }
}

TEST_F(HistoryTest, Clamp) {
  const base::Time now = At(2026, 3, 10, 12);
  clock_.Set(now);
  auto h = Open(400);
  auto [from, to] = h->Clamp(now.AddLocalDays(-3650), now.Add(7 * 24h));
  EXPECT_TRUE(from.Equal(now.AddLocalDays(-401))) << from.ToRFC3339();
  EXPECT_TRUE(to.Equal(now.Add(24h))) << to.ToRFC3339();

  // A range inside the bounds is left alone.
  auto [f2, t2] = h->Clamp(now.Add(-1h), now);
  EXPECT_TRUE(f2.Equal(now.Add(-1h)));
  EXPECT_TRUE(t2.Equal(now));

  // A range wholly before the floor collapses onto it.
  auto [f3, t3] = h->Clamp(now.AddLocalDays(-900), now.AddLocalDays(-800));
  EXPECT_TRUE(f3.Equal(now.AddLocalDays(-401)));
  EXPECT_TRUE(t3.Equal(f3));
}

// Damaged or hostile day files never crash the store and keep what they can.
TEST_F(HistoryTest, DamagedTodayFile) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t want_a;  // Today("a").in after opening
  };
  std::string deep(100000, '[');
  const Case cases[] = {
      {"empty", "", 0},
      {"garbage", "not json at all", 0},
      {"truncated", R"({"date":"2026-03-10","hours":[{"a":{"in":5,"out":1}})", 0},
      {"array", "[1,2,3]", 0},
      {"null", "null", 0},
      {"wrong hours type", R"({"hours":"x","names":{"a":"A"}})", 0},
      {"one hour of a wrong type",
       R"({"hours":[{"a":{"in":5,"out":1}},7,{"a":{"in":"x","out":2}},{"a":{"in":3}}]})", 8},
      {"negative and fractional counts", R"({"hours":[{"a":{"in":-1}},{"a":{"in":1.5}},{"a":{"in":2}}]})",
       2},
      {"too many hours", "{\"hours\":[" + [] {
         std::string s;
         for (int i = 0; i < 30; ++i) s += R"({"a":{"in":1,"out":0}},)";
         return s + "{}]}";
       }(), 24},
      {"deep nesting", "{\"hours\":" + deep, 0},
      {"deep nesting closed", "{\"hours\":[{\"a\":{\"in\":1}}],\"conns\":" + std::string(5000, '[') +
                                  std::string(5000, ']') + "}", 0},
      {"invalid utf-8", "{\"hours\":[{\"a\":{\"in\":9}}],\"names\":{\"a\":\"caf\xe9\"}}", 9},
      {"case-insensitive members", R"({"HOURS":[{"a":{"IN":4,"Out":1}}]})", 4},
      {"conns of a wrong shape", R"({"hours":[{"a":{"in":1}}],"conns":{"k":5,"j":{"first":7}}})", 1},
  };
  for (const Case& c : cases) {
    clock_.Set(At(2026, 3, 10));
    WriteText(PathOf("2026-03-10"), c.text);
    auto h = Open();
    EXPECT_EQ(h->Today("a").in, c.want_a) << c.name;
    // The day stays usable and is rewritten whole with the next change.
    h->Add(At(2026, 3, 10, 12), "b", "B", 1, 1);
    h->Flush();
    DayFile d;
    auto text = dayfile::Read(PathOf("2026-03-10"));
    ASSERT_TRUE(text) << c.name;
    EXPECT_TRUE(dayfile::DecodeDay(*text, d).ok()) << c.name;
    EXPECT_EQ(d.date, "2026-03-10") << c.name;
    EXPECT_EQ(d.hours[12]["b"].in, 1u) << c.name;
  }
}

// The three readers of day files on damaged and hostile input: no crash,
// and what can be decoded is kept. The whole-day reader validates the whole
// file first; the hours reader skips the endpoint table unchecked.
TEST(DayFileCodecTest, HostileInput) {
  struct Case {
    const char* name;
    std::string text;
    uint64_t day_in;    // bytes of "a" over all hours, whole-day reader
    uint64_t hours_in;  // the same, hours reader
    size_t conns;       // endpoints decoded
  };
  const std::string deep_open(100000, '[');
  const std::string deep_closed = std::string(5000, '[') + std::string(5000, ']');
  const Case cases[] = {
      {"empty", "", 0, 0, 0},
      {"garbage", "not json", 0, 0, 0},
      {"truncated", R"({"hours":[{"a":{"in":5,"out":1}})", 0, 5, 0},
      {"top-level array", "[1,2]", 0, 0, 0},
      {"wrong member types", R"({"hours":{"a":1},"names":[1],"conns":[]})", 0, 0, 0},
      {"hour of a wrong type", R"({"hours":[{"a":{"in":5}},7,"x",{"a":{"in":"x","out":2}},{"a":{"in":3}}]})",
       8, 8, 0},
      {"bad counts", R"({"hours":[{"a":{"in":-1}},{"a":{"in":1.5}},{"a":{"in":1e3}},{"a":{"in":2}}]})", 2, 2,
       0},
      {"huge count", R"({"hours":[{"a":{"in":18446744073709551616}},{"a":{"in":18446744073709551615}}]})", 0,
       18446744073709551615u, 0},
      {"deep open nesting", "{\"hours\":" + deep_open, 0, 0, 0},
      {"deep closed nesting in conns",
       "{\"hours\":[{\"a\":{\"in\":1}}],\"conns\":" + deep_closed + "}", 0, 1, 0},
      {"invalid utf-8", "{\"hours\":[{\"a\":{\"in\":9}}],\"names\":{\"a\":\"caf\xe9\"}}", 9, 9, 0},
      {"escaped member names", R"({"h\u006furs":[{"a":{"\u0069n":4}}]})", 4, 4, 0},
      {"conns", R"({"conns":{"k":5,"j":{"first":7,"in":"x"},"m":{"app":"a","first":"2026-03-10T01:00:00Z","last":"bad"},"n":null}})",
       0, 0, 2},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    text.reserve(text.size() + 64);
    DayFile day;
    (void)dayfile::DecodeDay(text, day);
    uint64_t day_in = 0;
    for (auto& h : day.hours) day_in += h["a"].in;
    EXPECT_EQ(day_in, c.day_in) << c.name;
    EXPECT_EQ(day.hours.size(), 24u) << c.name;

    std::vector<std::unordered_map<std::string, Bytes>> hours;
    std::map<std::string, std::string> names;
    (void)dayfile::DecodeHours(text, hours, names);
    uint64_t hours_in = 0;
    for (auto& h : hours) hours_in += h["a"].in;
    EXPECT_EQ(hours_in, c.hours_in) << c.name;
    EXPECT_EQ(hours.size(), 24u) << c.name;

    std::vector<ConnAgg> conns;
    (void)dayfile::DecodeConns(text, conns);
    EXPECT_EQ(conns.size(), c.conns) << c.name;
  }
}

TEST(DayFileCodecTest, ReportsTheFirstProblem) {
  std::string text = R"({"hours":[{"a":{"in":"x"}}],"names":{"a":"A"}})";
  std::vector<std::unordered_map<std::string, Bytes>> hours;
  std::map<std::string, std::string> names;
  base::Error err = dayfile::DecodeHours(text, hours, names);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("in"), std::string::npos) << err.message();
  EXPECT_EQ(names["a"], "A");  // decoding went on past the problem
  DayFile day;
  EXPECT_FALSE(dayfile::DecodeDay(text, day).ok());
  EXPECT_EQ(day.names["a"], "A");
  EXPECT_TRUE(dayfile::DecodeDay(R"({"hours":[],"names":{}})", day).ok());
}

TEST(DayFileCodecTest, Times) {
  struct Case {
    const char* text;
    bool ok;
    int64_t sec;
    int32_t nsec;
    int32_t offset;
  };
  const Case cases[] = {
      {"2026-03-10T01:30:00+01:00", true, 1773102600, 0, 3600},
      {"2026-03-10T00:30:00Z", true, 1773102600, 0, 0},
      {"2026-03-10T00:30:00.5z", true, 1773102600, 500000000, 0},
      {"2026-03-09T19:30:00.123456789-05:00", true, 1773102600, 123456789, -18000},
      {"0001-01-01T00:00:00Z", true, base::Time::kZeroUnix, 0, 0},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0, 0},
      {"2026-02-29T00:00:00Z", false, 0, 0, 0},
      {"2026-03-10 00:30:00Z", false, 0, 0, 0},
      {"2026-03-10T00:30:00", false, 0, 0, 0},
      {"2026-03-10T24:00:00Z", false, 0, 0, 0},
      {"2026-03-10T00:30:00.Z", false, 0, 0, 0},
      {"2026-03-10T00:30:00+0100", false, 0, 0, 0},
      {"2026-03-10T00:30:00Zjunk", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto t = dayfile::ParseTime(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t->sec, c.sec) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
}

TEST(DayFileCodecTest, SanitizeUtf8) {
  EXPECT_EQ(dayfile::SanitizeUtf8("plain"), "plain");
  EXPECT_EQ(dayfile::SanitizeUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(dayfile::SanitizeUtf8("caf\xe9!"), "caf\xef\xbf\xbd!");
  EXPECT_EQ(dayfile::SanitizeUtf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(dayfile::SanitizeUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_EQ(dayfile::SanitizeUtf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST_F(HistoryTest, FileNameDecidesTheDay) {
  clock_.Set(At(2026, 3, 10));
  WriteText(PathOf("2026-03-10"), R"({"date":"1999-01-01","hours":[{"a":{"in":3,"out":0}}]})");
  auto h = Open();
  EXPECT_EQ(h->Today("a").in, 3u);
  h->Add(At(2026, 3, 10, 5), "a", "", 1, 0);
  h->Flush();
  EXPECT_FALSE(Exists(PathOf("1999-01-01")));
  DayFile d;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), d).ok());
  EXPECT_EQ(d.date, "2026-03-10");
}

TEST_F(HistoryTest, OversizedFileIsNotRead) {
  clock_.Set(At(2026, 3, 10));
  WriteText(PathOf("2026-03-10"), R"({"hours":[{"a":{"in":3,"out":0}}]})");
  ASSERT_EQ(::truncate(PathOf("2026-03-10").c_str(), dayfile::kMaxBytes + 1), 0);
  EXPECT_FALSE(dayfile::Read(PathOf("2026-03-10")));
  auto h = Open();
  EXPECT_EQ(h->Today("a").in, 0u);
}

TEST_F(HistoryTest, NonRegularDayFilesAreNotRead) {
  clock_.Set(At(2026, 3, 10));
  std::filesystem::create_directories(dir_);
  ASSERT_EQ(::mkfifo(PathOf("2026-03-10").c_str(), 0600), 0);  // would block a plain open
  std::filesystem::create_directories(PathOf("2026-03-09"));
  auto h = Open();
  EXPECT_EQ(h->Today("a").in, 0u);
  EXPECT_FALSE(dayfile::Read(PathOf("2026-03-09")));
  auto r = h->Series(At(2026, 3, 1, 0), At(2026, 3, 10, 12), "");
  EXPECT_EQ(r.step, "day");  // reads the folder day as a whole day
  EXPECT_TRUE(r.apps.empty());
  h->Add(At(2026, 3, 10, 9), "a", "", 1, 0);
  h->Flush();
  EXPECT_TRUE(dayfile::Read(PathOf("2026-03-10")));
}

TEST_F(HistoryTest, FailedWriteKeepsTheDayDirtyUntilAWriteSucceeds) {
  clock_.Set(At(2026, 3, 10));
  auto h = Open();
  // A folder where the temporary file should go (one name for every day)
  // makes the write fail, whoever runs the test.
  const std::string tmp = dir_ + "/day.json.tmp";
  std::filesystem::create_directories(tmp);
  h->Add(At(2026, 3, 10, 5), "a", "", 1, 0);
  h->Flush();
  EXPECT_FALSE(Exists(PathOf("2026-03-10")));
  EXPECT_EQ(h->Today("a").in, 1u);

  h->Flush();  // still failing: the day stays unwritten and in memory
  EXPECT_FALSE(Exists(PathOf("2026-03-10")));

  // Once the disk takes writes again, the next flush writes the day, even
  // though nothing changed since the failed write.
  std::filesystem::remove(tmp);
  h->Flush();
  DayFile d;
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), d).ok());
  EXPECT_EQ(d.hours[5]["a"].in, 1u);
  h->Add(At(2026, 3, 10, 6), "a", "", 1, 0);
  h->Flush();
  ASSERT_TRUE(dayfile::DecodeDay(*dayfile::Read(PathOf("2026-03-10")), d).ok());
  EXPECT_EQ(d.hours[5]["a"].in, 1u);
  EXPECT_EQ(d.hours[6]["a"].in, 1u);
}

// A writer killed at any moment leaves a complete day file behind: readers
// see the previous version or the new one, never a partial one.
TEST_F(HistoryTest, KilledWriterLeavesACompleteFile) {
  clock_.Set(At(2026, 3, 10));
  { auto h = Open(); }  // creates the folder
  const std::string path = PathOf("2026-03-10");
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto h = Open();
      for (uint64_t i = 0;; ++i) {
        h->Add(At(2026, 3, 10, static_cast<int>(i % 24)), fmt::format("app{}", i % 500), "", 1, 1);
        h->AddConn(At(2026, 3, 10, 1), "a", fmt::format("10.0.{}.{}:1", (i >> 8) & 255, i & 255),
                   "", "tcp", 1, 1);
        if (i % 50 == 0) h->Flush();
      }
    }
    // Read while the child writes, then kill it mid-stream.
    int complete = 0;
    for (int k = 0; k < 40; ++k) {
      std::this_thread::sleep_for(5ms);
      if (auto text = dayfile::Read(path)) {
        DayFile d;
        EXPECT_TRUE(dayfile::DecodeDay(*text, d).ok()) << "round " << round << " read " << k;
        ++complete;
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto text = dayfile::Read(path);
    ASSERT_TRUE(text) << "round " << round;
    DayFile d;
    EXPECT_TRUE(dayfile::DecodeDay(*text, d).ok()) << "round " << round;
    EXPECT_EQ(d.date, "2026-03-10");
    EXPECT_GT(complete, 0);
  }
}

}  // namespace
}  // namespace rr::history
