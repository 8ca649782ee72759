// The endpoint merge of History::Connections, split by key hash over worker
// threads.
//
// Part p of n holds exactly the keys whose hash falls in p and folds, over
// every day in day order, only the entries of those keys. So each key sees
// the same entries in the same order as in one table (ConnTable), and the
// fold (order-dependent through the domain rule) gives the same result.
// After every day on which the whole table holds more than kTrimAbove keys,
// it is trimmed to kTrimTo over all parts at once, keys tied at the
// threshold kept in the order one table keeps them (the earliest added
// first), so trimming gives the same result too.
//
// The merge reads the days' tables in place and copies texts only into the
// entries it keeps.
//
// StateFold folds days on top of a kept state (the merge of earlier days,
// written out as a table) with the same merge, touching only the keys the
// days bring.
//
// Thread safety: not thread-safe; owned by one query. Fold runs its own
// worker threads and returns when they are done.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "history/history.h"
#include "history/endpoints.h"

namespace rr::history {

// Orders `v` by `before` and keeps only its first `limit` elements (all
// when 0).
template <class Vector, class Less>
void SortFirst(Vector& v, size_t limit, Less before) {
  if (limit > 0 && v.size() > limit) {
    std::partial_sort(v.begin(), v.begin() + static_cast<ptrdiff_t>(limit), v.end(), before);
    v.resize(limit);
  } else {
    std::sort(v.begin(), v.end(), before);
  }
}

// Which entries of the days count.
struct ConnFilter {
  std::string_view app;  // empty: every app
  base::Time from;       // entries whose last time is before it do not count
  base::Time to;         // nor those whose first time is not before it
};

// Calls fn(i) for every entry i of `t` that counts under `filter`, in order.
template <class Fn>
void ForCounting(const endpoints::Table& t, const ConnFilter& filter, Fn&& fn) {
  uint32_t appId = 0;
  if (!filter.app.empty() && !t.find(filter.app, appId)) return;  // the app has no entry that day
  const endpoints::Rec* recs = t.recs();
  for (size_t i = 0; i < t.size(); ++i) {
    const endpoints::Rec& r = recs[i];
    if (!filter.app.empty() && r.app != appId) continue;
    if (r.last().Before(filter.from) || !r.first().Before(filter.to)) continue;
    fn(i);
  }
}

class ConnMerge {
 public:
  static constexpr size_t kTrimAbove = 200000;
  static constexpr size_t kTrimTo = 100000;
  // As trimAbove: the merge never trims.
  static constexpr size_t kNoTrim = SIZE_MAX;

  // `parts` worker threads (at least 1); a table above `trimAbove` keys
  // after a day is trimmed to `trimTo` (< trimAbove).
  explicit ConnMerge(size_t parts, size_t trimAbove = kTrimAbove, size_t trimTo = kTrimTo);
  ~ConnMerge();
  ConnMerge(const ConnMerge&) = delete;
  ConnMerge& operator=(const ConnMerge&) = delete;

  // Folds the counting entries of `days` (in day order, after the days of
  // earlier calls). The tables are only read during the call.
  void Fold(std::span<const endpoints::Table> days, const ConnFilter& filter);
  // The same for exactly the entries entries[d] (indices, ascending) of
  // each table days[d].
  void Fold(std::span<const endpoints::Table> days, std::span<const std::span<const uint32_t>> entries);

  // Keys held.
  size_t size() const;

  // Every key held, in the order one table would hold them (the order they
  // were added in): state[i] for i < state.size(). Its views point into the
  // merge, valid until it changes.
  class StateList {
   public:
    size_t size() const { return order_.size(); }
    ConnView operator[](size_t i) const;

   private:
    friend class ConnMerge;
    struct At {
      uint64_t seq;
      uint32_t part;
      uint32_t idx;
    };
    const ConnMerge* merge_ = nullptr;
    std::vector<At> order_;
  };
  StateList State() const;

  // The `limit` largest entries (all when 0), largest in + out first, then
  // by app, remote and protocol; leaves the merge empty.
  std::vector<ConnAgg> TakeLargest(size_t limit);

  // Appends the in + out total of every key held.
  void AppendTotals(std::vector<uint64_t, BigAlloc<uint64_t>>& out) const;

 private:
  class Part;
  struct Trim;
  struct Rank;

  // The trim after a day, decided over all parts; true when one is due.
  bool planTrim(Trim& t);
  // Folds, for every day d, the entries pick(d, add) passes to add(i).
  template <class Pick>
  void foldPicked(std::span<const endpoints::Table> days, const Pick& pick);

  const size_t trimAbove_;
  const size_t trimTo_;
  std::vector<std::unique_ptr<Part>> parts_;
  uint64_t day_ = 0;     // days folded so far
  size_t synced_ = 0;    // keys held at the last point all parts met
};

// Days folded on top of a kept state: the merge of earlier days written out
// as a table (ConnMerge::State). The keys the days touch are folded in a
// merge of their own, each starting from its state entry; the state's other
// entries are answered as they are. While the whole would hold no more than
// trimAbove keys that is the answer of the merge folding the state and then
// the days, at the cost of the days alone. Above it, the merge would trim:
// after the last day a trim keeps the trimTo largest, so an answer of
// fewer entries all above its threshold is the same; otherwise the caller
// must merge from the state.
//
// Thread safety: not thread-safe; owned by one query. The state's table
// must stay readable until TakeLargest.
class StateFold {
 public:
  StateFold(const endpoints::Table& state, size_t parts, size_t trimAbove, size_t trimTo);
  ~StateFold();
  StateFold(const StateFold&) = delete;
  StateFold& operator=(const StateFold&) = delete;

  // Folds the counting entries of the next day (only read during the
  // call); false when the merge would have trimmed after an earlier day,
  // which changes what follows.
  bool Fold(const endpoints::Table& day, const ConnFilter& filter);

  // The `limit` largest entries (all when 0), in ConnMerge::TakeLargest's
  // order; none when a trim after the last day would change them.
  std::optional<std::vector<ConnAgg>> TakeLargest(size_t limit);

 private:
  class KeyIndex;

  const endpoints::Table& state_;
  const size_t trimAbove_;
  const size_t trimTo_;
  ConnMerge top_;  // the keys the days touched; never trims
  std::unique_ptr<KeyIndex> index_;  // of the state's keys, made on first use
  std::vector<uint8_t, BigAlloc<uint8_t>> touched_;  // per state entry: folded into top_
  size_t touchedCount_ = 0;
  bool trimDue_ = false;  // the merge would trim after the last day folded
};

}  // namespace rr::history
