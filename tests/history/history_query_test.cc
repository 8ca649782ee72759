/*
 * Checks what a usage history store answers for byte series and endpoint lists over a time range.
 * Closed days come from JSON files that the tests write, and the current day comes from Add and
 * AddConn calls held in memory; a query joins both into one result. Tests that open a store set
 * the fake clock first, because the line between closed days and today hangs on it. The number of
 * cached summaries serves as a probe of which closed days were summed whole and kept. The table
 * that merges and trims endpoints and the parallel loop helper are driven directly, without files.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "history/tables.h"
#include "history/codec.h"
#include "history/conn_table.h"
#include "history/history_fixture.h"

namespace rr::history {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::HistoryFixture;
using testing::Put;

// Adds helpers for reading results to the scratch folder, clock and time zone of the fixture.
// Times in points are milliseconds since the epoch, so expected local instants go through Ms
// before they are compared.
class HistoryQueryTest : public HistoryFixture {
 protected:
  // Plain addition that can wrap, so it suits the small byte counts used here; the saturation test
  // looks at the largest point instead.
  static uint64_t SumIn(const SeriesResult& r) {
    uint64_t s = 0;
    for (const Point& p : r.points) s += p.in;
    return s;
  }
  // The result points into `r.apps`, so it is valid only while `r` lives and its list is left
  // unchanged. Null means the key has no entry.
  static const AppTotal* Find(const SeriesResult& r, const std::string& key) {
    for (const AppTotal& a : r.apps) {
      if (a.key == key) return &a;
    }
    return nullptr;
  }
  static int64_t Ms(base::Time t) { return t.Unix() * 1000 + t.Nanosecond() / 1000000; }
};

// Two things pick the step: the length of the range and how long ago it starts. Up to 1 hour gives
// minutes, up to 6 hours five minutes, up to 96 hours hours, up to 420 days days, and beyond that
// weeks. The two finest steps also need a recent start.
TEST_F(HistoryQueryTest, StepFollowsTheRange) {
  const base::Time now = At(2026, 3, 10, 12);
  struct Case {
    base::Time from, to;
    const char* want;
  };
  const Case cases[] = {
      {now.Add(-45min), now, "minute"},
      {now.Add(-1h), now, "minute"},
      {now.Add(-61min), now, "5min"},
      {now.Add(-6h), now, "5min"},
      {now.Add(-30h), now.Add(-24h), "hour"},  // six hours, but started 30 hours ago
      {now.Add(-24h), now.Add(-23h), "minute"},
      {now.Add(-25h), now.Add(-24h), "hour"},
      {now.Add(-96h), now, "hour"},
      {now.Add(-97h), now, "day"},
      {now.Add(-420 * 24h), now, "day"},
      {now.Add(-421 * 24h), now, "week"},
      {now.Add(-730 * 24h), now, "week"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(historyStep(c.from, c.to, now), c.want)
        << c.from.ToRFC3339() << " .. " << c.to.ToRFC3339();
  }
}

TEST_F(HistoryQueryTest, MinuteSeriesFromMemory) {
  // The 30 seconds put both ends of the range inside a minute, so the test shows that buckets
  // start on whole minutes and that the one holding the end is included.
  const base::Time now = At(2026, 3, 10, 12, 0, 30);
  clock_.Set(now);
  auto h = Open();
  h->Add(now.Add(-10min), "a", "App A", 10, 1);
  h->Add(now.Add(-10min), "a", "App A", 5, 1);
  h->Add(now.Add(-10min), "b", "", 7, 0);
  h->Add(now, "a", "App A", 3, 0);
  // Outside the 45 minute range but inside the six hour one, so these 100 bytes tell the two
  // queries apart.
  h->Add(now.Add(-2h), "a", "App A", 100, 0);

  auto r = h->Series(now.Add(-45min), now, "");
  EXPECT_EQ(r.step, "minute");
  // From 11:15:30 to 12:00:30 the buckets run from 11:15 to 12:00, both included, which makes 46
  // and not 45.
  ASSERT_EQ(r.points.size(), 46u);
  // Integer division drops the seconds before the change to milliseconds: 11:15:30 becomes
  // 11:15:00.
  const int64_t first = now.Add(-45min).Unix() / 60 * 60000;
  for (size_t i = 0; i < r.points.size(); ++i) {
    EXPECT_EQ(r.points[i].t, first + static_cast<int64_t>(i) * 60000) << i;
  }
  // The adds at 11:50:30 fall into minute 11:50, which is 35 after 11:15. App a gives 10 + 5 and
  // app b gives 7, so 22.
  EXPECT_EQ(r.points[35].in, 22u);  // ten minutes before the end
  EXPECT_EQ(r.points[45].in, 3u);
  EXPECT_EQ(SumIn(r), 25u);
  ASSERT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.apps[0].key, "a");
  EXPECT_EQ(r.apps[0].name, "App A");
  EXPECT_EQ(r.apps[0].in, 18u);
  EXPECT_EQ(r.apps[0].out, 2u);
  // App b was added with an empty name, so its key stands in for it.
  EXPECT_EQ(r.apps[1].name, "b");

  auto five = h->Series(now.Add(-6h), now, "a");
  EXPECT_EQ(five.step, "5min");
  // 06:00 to 12:00 in steps of five minutes is 72 steps plus the bucket that holds the end.
  ASSERT_EQ(five.points.size(), 73u);
  EXPECT_EQ(five.points[1].t - five.points[0].t, 300000);
  // The filter leaves out the 7 bytes of app b: 10 + 5 + 3 + 100 = 118.
  EXPECT_EQ(SumIn(five), 118u);
  ASSERT_EQ(five.apps.size(), 1u);
  EXPECT_EQ(five.apps[0].key, "a");
}

TEST_F(HistoryQueryTest, UnknownAppGivesZeroPointsAndNoApps) {
  const base::Time now = At(2026, 3, 10, 12);
  clock_.Set(now);
  WriteDay(Day("2026-03-05", "a", 3, 100, 100));
  auto h = Open();
  h->Add(now.Add(-5min), "a", "A", 1, 1);
  // The three starts give minute, hour and day steps, so the memory path and the file path both
  // meet a key they do not hold. The points must still be there, filled with zeros, so that a
  // chart keeps its time axis.
  for (base::Time from : {now.Add(-30min), now.Add(-72h), now.AddLocalDays(-30)}) {
    auto r = h->Series(from, now, "name:never");
    EXPECT_FALSE(r.points.empty()) << r.step;
    for (const Point& p : r.points) {
      EXPECT_EQ(p.in, 0u) << r.step;
      EXPECT_EQ(p.out, 0u) << r.step;
    }
    EXPECT_TRUE(r.apps.empty()) << r.step;
  }
}

// The range starts on 8 February at 12:00, so that day counts only in part, 20 February counts
// whole, and 10 March is the open day. The three kinds must add up in one series.
TEST_F(HistoryQueryTest, DaySeriesMixesSummariesPartialDaysAndToday) {
  const base::Time now = At(2026, 3, 10, 12);
  clock_.Set(now);
  DayFile first = Day("2026-02-08", "a", 5, 1000, 0);  // before the range's first hour
  // Hour 13 lies after the start at noon and counts, while the 1000 bytes of hour 5 do not. That
  // leaves 1 byte for the first day.
  first.hours[13]["a"] = Bytes{1, 0};
  WriteDay(first);
  DayFile mid = Day("2026-02-20", "a", 3, 100, 10);
  mid.hours[4]["b"] = Bytes{50, 0};
  mid.names["b"] = "Bee";
  WriteDay(mid);
  auto h = Open();
  h->Add(At(2026, 3, 10, 9), "a", "A", 7, 0);

  auto r = h->Series(now.AddLocalDays(-30), now, "");
  EXPECT_EQ(r.step, "day");
  // 21 days from 8 to 28 February plus 10 in March. 20 February is therefore index 12 and today is
  // index 30.
  ASSERT_EQ(r.points.size(), 31u);
  for (size_t i = 0; i < r.points.size(); ++i) {
    EXPECT_EQ(r.points[i].t, Ms(At(2026, 2, 8, 0).AddLocalDays(static_cast<int>(i)))) << i;
  }
  EXPECT_EQ(r.points[0].in, 1u);
  EXPECT_EQ(r.points[12].in, 150u);
  EXPECT_EQ(r.points[30].in, 7u);
  EXPECT_EQ(SumIn(r), 158u);
  ASSERT_EQ(r.apps.size(), 2u);
  EXPECT_EQ(r.apps[0].key, "a");
  // 1 from the cut first day, 100 from 20 February and 7 from today. The other 50 bytes belong to
  // app b.
  EXPECT_EQ(r.apps[0].in, 108u);
  EXPECT_EQ(r.apps[1].name, "Bee");
  EXPECT_EQ(h->CachedDays(), 1u);  // only the closed day read whole

  // Today comes from memory, never from a summary.
  h->Add(At(2026, 3, 10, 10), "a", "A", 5, 0);
  r = h->Series(now.AddLocalDays(-30), now, "a");
  EXPECT_EQ(r.points[30].in, 12u);
  EXPECT_EQ(h->CachedDays(), 1u);
}

// The clock passes midnight with no add to close 10 March. The query has to treat that day as past
// all the same, and must not lose the bytes still in memory.
TEST_F(HistoryQueryTest, OpenDayBeforeTheFirstAddAfterMidnight) {
  clock_.Set(At(2026, 3, 10, 22));
  auto h = Open();
  h->Add(At(2026, 3, 10, 22), "a", "A", 4, 0);
  clock_.Set(At(2026, 3, 11, 1));
  auto r = h->Series(At(2026, 3, 1, 0), At(2026, 3, 11, 1), "");
  EXPECT_EQ(r.step, "day");
  ASSERT_EQ(r.points.size(), 11u);
  EXPECT_EQ(r.points[9].in, 4u);
  // The store flushed the open day before reading.
  EXPECT_TRUE(Exists(PathOf("2026-03-10")));
  h->Add(At(2026, 3, 11, 1), "a", "A", 1, 0);
  r = h->Series(At(2026, 3, 1, 0), At(2026, 3, 11, 2), "");
  // Still 4 after the first add of the new day: the bytes now on file must not be counted a second
  // time from memory.
  EXPECT_EQ(r.points[9].in, 4u);
  EXPECT_EQ(r.points[10].in, 1u);
  EXPECT_EQ(h->CachedDays(), 1u);
}

// The four days hold 1, 2, 4 and 8 bytes, so a sum in the wrong bucket shows which day went
// astray.
TEST_F(HistoryQueryTest, WeekBucketsStartOnMondays) {
  const base::Time now = At(2026, 3, 10, 12);  // a Tuesday
  clock_.Set(now);
  WriteDay(Day("2024-03-10", "a", 12, 1, 0));   // the range's first day (a Sunday)
  WriteDay(Day("2024-03-11", "a", 12, 2, 0));   // the first Monday
  WriteDay(Day("2025-06-15", "a", 12, 4, 0));   // a Sunday: ends the week of 06-09
  WriteDay(Day("2025-06-16", "a", 12, 8, 0));
  // The range reaches back 730 days, further than the 400 days the fixture keeps by default.
  auto h = Open(1000);
  auto r = h->Series(now.AddLocalDays(-730), now, "");
  EXPECT_EQ(r.step, "week");
  ASSERT_GE(r.points.size(), 100u);
  // The first bucket starts at midnight of the range's own first day, a Sunday, and not on the
  // Monday before. It holds that single day, which is why the loop over Mondays begins at index 1.
  EXPECT_EQ(r.points[0].t, Ms(At(2024, 3, 10, 0)));
  EXPECT_EQ(r.points[0].in, 1u);
  for (size_t i = 1; i < r.points.size(); ++i) {
    base::Time t = base::Time::FromUnix(r.points[i].t / 1000);
    EXPECT_EQ(t.Calendar().weekday, 1) << i;
    EXPECT_EQ(t.Calendar().hour, 0) << i;
  }
  EXPECT_EQ(r.points[1].t, Ms(At(2024, 3, 11, 0)));
  EXPECT_EQ(r.points[1].in, 2u);
  bool found_june = false;
  for (size_t i = 1; i < r.points.size(); ++i) {
    if (r.points[i].t == Ms(At(2025, 6, 9, 0))) {
      EXPECT_EQ(r.points[i].in, 4u);
      // Monday 16 June opens the next bucket, so its 8 bytes must not join the 4 of the Sunday
      // before.
      EXPECT_EQ(r.points[i + 1].in, 8u);
      found_june = true;
    }
  }
  EXPECT_TRUE(found_june);
  EXPECT_EQ(SumIn(r), 15u);
}

// Hours are stored by local wall clock, so a day with a clock change has slots that do not match
// elapsed hours one to one. In spring 02:00 does not exist; in autumn it happens twice.
TEST_F(HistoryQueryTest, HourSeriesOverClockChanges) {
  clock_.Set(At(2026, 11, 2, 12));
  DayFile spring = Day("2026-03-29", "a", 1, 10, 0);
  spring.hours[2]["a"] = Bytes{20, 0};  // the skipped hour: never shown
  spring.hours[3]["a"] = Bytes{30, 0};
  WriteDay(spring);
  DayFile autumn = Day("2026-10-25", "a", 2, 40, 0);
  autumn.hours[3]["a"] = Bytes{50, 0};
  WriteDay(autumn);
  auto h = Open();

  auto r = h->Series(At(2026, 3, 29, 0), At(2026, 3, 30, 0), "");
  EXPECT_EQ(r.step, "hour");
  // The clock jumps from 02:00 to 03:00, so the day has 23 hours. The end at midnight is exclusive
  // and adds no point.
  ASSERT_EQ(r.points.size(), 23u);
  for (size_t i = 1; i < r.points.size(); ++i) {
    EXPECT_EQ(r.points[i].t - r.points[i - 1].t, 3600000) << i;
  }
  EXPECT_EQ(r.points[1].in, 10u);
  // Index 2 is already 03:00, one elapsed hour after 01:00. The 20 bytes in slot 2 are left out of
  // the sum, which is 10 + 30.
  EXPECT_EQ(r.points[2].t, Ms(At(2026, 3, 29, 3)));
  EXPECT_EQ(r.points[2].in, 30u);
  EXPECT_EQ(SumIn(r), 40u);

  r = h->Series(At(2026, 10, 25, 0), At(2026, 10, 26, 0), "");
  EXPECT_EQ(r.step, "hour");
  // 25 hours elapse but 24 points come back, because both passes of 02:00 share one slot. Gaps are
  // then not all one hour, so the loop checks only that times rise.
  ASSERT_EQ(r.points.size(), 24u);
  for (size_t i = 1; i < r.points.size(); ++i) EXPECT_GT(r.points[i].t, r.points[i - 1].t);
  EXPECT_EQ(r.points[2].in, 40u);
  EXPECT_EQ(r.points[3].in, 50u);
  EXPECT_EQ(r.points[3].t, Ms(At(2026, 10, 25, 3)));
}

// A cached summary is tied to the size and modification time of its file. The steps change one of
// them at a time, with the other held fixed, to show that either is enough to make the store read
// the day again.
TEST_F(HistoryQueryTest, SummaryCacheFollowsFileVersions) {
  clock_.Set(At(2026, 3, 10, 12));
  WriteDay(Day("2026-03-05", "a", 3, 100, 0));
  auto h = Open();
  auto in_range = [&] {
    return SumIn(h->Series(At(2026, 3, 1, 0), At(2026, 3, 10, 12), ""));
  };
  EXPECT_EQ(in_range(), 100u);
  EXPECT_EQ(h->CachedDays(), 1u);

  const std::string path = PathOf("2026-03-05");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Needed after each rewrite, since writing the file moves its modification time. The timespec
  // keeps the nanoseconds that stat returned, so the old time can be restored exactly.
  auto set_mtime = [&](struct timespec ts) {
    struct timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };

  // Same size and modification time: the cached summary is used.
  WriteDay(Day("2026-03-05", "a", 3, 200, 0));
  set_mtime(st.st_mtim);
  // 200 has as many digits as 100, so the size is equal too and the old sum is the expected
  // answer: it proves that the file was not read again.
  EXPECT_EQ(in_range(), 100u);

  // Same size, another modification time: summed again.
  struct timespec later = st.st_mtim;
  later.tv_sec += 5;
  set_mtime(later);
  EXPECT_EQ(in_range(), 200u);

  // Another size, same modification time: summed again.
  WriteDay(Day("2026-03-05", "a", 3, 3000, 0));
  set_mtime(later);
  // One digit more makes the file longer, while its time is set back to `later`; size alone must
  // trigger the new read.
  EXPECT_EQ(in_range(), 3000u);

  // A vanished file drops its summary.
  std::filesystem::remove(path);
  EXPECT_EQ(in_range(), 0u);
  EXPECT_EQ(h->CachedDays(), 0u);
}

TEST_F(HistoryQueryTest, PruneDropsSummaries) {
  clock_.Set(At(2026, 3, 10, 12));
  WriteDay(Day("2026-03-01", "a", 3, 100, 0));
  auto h = Open(30);
  (void)h->Series(At(2026, 2, 20, 0), At(2026, 3, 10, 12), "");
  EXPECT_EQ(h->CachedDays(), 1u);
  // 1 March is nine days before the clock's date: inside 30 days but outside 5. The checks follow
  // with no query in between, so the call itself has to drop both the file and its summary.
  h->SetKeep(5);
  EXPECT_EQ(h->CachedDays(), 0u);
  EXPECT_FALSE(Exists(PathOf("2026-03-01")));
}

// A stored name wins, whether it comes from a day's file or from an add. Without one, the name is
// made from the key: `name:curl` gives curl, a path gives its last part, and other keys stay as
// they are.
TEST_F(HistoryQueryTest, AppNames) {
  clock_.Set(At(2026, 3, 10, 12));
  DayFile d = Day("2026-03-05", "/opt/fancy/bin/tool", 3, 5, 0);
  d.names["/opt/fancy/bin/tool"] = "Fancy Tool";
  WriteDay(d);
  auto h = Open();
  h->Add(At(2026, 3, 10, 11), "name:curl", "", 4, 0);
  h->Add(At(2026, 3, 10, 11), "/usr/bin/ssh", "", 3, 0);
  h->Add(At(2026, 3, 10, 11), "/applications/safari.app", "Safari", 2, 0);
  h->Add(At(2026, 3, 10, 11), "system", "", 1, 0);
  auto r = h->Series(At(2026, 3, 1, 0), At(2026, 3, 10, 12), "");
  struct Want {
    const char* key;
    const char* name;
  };
  for (Want w : {Want{"/opt/fancy/bin/tool", "Fancy Tool"}, Want{"name:curl", "curl"},
                 Want{"/usr/bin/ssh", "ssh"}, Want{"/applications/safari.app", "Safari"},
                 Want{"system", "system"}}) {
    const AppTotal* a = Find(r, w.key);
    ASSERT_NE(a, nullptr) << w.key;
    EXPECT_EQ(a->name, w.name) << w.key;
  }
  ASSERT_EQ(r.apps.size(), 5u);
  for (size_t i = 1; i < r.apps.size(); ++i) {
    EXPECT_GE(r.apps[i - 1].in + r.apps[i - 1].out, r.apps[i].in + r.apps[i].out);
  }
}

// Connections.

TEST_F(HistoryQueryTest, ConnectionsMergeDays) {
  clock_.Set(At(2026, 3, 10, 12));
  DayFile d1 = Day("2026-03-03", "a", 0, 0, 0);
  Put(d1, Conn("a", "1.1.1.1", "tcp", 1, 1, At(2026, 3, 3, 10), At(2026, 3, 3, 11), "old.example"));
  Put(d1, Conn("a", "2.2.2.2", "tcp", 5, 0, At(2026, 3, 3, 10), At(2026, 3, 3, 11), "keep.example"));
  Put(d1, Conn("a", "3.3.3.3", "udp", 1, 0, At(2026, 3, 3, 10), At(2026, 3, 3, 11)));
  Put(d1, Conn("b", "1.1.1.1", "tcp", 9, 0, At(2026, 3, 3, 10), At(2026, 3, 3, 11)));
  WriteDay(d1);
  DayFile d2 = Day("2026-03-04", "a", 0, 0, 0);
  Put(d2, Conn("a", "1.1.1.1", "tcp", 2, 2, At(2026, 3, 4, 9), At(2026, 3, 4, 10), "new.example"));
  Put(d2, Conn("a", "2.2.2.2", "tcp", 5, 0, At(2026, 3, 4, 9), At(2026, 3, 4, 10)));
  Put(d2, Conn("a", "3.3.3.3", "udp", 1, 0, At(2026, 3, 4, 9), At(2026, 3, 4, 10), "late.example"));
  WriteDay(d2);
  auto h = Open();
  h->Add(At(2026, 3, 10, 11), "a", "", 1, 1);
  h->AddConn(At(2026, 3, 10, 11), "a", "1.1.1.1:443", "", "tcp", 1, 1);

  auto got = h->Connections(At(2026, 3, 1, 0), At(2026, 3, 10, 12), "a", 0);
  ASSERT_EQ(got.size(), 3u);
  // The order is by bytes in plus bytes out: 5 + 5 = 10 here, then 4 + 4 = 8, then 1 + 1 = 2.
  EXPECT_EQ(got[0].remote, "2.2.2.2");
  EXPECT_EQ(got[0].in, 10u);
  EXPECT_EQ(got[0].domain, "keep.example");  // the later day has none
  EXPECT_EQ(got[1].remote, "1.1.1.1");
  EXPECT_EQ(got[1].in, 4u);
  EXPECT_EQ(got[1].out, 4u);
  EXPECT_TRUE(got[1].first.Equal(At(2026, 3, 3, 10)));
  EXPECT_TRUE(got[1].last.Equal(At(2026, 3, 10, 11)));  // today's, from memory
  // The latest entry that has a domain wins; today's has an empty one and leaves this in place.
  EXPECT_EQ(got[1].domain, "new.example");
  EXPECT_EQ(got[2].remote, "3.3.3.3");
  EXPECT_EQ(got[2].domain, "late.example");  // an empty stored domain takes the incoming one

  auto all = h->Connections(At(2026, 3, 1, 0), At(2026, 3, 10, 12), "", 0);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].app, "a");  // 10 bytes
  EXPECT_EQ(all[1].app, "b");  // 9 bytes

  // Entries outside the range by their first/last times do not count.
  auto narrow = h->Connections(At(2026, 3, 4, 9, 30), At(2026, 3, 4, 23), "a", 0);
  ASSERT_EQ(narrow.size(), 3u);
  // An entry that overlaps the range counts with its full bytes. This one ran from 09:00 to 10:00
  // and gives all 5, although the range starts at 09:30.
  EXPECT_EQ(narrow[0].in, 5u);
  auto none = h->Connections(At(2026, 3, 4, 10, 30), At(2026, 3, 4, 23), "a", 0);
  EXPECT_TRUE(none.empty());
}

// Sums stop at 2^64 - 1 instead of wrapping round, at every step.
TEST_F(HistoryQueryTest, ByteSumsSaturate) {
  constexpr uint64_t kMax = UINT64_MAX;
  const base::Time now = At(2026, 3, 10, 12);
  clock_.Set(now);
  DayFile d1 = Day("2026-03-03", "a", 5, kMax, 1);
  d1.hours[6]["a"] = Bytes{kMax, kMax};  // two full hours in one closed day
  Put(d1, Conn("a", "1.1.1.1", "tcp", kMax, 2, At(2026, 3, 3, 5), At(2026, 3, 3, 6)));
  WriteDay(d1);
  DayFile d2 = Day("2026-03-04", "a", 5, kMax, 0);
  Put(d2, Conn("a", "1.1.1.1", "tcp", kMax, kMax, At(2026, 3, 4, 5), At(2026, 3, 4, 6)));
  Put(d2, Conn("b", "2.2.2.2", "tcp", 1, 1, At(2026, 3, 4, 5), At(2026, 3, 4, 6)));
  WriteDay(d2);
  auto h = Open(1000);
  // Today: two minutes of one five-minute bucket, in one hour.
  h->Add(At(2026, 3, 10, 11, 0), "a", "A", kMax, 0);
  h->Add(At(2026, 3, 10, 11, 1), "a", "A", kMax, 0);

  // Each range is chosen to get another step, because sums are built up differently for minutes,
  // hours, days and weeks. 3 and 4 March 2026 lie in the same week, so their files also meet in
  // one week bucket.
  struct Case {
    std::string name;
    base::Time from, to;
    std::string step;
  } cases[] = {
      {"5min", now.Add(-std::chrono::hours(2)), now, "5min"},
      {"hour", now.Add(-std::chrono::hours(20)), now, "hour"},
      {"day", At(2026, 3, 1, 0), now, "day"},
      {"week", At(2024, 3, 1, 0), now, "week"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h->Series(c.from, c.to, "");
    EXPECT_EQ(r.step, c.step);
    uint64_t largest = 0;
    // The other buckets are smaller or empty, so the test looks for the ceiling without fixing its
    // index.
    for (const Point& p : r.points) largest = std::max(largest, p.in);
    EXPECT_EQ(largest, kMax);
    ASSERT_EQ(r.apps.size(), 1u);
    EXPECT_EQ(r.apps[0].in, kMax);
  }
  auto conns = h->Connections(At(2026, 3, 1, 0), now, "", 0);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].app, "a");  // the largest total first, even at the ceiling
  EXPECT_EQ(conns[0].in, kMax);
  // 2 from the first day plus kMax from the second, which would wrap round to 1.
  EXPECT_EQ(conns[0].out, kMax);
}

TEST_F(HistoryQueryTest, ConnectionsLimitAndOrder) {
  clock_.Set(At(2026, 3, 10, 12));
  auto h = Open();
  const base::Time t = At(2026, 3, 10, 11);
  h->Add(t, "a", "", 1, 1);
  for (int i = 0; i < 1000; ++i) {
    // Totals 0..249, each shared by four endpoints differing in app,
    // remote or protocol.
    const int total = i / 4;
    const char* app = (i % 4 == 0) ? "b" : "a";
    const std::string remote = fmt::format("10.0.{}.{}:1", (i % 4 == 3) ? 1 : 0, i / 4);
    const char* proto = (i % 4 == 2) ? "udp" : "tcp";
    h->AddConn(t, app, remote, "", proto, static_cast<uint64_t>(total), 0);
  }
  auto got = h->Connections(At(2026, 3, 10, 0), At(2026, 3, 10, 12), "", 50);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[0].in, 249u);
  // Twelve whole groups of four, 249 down to 238, fill 48 places; the last two come from the group
  // with 237.
  EXPECT_EQ(got[49].in, 237u);
  // Ties: by app, then remote, then protocol.
  EXPECT_EQ(got[0].app, "a");
  EXPECT_EQ(got[0].remote, "10.0.0.249");
  EXPECT_EQ(got[0].proto, "tcp");
  EXPECT_EQ(got[1].app, "a");
  EXPECT_EQ(got[1].remote, "10.0.0.249");
  EXPECT_EQ(got[1].proto, "udp");
  EXPECT_EQ(got[2].app, "a");
  EXPECT_EQ(got[2].remote, "10.0.1.249");
  EXPECT_EQ(got[3].app, "b");
  EXPECT_EQ(got[4].in, 248u);

  EXPECT_EQ(h->Connections(At(2026, 3, 10, 0), At(2026, 3, 10, 12), "", 0).size(), 1000u);
  // Zero and negative limits both mean no limit. Endpoints with a total of 0 are listed too, which
  // is why the count is the full 1000.
  EXPECT_EQ(h->Connections(At(2026, 3, 10, 0), At(2026, 3, 10, 12), "", -3).size(), 1000u);
  EXPECT_EQ(h->Connections(At(2026, 3, 10, 0), At(2026, 3, 10, 12), "b", 0).size(), 250u);
}

// Equal totals are the hard part: keeping 3 of {5, 5, 5, 3, 9, 1} has to drop exactly one of the
// fives, leaving 9 + 5 + 5 = 19. A count above the size changes nothing, and 0 empties the table.
TEST(TrimConnsTest, KeepsTheLargest) {
  struct Case {
    std::vector<uint64_t> totals;
    size_t count;
    size_t want_size;
    uint64_t want_min;  // smallest total left
    uint64_t want_sum;
  };
  const Case cases[] = {
      {{5, 5, 5, 3, 9, 1}, 3, 3, 5, 19},
      {{5, 5, 5, 3, 9, 1}, 4, 4, 5, 24},
      {{5, 5, 5, 3, 9, 1}, 5, 5, 3, 27},
      {{5, 5, 5, 3, 9, 1}, 6, 6, 1, 28},
      {{5, 5, 5, 3, 9, 1}, 10, 6, 1, 28},
      {{7, 7, 7}, 1, 1, 7, 7},
      {{4, 2}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    testing::ConnTable table;
    for (size_t i = 0; i < c.totals.size(); ++i) {
      ConnAgg a;
      // The index as app gives each total its own key; equal totals would otherwise merge into one
      // entry.
      a.app = std::to_string(i);
      // The total is split over both directions, 5 into 2 and 3, so that ranking needs their sum.
      a.in = c.totals[i] / 2;
      a.out = c.totals[i] - a.in;
      table.Merge(a);
    }
    table.Trim(c.count);
    EXPECT_EQ(table.size(), c.want_size) << c.count;
    // The table still merges after a trim.
    std::vector<ConnAgg> left = table.Take();
    EXPECT_EQ(table.size(), 0u);
    uint64_t min = UINT64_MAX, sum = 0;
    for (const ConnAgg& a : left) {
      min = std::min(min, a.in + a.out);
      sum += a.in + a.out;
    }
    // With nothing left `min` keeps its start value, so there is no smallest total to compare.
    if (c.want_size > 0) {
      EXPECT_EQ(min, c.want_min) << c.count;
    }
    EXPECT_EQ(sum, c.want_sum) << c.count;
  }
}

// Repeats the same 5000 keys so that lookups must still find old entries after the table has grown
// and after a trim has removed most of them. A missed lookup would show as a size above 5000.
TEST(ConnTableTest, MergesByKeyAcrossGrowthAndTrims) {
  testing::ConnTable table;
  const base::Time t0 = base::Time::FromUnix(1000);
  // The remote alone is different for each `i` in the loops, so keys do not collide although there
  // are just seven app names.
  auto entry = [&](int i, uint64_t in) {
    ConnAgg a;
    a.app = "app" + std::to_string(i % 7);
    a.remote = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    a.proto = i % 2 ? "udp" : "tcp";
    a.in = in;
    a.first = t0.Add(std::chrono::seconds(i));
    a.last = a.first;
    return a;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) {
      ConnAgg a = entry(i, static_cast<uint64_t>(i));
      table.Merge(a);
    }
    EXPECT_EQ(table.size(), 5000u) << round;
  }
  // After three rounds entry `i` holds 3 * i bytes. The totals differ, so the 1000 largest are
  // exactly 4000 to 4999 and no tie clouds the result.
  table.Trim(1000);
  for (int i = 0; i < 5000; ++i) {
    ConnAgg a = entry(i, 1);
    table.Merge(a);
  }
  std::vector<ConnAgg> all = table.Take();
  ASSERT_EQ(all.size(), 5000u);
  uint64_t sum = 0;
  for (const ConnAgg& a : all) sum += a.in;
  // The 1000 kept entries (4000..4999, three rounds each) plus one byte each.
  uint64_t kept = 0;
  for (int i = 4000; i < 5000; ++i) kept += 3 * static_cast<uint64_t>(i);
  // A kept entry gains one byte and a dropped one starts again at one: 13498500 + 5000 = 13503500.
  // Any old bytes left over from a trimmed entry would raise the sum.
  EXPECT_EQ(sum, kept + 5000);
}

TEST(InParallelTest, EveryIndexOnce) {
  for (size_t count : {0u, 1u, 2u, 7u, 100u}) {
    std::vector<std::atomic<int>> seen(count);
    // The counters are atomic because calls may run on several threads. The loads that follow rely
    // on the helper returning only once its calls are done.
    inParallel(count, [&](size_t i) { seen[i].fetch_add(1); });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << " " << i;
  }
}

// One thread keeps adding to the open day while this one queries, so exact sums are not
// predictable. The checks use bounds that hold whatever the timing.
TEST_F(HistoryQueryTest, QueriesRunBesideTheTick) {
  clock_.Set(At(2026, 3, 10, 12));
  for (int d = 1; d < 10; ++d) {
    WriteDay(Day(fmt::format("2026-03-0{}", d), "a", 5, 1, 1));
  }
  auto h = Open();
  std::atomic<bool> stop{false};
  std::thread tick([&] {
    for (int i = 0; !stop.load(); ++i) {
      h->Add(At(2026, 3, 10, 11), "a", "", 1, 0);
      h->AddConn(At(2026, 3, 10, 11), "a", fmt::format("10.0.0.{}:1", i % 200), "", "tcp", 1, 0);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto r = h->Series(At(2026, 3, 1, 0), At(2026, 3, 10, 12), "a");
    // The nine closed days give one byte each; what the other thread has added by then comes on
    // top.
    EXPECT_GE(SumIn(r), 9u);
    auto c = h->Connections(At(2026, 3, 1, 0), At(2026, 3, 10, 12), "a", 10);
    EXPECT_LE(c.size(), 10u);
  }
  // The thread uses `h`, and destroying a joinable thread ends the program, so it has to be
  // stopped and joined here. For the same reason the loop above uses EXPECT, which does not return
  // early as ASSERT would.
  stop = true;
  tick.join();
}

}  // namespace
}  // namespace rr::history
