// The endpoint merge split over threads gives exactly what one table folded
// day by day gives: the same entries, texts, counts, times and domains, the
// same trims (ties included), whatever the number of parts and however the
// days are handed over.
#include "history/merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "history/history.h"
#include "history/tables.h"
#include "history/endpoints.h"
#include "history/conn_table.h"
#include "history/history_fixture.h"

namespace rr::history {
namespace {

using testing::Conn;
using Days = std::vector<std::vector<ConnAgg>>;

base::Time T(int64_t sec, int32_t nsec = 0, int32_t offset = 3600) {
  base::Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

// The reference: one table, the days in order, the trim after each day.
std::vector<ConnAgg> Serial(const Days& days, const ConnFilter& f, size_t limit, size_t above, size_t to) {
  testing::ConnTable table;
  for (const auto& day : days) {
    for (const ConnAgg& c : day) {
      if ((!f.app.empty() && c.app != f.app) || c.last.Before(f.from) || !c.first.Before(f.to)) continue;
      table.Merge(c);
    }
    if (table.size() > above) table.Trim(to);
  }
  return table.TakeLargest(limit);
}

// The split merge over the days' tables, `batch` days per Fold.
std::vector<ConnAgg> Split(const std::vector<endpoints::Table>& tables, const ConnFilter& f, size_t limit,
                           size_t parts, size_t batch, size_t above, size_t to) {
  ConnMerge merge(parts, above, to);
  for (size_t start = 0; start < tables.size(); start += batch) {
    const size_t n = std::min(batch, tables.size() - start);
    merge.Fold(std::span<const endpoints::Table>(tables.data() + start, n), f);
  }
  auto out = merge.TakeLargest(limit);
  EXPECT_EQ(merge.size(), 0u);
  return out;
}

// Field by field, times with their offsets.
void ExpectSame(const std::vector<ConnAgg>& got, const std::vector<ConnAgg>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    const ConnAgg& g = got[i];
    const ConnAgg& w = want[i];
    const bool same = g.app == w.app && g.remote == w.remote && g.proto == w.proto && g.domain == w.domain &&
                      g.in == w.in && g.out == w.out && g.first.sec == w.first.sec && g.first.nsec == w.first.nsec &&
                      g.first.offset == w.first.offset && g.last.sec == w.last.sec && g.last.nsec == w.last.nsec &&
                      g.last.offset == w.last.offset;
    ASSERT_TRUE(same) << what << ": entry " << i << " " << g.app << "|" << g.remote << "|" << g.proto << " domain "
                      << g.domain << " in " << g.in << " vs " << w.app << "|" << w.remote << "|" << w.proto
                      << " domain " << w.domain << " in " << w.in;
  }
}

const ConnFilter kAll{"", T(0), T(4000000000)};

struct Case {
  const char* name;
  std::function<Days()> days;
  ConnFilter filter = kAll;
  size_t limit = 0;
  // What the reference answer must show, so the case tests what it says.
  std::function<void(const std::vector<ConnAgg>&)> check;
  size_t above = ConnMerge::kTrimAbove;  // the trim
  size_t to = ConnMerge::kTrimTo;
  std::vector<size_t> parts = {1, 2, 3, 8};
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back(Case{
      "ties in the last time keep the earlier domain",
      [] {
        return Days{{Conn("a", "10.0.0.1", "tcp", 1, 1, T(100), T(200, 5), "first.example")},
                    {Conn("a", "10.0.0.1", "tcp", 1, 1, T(150), T(200, 5), "second.example")},
                    {Conn("a", "10.0.0.1", "tcp", 1, 1, T(90, 0, -18000), T(200, 4), "third.example")}};
      },
      kAll, 0,
      [](const std::vector<ConnAgg>& r) {
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].domain, "first.example");
        EXPECT_EQ(r[0].first.offset, -18000);
        EXPECT_EQ(r[0].in, 3u);
      }});
  cases.push_back(Case{
      "empty domains never clear one and fill an empty one",
      [] {
        return Days{{Conn("a", "10.0.0.1", "tcp", 1, 0, T(100), T(200)), Conn("b", "::1", "udp", 1, 0, T(1), T(2), "b.example")},
                    {Conn("a", "10.0.0.1", "tcp", 1, 0, T(100), T(150), "late.example"),
                     Conn("b", "::1", "udp", 1, 0, T(1), T(9))},
                    {Conn("a", "10.0.0.1", "tcp", 1, 0, T(100), T(300))}};
      },
      kAll, 0,
      [](const std::vector<ConnAgg>& r) {
        ASSERT_EQ(r.size(), 2u);
        for (const ConnAgg& c : r) EXPECT_EQ(c.domain, c.app == "a" ? "late.example" : "b.example");
      }});
  cases.push_back(Case{
      "counts saturate",
      [] {
        return Days{{Conn("a", "10.0.0.1", "tcp", UINT64_MAX - 1, 5, T(1), T(2)), Conn("a", "10.0.0.2", "tcp", 7, 7, T(1), T(2))},
                    {Conn("a", "10.0.0.1", "tcp", 9, UINT64_MAX, T(1), T(3))}};
      },
      kAll, 0,
      [](const std::vector<ConnAgg>& r) {
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].in, UINT64_MAX);
        EXPECT_EQ(r[0].out, UINT64_MAX);
      }});
  cases.push_back(Case{
      "an app and a range filter entries out",
      [] {
        Days days(6);
        for (int d = 0; d < 6; ++d) {
          for (int e = 0; e < 300; ++e) {
            days[static_cast<size_t>(d)].push_back(
                Conn(e % 3 ? "/a.app" : "/b.app", fmt::format("10.1.{}.{}", e / 100, (e + d * 40) % 256),
                     e % 2 ? "tcp" : "udp", static_cast<uint64_t>(e % 13), 1, T(d * 1000 + e), T(d * 1000 + e + 50),
                     e % 5 ? fmt::format("h{}-{}.example", e, d) : ""));
          }
        }
        return days;
      },
      ConnFilter{"/b.app", T(1100), T(4200)}, 25,
      [](const std::vector<ConnAgg>& r) {
        ASSERT_EQ(r.size(), 25u);
        for (const ConnAgg& c : r) EXPECT_EQ(c.app, "/b.app");
      }});
  cases.push_back(Case{
      "an app no day holds",
      [] { return Days{{Conn("a", "10.0.0.1", "tcp", 1, 1, T(1), T(2))}}; },
      ConnFilter{"nobody", T(0), T(4000000000)}, 0,
      [](const std::vector<ConnAgg>& r) { EXPECT_TRUE(r.empty()); }});
  cases.push_back(Case{
      "long remotes, empty texts and many keys per slot",
      [] {
        Days days(3);
        for (int d = 0; d < 3; ++d) {
          for (int e = 0; e < 3000; ++e) {
            std::string remote = e % 7 ? fmt::format("2001:db8:{:x}::{:x}", e, d % 2) : std::string(60 + e % 5, 'r');
            days[static_cast<size_t>(d)].push_back(Conn(e % 11 ? "/x.app" : "", remote, e % 17 ? "tcp" : "",
                                                        static_cast<uint64_t>((e * 31 + d) % 97), 0, T(e, d),
                                                        T(e + 10, 999999999 - d), e % 2 ? "" : "d.example"));
          }
        }
        return days;
      },
      kAll, 0,
      [](const std::vector<ConnAgg>& r) { EXPECT_GT(r.size(), 3000u); }});
  // More keys than the trim keeps, most of them tied at a few totals, so the
  // trims decide among ties: the earliest added stay, as in one table.
  auto tied = [](int count, int perDay, int newPerDay) {
    return [=] {
      Days days(static_cast<size_t>(count));
      for (int d = 0; d < count; ++d) {
        for (int e = 0; e < perDay; ++e) {
          const int id = d * newPerDay + e;  // some seen the day before
          days[static_cast<size_t>(d)].push_back(Conn(fmt::format("/app{}.app", id % 50),
                                                      fmt::format("10.{}.{}.{}", id >> 16, (id >> 8) & 255, id & 255),
                                                      id % 3 ? "tcp" : "udp", static_cast<uint64_t>(id % 4), 0,
                                                      T(d * 86400 + e), T(d * 86400 + e + 60),
                                                      id % 2 ? fmt::format("h{}.example", d) : ""));
        }
      }
      return days;
    };
  };
  cases.push_back(Case{"trims keep the earliest of the tied keys", tied(6, 750, 600), kAll, 0,
                       [](const std::vector<ConnAgg>& r) {
                         EXPECT_GE(r.size(), 1000u);
                         EXPECT_LT(r.size(), 750u + 5u * 600u);  // trims happened
                       },
                       2000, 1000});
  cases.push_back(Case{"trims at the query's sizes", tied(4, 70000, 65000), kAll, 0,
                       [](const std::vector<ConnAgg>& r) { EXPECT_EQ(r.size(), ConnMerge::kTrimTo); }, ConnMerge::kTrimAbove,
                       ConnMerge::kTrimTo, {3}});
  return cases;
}

// Each day written out as a table and opened in place, as the store keeps
// them; `buffers` holds the bytes the tables read.
bool OpenDays(const Days& days, std::vector<endpoints::TableBuffer>& buffers, std::vector<endpoints::Table>& tables) {
  for (const auto& day : days) buffers.push_back(endpoints::Encode(day, endpoints::Source{}));
  for (const endpoints::TableBuffer& b : buffers) {
    endpoints::Table t;
    if (!endpoints::Open(b, endpoints::Source{}, t)) return false;
    tables.push_back(t);
  }
  return true;
}

TEST(ConnMergeTest, SplitMergeEqualsOneTable) {
  for (const Case& c : Cases()) {
    const Days days = c.days();
    const auto want = Serial(days, c.filter, c.limit, c.above, c.to);
    c.check(want);
    std::vector<endpoints::TableBuffer> buffers;
    std::vector<endpoints::Table> tables;
    ASSERT_TRUE(OpenDays(days, buffers, tables)) << c.name;
    for (size_t parts : c.parts) {
      for (size_t batch : {size_t{1}, days.size()}) {
        ExpectSame(Split(tables, c.filter, c.limit, parts, batch, c.above, c.to), want,
                   fmt::format("{} ({} parts, {} days per fold)", c.name, parts, batch));
      }
    }
  }
}

// Days folded on top of a kept state (the merge of the days before, written
// out as a table) answer as the merge of all the days does, or decline when
// a trim would change the answer; a case without trims is always answered.
TEST(StateFoldTest, FoldOnTopOfAStateEqualsOneTable) {
  for (const Case& c : Cases()) {
    const Days days = c.days();
    if (days.size() < 2) continue;
    const auto want = Serial(days, c.filter, c.limit, c.above, c.to);
    std::vector<endpoints::TableBuffer> buffers;
    std::vector<endpoints::Table> tables;
    ASSERT_TRUE(OpenDays(days, buffers, tables)) << c.name;
    // Without more entries than the merge keeps, no trim can be due.
    size_t entries = 0;
    for (const auto& day : days) entries += day.size();
    const bool trimless = entries <= c.above;
    for (size_t kept : {size_t{1}, days.size() - 1}) {
      ConnMerge merge(c.parts.back(), c.above, c.to);
      merge.Fold(std::span<const endpoints::Table>(tables.data(), kept), c.filter);
      const ConnMerge::StateList list = merge.State();
      const endpoints::TableBuffer stateBytes =
          endpoints::Encode(list.size(), [&](size_t i) { return list[i]; }, endpoints::Source{});
      endpoints::Table state;
      ASSERT_TRUE(endpoints::Open(stateBytes, endpoints::Source{}, state));
      for (size_t parts : {size_t{1}, size_t{3}}) {
        StateFold fold(state, parts, c.above, c.to);
        bool folded = true;
        for (size_t d = kept; d < tables.size() && folded; ++d) folded = fold.Fold(tables[d], c.filter);
        std::optional<std::vector<ConnAgg>> got;
        if (folded) got = fold.TakeLargest(c.limit);
        const std::string what = fmt::format("{} ({} days kept, {} parts)", c.name, kept, parts);
        if (!got) {
          EXPECT_FALSE(trimless) << what << ": declined without a trim";
          continue;
        }
        ExpectSame(*got, want, what);
      }
    }
  }
}

}  // namespace
}  // namespace rr::history

namespace rr::history {
namespace {

// A table read in place is refused whole when any one byte of it is damaged,
// when it is cut or grown, when it was made from another day file version,
// or when its bytes are not aligned for reading in place.
TEST(EndpointTableOpenTest, AnyDamageIsRefused) {
  const std::vector<ConnAgg> conns = {
      Conn("/a.app", "10.0.0.1", "tcp", 5, 6, T(10, 1), T(20, 2), "a.example"),
      Conn("/a.app", "2001:db8::7", "udp", UINT64_MAX, 0, T(-5, 999999999, -18000), T(30)),
      Conn("name:curl", std::string(70, 'r'), "tcp", 0, 1, T(1), T(2), "b.example"),
  };
  const endpoints::Source src{4096, 77, 1700000000, 123};
  const endpoints::TableBuffer encoded = endpoints::Encode(conns, src);
  const std::string good(encoded.data(), encoded.size());
  endpoints::Table t;
  ASSERT_TRUE(endpoints::Open(good, src, t));
  ASSERT_EQ(t.size(), conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    EXPECT_EQ(t.text(t.rec(i).remote), conns[i].remote);
    EXPECT_EQ(t.text(t.rec(i).domain), conns[i].domain);
  }
  uint32_t id = 0;
  EXPECT_TRUE(t.find("name:curl", id));
  EXPECT_EQ(t.text(id), "name:curl");
  EXPECT_FALSE(t.find("/b.app", id));

  for (size_t at = 0; at < good.size(); ++at) {
    for (unsigned char bit : {0x01, 0x80}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ bit);
      EXPECT_FALSE(endpoints::Open(bad, src, t)) << "byte " << at << " bit " << int(bit);
      EXPECT_EQ(t.size(), 0u);
    }
  }
  std::string grown = good + std::string(8, '\0');
  EXPECT_FALSE(endpoints::Open(grown, src, t));
  EXPECT_FALSE(endpoints::Open(std::string_view(good).substr(0, good.size() - 8), src, t));
  EXPECT_FALSE(endpoints::Open(good, endpoints::Source{4096, 77, 1700000000, 124}, t));
  // The same bytes one byte off their alignment.
  std::string shifted(good.size() + 1, '\0');
  std::copy(good.begin(), good.end(), shifted.begin() + 1);
  EXPECT_FALSE(endpoints::Open(std::string_view(shifted).substr(1), src, t));
}

}  // namespace
}  // namespace rr::history
