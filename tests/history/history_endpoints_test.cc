// The derived endpoint tables of closed days: the queries give the same
// answer whether they read a table or the day file, and a table that is
// missing, out of date or damaged is made again from the day file; tables go
// with their days; concurrent queries agree.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "history/tables.h"
#include "history/endpoints.h"
#include "history/conn_table.h"
#include "history/history_fixture.h"

namespace rr::history {
namespace {

using testing::Conn;
using testing::HistoryFixture;
using testing::Put;

// The texts of a query's answer, to compare answers whole.
std::vector<std::string> Texts(const std::vector<ConnAgg>& v) {
  std::vector<std::string> out;
  for (const ConnAgg& c : v) out.push_back(*base::json::Encode(c));
  return out;
}

class HistoryEndpointsTest : public HistoryFixture {
 protected:
  void SetUp() override {
    HistoryFixture::SetUp();
    clock_.Set(At(2026, 3, 10, 12));
  }

  // Closed days 2026-03-01 .. 2026-03-0<days> with overlapping endpoints.
  void WriteDays(int days) {
    for (int d = 1; d <= days; ++d) {
      DayFile day = Day(fmt::format("2026-03-{:02d}", d), "a", 3, 1, 1);
      for (int e = 0; e < 30; ++e) {
        const int id = d * 10 + e;  // two thirds seen the day before
        Put(day, Conn(id % 2 ? "a" : "b", fmt::format("10.0.{}.{}", id / 256, id % 256), id % 3 ? "tcp" : "udp",
                      static_cast<uint64_t>(id * 7 % 101), static_cast<uint64_t>(e), At(2026, 3, d, 8, e),
                      At(2026, 3, d, 9, e).Add(std::chrono::nanoseconds(123456789)),
                      e % 4 ? fmt::format("h{}-{}.example", id, d) : ""));
      }
      WriteDay(day);
    }
  }

  std::string Table(const std::string& date) const { return endpoints::PathOf(dir_, date); }

  std::string Folder() const { return dir_ + "/" + std::string(endpoints::kFolder); }

  // The folded states kept, by name.
  std::vector<std::string> Folds() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("fold-", 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void DropFolds() {
    for (const std::string& f : Folds()) std::filesystem::remove(Folder() + "/" + f);
  }

  // Removes the days' derived tables, keeping the folded states.
  void DropDayTables() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Folder(), ec)) {
      if (e.path().filename().string().rfind("fold-", 0) != 0) std::filesystem::remove(e.path());
    }
  }

  std::vector<ConnAgg> Query(History& h, int limit = 0) {
    return h.Connections(At(2026, 2, 20, 0), At(2026, 3, 10, 12), "", limit);
  }
};

TEST_F(HistoryEndpointsTest, TablesAreMadeForClosedDaysAndGiveTheSameAnswer) {
  WriteDays(5);
  auto h = Open();
  h->Add(At(2026, 3, 10, 11), "a", "", 1, 1);
  h->AddConn(At(2026, 3, 10, 11), "a", "10.0.0.20:443", "today.example", "tcp", 50, 1);
  const auto first = Texts(Query(*h));  // reads the day files, makes the tables
  ASSERT_FALSE(first.empty());
  for (int d = 1; d <= 5; ++d) EXPECT_TRUE(Exists(Table(fmt::format("2026-03-{:02d}", d)))) << d;
  EXPECT_FALSE(Exists(Table("2026-03-10")));  // the open day stays in memory only
  EXPECT_FALSE(Exists(Table("2026-03-06")));  // no day file, no table

  EXPECT_EQ(Texts(Query(*h)), first);         // from the tables
  EXPECT_EQ(Texts(Query(*h, 7)), std::vector<std::string>(first.begin(), first.begin() + 7));
  auto again = Open();                        // a new store reads the same tables
  again->Add(At(2026, 3, 10, 11), "a", "", 1, 1);
  again->AddConn(At(2026, 3, 10, 11), "a", "10.0.0.20:443", "today.example", "tcp", 50, 1);
  EXPECT_EQ(Texts(Query(*again)), first);
}

// A table is used only for the exact day file it was made from, and a
// damaged one is made again; the answer never changes.
TEST_F(HistoryEndpointsTest, StaleOrDamagedTablesAreMadeAgain) {
  WriteDays(3);
  auto h = Open();
  const auto first = Texts(Query(*h));
  const std::string table = Table("2026-03-02");
  const std::string good = *Slurp(table);

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"empty", [](std::string& t) { t.clear(); }},
      {"cut short", [](std::string& t) { t.resize(t.size() / 2); }},
      {"one byte more", [](std::string& t) { t.push_back('x'); }},
      {"flipped byte in the entries", [](std::string& t) { t[t.size() - 20] ^= 0x5a; }},
      {"flipped byte in the texts", [](std::string& t) { t[100] ^= 0x01; }},
      {"other magic", [](std::string& t) { t[0] = 'X'; }},
      {"not a table", [](std::string& t) { t = "{\"conns\":{}}"; }},
  };
  for (const Case& c : cases) {
    std::string bad = good;
    c.damage(bad);
    WriteText(table, bad);
    DropFolds();  // else the days' fold is read, not their tables
    EXPECT_EQ(Texts(Query(*h)), first) << c.name;
    EXPECT_EQ(*Slurp(table), good) << c.name << ": made again";
  }

  // The day file changes (a day continued after a clock change): the table
  // made from the earlier version is not used.
  DayFile changed = Day("2026-03-02", "a", 3, 1, 1);
  Put(changed, Conn("c", "192.0.2.1", "tcp", 1000, 0, At(2026, 3, 2, 8), At(2026, 3, 2, 9), "new.example"));
  WriteDay(changed);
  DropFolds();
  auto now = Query(*h);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now[0].app, "c");
  EXPECT_EQ(now[0].domain, "new.example");
  EXPECT_NE(*Slurp(table), good);
}

TEST_F(HistoryEndpointsTest, TablesGoWithTheirDays) {
  WriteDays(5);
  auto h = Open();
  (void)Query(*h);
  ASSERT_TRUE(Exists(Table("2026-03-01")));
  // A day file removed by hand takes its table along at the next query.
  ASSERT_EQ(::unlink(PathOf("2026-03-02").c_str()), 0);
  (void)Query(*h);
  EXPECT_FALSE(Exists(Table("2026-03-02")));
  // Retention: keeping 7 days on 2026-03-10 keeps 2026-03-03 and later.
  h->SetKeep(7);
  EXPECT_FALSE(Exists(Table("2026-03-01")));
  EXPECT_TRUE(Exists(Table("2026-03-03")));
  EXPECT_TRUE(Exists(Table("2026-03-05")));
}

TEST_F(HistoryEndpointsTest, ConcurrentQueriesAgree) {
  WriteDays(9);
  auto h = Open();
  const auto want = Texts(Query(*h));
  std::filesystem::remove_all(dir_ + "/" + std::string(endpoints::kFolder));
  // Eight at once, half of them making the tables while the others read.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = Texts(Query(*h)); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// The fold of a query's closed days is kept, and a later query over the
// same days folds only today on top of it: its answer is the one the whole
// merge gives, with trims, an app filter, a limit, and today's entries that
// touch kept keys, add keys, or make a trim due.
TEST_F(HistoryEndpointsTest, FoldedStateGivesTheAnswerOfTheWholeMerge) {
  struct Case {
    const char* name;
    size_t above;  // the merge's trim
    size_t to;
    std::string app;
    int limit;
    int todayOld;  // today's entries for keys of the closed days
    int todayNew;  // and for keys never seen
  };
  const std::vector<Case> cases = {
      {"no trim, nothing today", 100000, 50000, "", 0, 0, 0},
      {"trims, nothing today", 40, 20, "", 0, 0, 0},
      {"trims, today touches kept keys", 40, 20, "", 0, 8, 0},
      {"trims, today adds keys", 40, 20, "", 0, 3, 4},
      {"today makes a trim due", 40, 20, "", 0, 3, 30},
      {"today makes a trim due, a limit", 40, 20, "", 5, 3, 30},
      {"today makes a trim due, the limit at the trim", 40, 20, "", 20, 3, 30},
      {"today makes a trim due, ties at the threshold", 40, 20, "", 19, 0, 60},
      {"today makes a trim due, a limit above the trim", 40, 20, "", 25, 3, 30},
      {"one app, a limit", 40, 20, "a", 7, 4, 2},
      {"one app, today makes a trim due", 30, 10, "b", 0, 2, 40},
  };
  WriteDays(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Folder());
    std::filesystem::remove(PathOf("2026-03-10"));  // the last case's today
    auto h = Open();
    h->SetEndpointTrimForTesting(c.above, c.to);
    const base::Time t = At(2026, 3, 10, 11);
    h->Add(t, "a", "", 1, 1);
    for (int i = 0; i < c.todayOld; ++i) {
      const int id = 80 + i * 3;  // kept by the last days, or trimmed away before
      h->AddConn(t, id % 2 ? "a" : "b", fmt::format("10.0.{}.{}:443", id / 256, id % 256), "today.example",
                 id % 3 ? "tcp" : "udp", static_cast<uint64_t>(40 + i), 1);
    }
    for (int i = 0; i < c.todayNew; ++i) {
      h->AddConn(t, i % 2 ? "a" : "b", fmt::format("192.0.2.{}:53", i), "", "udp", static_cast<uint64_t>(i % 7), 0);
    }
    auto query = [&] {
      return Texts(h->Connections(At(2026, 2, 20, 0), At(2026, 3, 10, 12), c.app, c.limit));
    };
    const auto want = query();  // the whole merge, which keeps the fold
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(Folds().size(), 1u);
    DropDayTables();
    EXPECT_EQ(query(), want);
    // The days were not read again: their tables were not made again.
    EXPECT_FALSE(Exists(Table("2026-03-05")));
    EXPECT_EQ(Folds().size(), 1u);
  }
}

// A trim after today keeps, of keys tied at its threshold, the one added
// first: here "b" (seen a day before "a"), although "a" comes first in the
// answer's order. An answer read from the kept fold must not bring "a" back.
TEST_F(HistoryEndpointsTest, TrimAfterTodayKeepsTheEarlierOfTiedKeys) {
  DayFile d7 = Day("2026-03-07", "b", 3, 1, 1);
  Put(d7, Conn("b", "9.9.9.9", "tcp", 10, 0, At(2026, 3, 7, 8), At(2026, 3, 7, 9)));
  WriteDay(d7);
  DayFile d8 = Day("2026-03-08", "a", 3, 1, 1);
  Put(d8, Conn("a", "1.1.1.1", "tcp", 10, 0, At(2026, 3, 8, 8), At(2026, 3, 8, 9)));
  WriteDay(d8);
  auto h = Open();
  h->SetEndpointTrimForTesting(2, 2);
  const base::Time t = At(2026, 3, 10, 11);
  h->Add(t, "c", "", 100, 0);
  h->AddConn(t, "c", "3.3.3.3:443", "", "tcp", 100, 0);
  for (int i = 0; i < 2; ++i) {  // folded, then from the kept fold
    const auto got = h->Connections(At(2026, 2, 20, 0), At(2026, 3, 10, 12), "", 2);
    ASSERT_EQ(got.size(), 2u) << i;
    EXPECT_EQ(got[0].app, "c") << i;
    EXPECT_EQ(got[1].app, "b") << i;
    EXPECT_EQ(Folds().size(), 1u) << i;
  }
}

// A fold is used only for the exact versions of its days' files; a damaged
// one is folded again; ranges that cut into a closed day keep none; a few
// are kept, and they go with their first day.
TEST_F(HistoryEndpointsTest, FoldedStatesFollowTheirDays) {
  WriteDays(9);
  auto h = Open();
  h->SetEndpointTrimForTesting(40, 20);
  const auto first = Texts(Query(*h));
  ASSERT_EQ(Folds().size(), 1u);
  const std::string fold = Folder() + "/" + Folds()[0];
  const std::string good = *Slurp(fold);

  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
      {"cut short", [](std::string& t) { t.resize(t.size() - 8); }},
      {"flipped byte in the entries", [](std::string& t) { t[t.size() - 30] ^= 0x10; }},
      {"flipped byte near the start", [](std::string& t) { t[90] ^= 0x01; }},
      {"empty", [](std::string& t) { t.clear(); }},
  };
  for (const auto& [name, damage] : damages) {
    std::string bad = good;
    damage(bad);
    WriteText(fold, bad);
    EXPECT_EQ(Texts(Query(*h)), first) << name;
    EXPECT_EQ(*Slurp(fold), good) << name << ": folded again";
  }

  // A closed day's file changes: its new entries are in the answer.
  DayFile changed = Day("2026-03-04", "a", 3, 1, 1);
  Put(changed, Conn("c", "192.0.2.1", "tcp", 1000, 0, At(2026, 3, 4, 8), At(2026, 3, 4, 9), "new.example"));
  WriteDay(changed);
  auto now = Query(*h);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now[0].app, "c");
  EXPECT_EQ(Texts(now), Texts(Query(*h)));  // from the new fold
  // A day file removed by hand: the answer loses its entries.
  ASSERT_EQ(::unlink(PathOf("2026-03-04").c_str()), 0);
  now = Query(*h);
  ASSERT_FALSE(now.empty());
  EXPECT_NE(now[0].app, "c");

  // From 9:10 on 2026-03-01 some of the first day's entries (last seen at
  // 9:00-9:29) are left out: such a fold moves with the clock and is kept
  // only when the same range is asked for again before it moves.
  DropFolds();
  auto cut = [&](int minute) {
    return Texts(h->Connections(At(2026, 3, 1, 9, minute), At(2026, 3, 10, 12), "", 0));
  };
  const auto cut10 = cut(10);
  EXPECT_TRUE(Folds().empty());
  EXPECT_NE(cut(20), cut10);  // moved on: nothing kept
  EXPECT_TRUE(Folds().empty());
  EXPECT_EQ(cut(20), cut(20));  // asked again: kept, then read back
  ASSERT_EQ(Folds().size(), 1u);
  DropDayTables();
  EXPECT_EQ(cut(20), Texts(h->Connections(At(2026, 3, 1, 9, 20), At(2026, 3, 10, 12), "", 0)));
  EXPECT_FALSE(Exists(Table("2026-03-05")));  // only the first day was read, for its cut
  // The same first-day cut by another instant (no entry ends between
  // 9:19:00.2 and 9:20:00.1): the same entries, the same fold.
  EXPECT_EQ(Texts(h->Connections(At(2026, 3, 1, 9, 19, 30), At(2026, 3, 10, 12), "", 0)), cut(20));
  EXPECT_EQ(Folds().size(), 1u);
  EXPECT_FALSE(Exists(Table("2026-03-05")));

  // One fold per app filter, at most kFoldFiles of them.
  for (const char* app : {"", "a", "b", "c", "d", "e"}) (void)h->Connections(At(2026, 2, 20, 0), At(2026, 3, 10, 12), app, 0);
  EXPECT_EQ(Folds().size(), History::kFoldFiles);
  // Retention: keeping 7 days on 2026-03-10 keeps 2026-03-03 and later;
  // the folds start on 2026-02-20.
  h->SetKeep(7);
  EXPECT_TRUE(Folds().empty());
}

TEST(EndpointTableTest, RoundTripKeepsEveryField) {
  std::vector<ConnAgg> conns = {
      Conn("/applications/a.app", "2001:db8::1", "tcp", UINT64_MAX, 0, base::Time::Date(2026, 3, 1, 8, 0, 0, 5, 3600),
           base::Time::Date(2026, 3, 1, 9, 0, 0, 999999999, -18000), "x.example"),
      Conn("name:curl", "10.0.0.1", "udp", 1, 2, base::Time{}, base::Time::FromUnix(1, 0)),
      Conn("", "", "", 0, 0, base::Time{}, base::Time{}),
  };
  const endpoints::Source src{4096, 77, 1700000000, 123};
  const endpoints::TableBuffer table = endpoints::Encode(conns, src);
  std::vector<endpoints::View> views;
  ASSERT_TRUE(endpoints::Decode(table, src, views));
  ASSERT_EQ(views.size(), conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    const ConnAgg& c = conns[i];
    const endpoints::View& v = views[i];
    EXPECT_EQ(v.app, c.app);
    EXPECT_EQ(v.remote, c.remote);
    EXPECT_EQ(v.domain, c.domain);
    EXPECT_EQ(v.proto, c.proto);
    EXPECT_EQ(v.in, c.in);
    EXPECT_EQ(v.out, c.out);
    EXPECT_EQ(*base::json::Encode(v.first), *base::json::Encode(c.first)) << i;
    EXPECT_EQ(*base::json::Encode(v.last), *base::json::Encode(c.last)) << i;
    EXPECT_EQ(v.hash, KeyHash(c.app, c.remote, c.proto));
  }
  // Made from another version of the day file: refused.
  for (endpoints::Source other : {endpoints::Source{4097, 77, 1700000000, 123}, endpoints::Source{4096, 78, 1700000000, 123},
                                  endpoints::Source{4096, 77, 1700000001, 123}, endpoints::Source{4096, 77, 1700000000, 124}}) {
    EXPECT_FALSE(endpoints::Decode(table, other, views));
    EXPECT_TRUE(views.empty());
  }
}

TEST(ConnTableTest, TakeLargestIsTheSortedHead) {
  testing::ConnTable table;
  std::vector<ConnAgg> all;
  for (int i = 0; i < 3000; ++i) {
    ConnAgg c = Conn(i % 3 ? "a" : "b", fmt::format("10.0.{}.{}", i / 256, i % 256), i % 2 ? "tcp" : "udp",
                     static_cast<uint64_t>(i % 17), 0, base::Time::FromUnix(i, 0), base::Time::FromUnix(i + 1, 0));
    all.push_back(c);
    table.Merge(c);
  }
  std::sort(all.begin(), all.end(), [](const ConnAgg& a, const ConnAgg& b) {
    if (a.in != b.in) return a.in > b.in;
    if (a.app != b.app) return a.app < b.app;
    if (a.remote != b.remote) return a.remote < b.remote;
    return a.proto < b.proto;
  });
  auto head = table.TakeLargest(100);
  ASSERT_EQ(head.size(), 100u);
  EXPECT_EQ(Texts(head), Texts(std::vector<ConnAgg>(all.begin(), all.begin() + 100)));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace rr::history
