// The history's internal tables and helpers: endpoint entries read in
// place (ConnView), the order of an answer (ConnRank), text blocks, the
// single-table fold (ConnTable) and the query helpers. Not part of the
// store's public surface: only the history's own sources and tests include
// this header.
//
// Thread safety: as said per type; the free functions are stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "history/big_alloc.h"
#include "history/history.h"

namespace rr::history {

// One endpoint entry whose texts live elsewhere (a day's table as read).
// `hash` is ConnTable::HashOf(app, remote, proto).
struct ConnView {
  std::string_view app;
  std::string_view remote;
  std::string_view domain;
  std::string_view proto;
  uint64_t in = 0;
  uint64_t out = 0;
  base::Time first;
  base::Time last;
  uint64_t hash = 0;
};

// A copy of `v` that owns its texts.
ConnAgg AggOf(const ConnView& v);

// Where an endpoint stands in an answer: in + out largest first, then by
// app, remote and protocol, each ascending as text.
struct ConnRank {
  uint64_t total;
  std::string_view app;
  std::string_view remote;
  std::string_view proto;

  bool operator<(const ConnRank& o) const {
    if (total != o.total) return total > o.total;
    if (app != o.app) return app < o.app;
    if (remote != o.remote) return remote < o.remote;
    return proto < o.proto;
  }
};

// Texts copied into blocks (64 KiB, growing to 2 MiB) that are freed
// together: no allocation per text. Not thread-safe.
class TextBlocks {
 public:
  TextBlocks() = default;
  ~TextBlocks();
  TextBlocks(TextBlocks&& o) noexcept;
  TextBlocks& operator=(TextBlocks&& o) noexcept;
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;

  // A copy of `s` that stays where it is until the blocks are freed.
  std::string_view Keep(std::string_view s);
  // Hands every block over to the result (whose destruction frees them)
  // and starts empty, so texts still wanted can be kept again first.
  TextBlocks Release();
  // Frees every block.
  void Clear() { Release(); }

 private:
  // Each block twice the last, from kFirst up to kMost: a few texts stay
  // small, many fill large blocks that the system backs with huge pages.
  static constexpr size_t kFirst = size_t{64} << 10;
  static constexpr size_t kMost = size_t{2} << 20;
  struct Block {
    char* data;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;
  size_t cap_ = 0;
};

// One endpoint table folded on one thread: endpoints keyed by app, remote
// and protocol, in one flat open-addressing index over compact entries
// whose texts the table keeps in its own blocks. History::Connections folds
// with ConnMerge (merge.h), split over threads, which gives the same
// result as this table. Not thread-safe; owned by one user.
class ConnTable {
 public:
  static uint64_t HashOf(std::string_view app, std::string_view remote, std::string_view proto);

  ConnTable();
  ~ConnTable();
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  size_t size() const { return entries_.size(); }

  // Folds one day's entry in (`hash` is HashOf its key). Days must come in
  // order: a new key takes the entry; an existing one adds the byte counts,
  // keeps the earlier first and the later last time, takes the incoming
  // domain when the incoming last time is later and the domain is not
  // empty, and otherwise fills an empty domain from the incoming one.
  void Merge(ConnAgg&& entry, uint64_t hash);
  // The same for an entry read from a day's table; its texts are copied
  // when kept.
  void Merge(const ConnView& entry);

  // Keeps the `count` largest entries by in + out (only when it holds more):
  // every entry below the count-th largest total goes, then entries tied at
  // that total until `count` remain.
  void Trim(size_t count);

  // The entries, in no particular order; leaves the table empty.
  std::vector<ConnAgg> Take();
  // The `limit` largest entries (all when 0), largest in + out first, then
  // by app, remote and protocol; leaves the table empty.
  std::vector<ConnAgg> TakeLargest(size_t limit);

 private:
  struct Entry {
    uint64_t hash;
    std::string_view app;  // texts in texts_
    std::string_view remote;
    std::string_view proto;
    std::string_view domain;
    uint64_t in;
    uint64_t out;
    base::Time first;
    base::Time last;
  };
  static ConnAgg aggOf(const Entry& e);
  std::string_view keep(std::string_view s) { return texts_.Keep(s); }
  std::string_view keepShared(std::string_view s);  // one copy per text (apps, protocols)
  void rebuild(size_t slots);
  void clear();

  std::vector<Entry, BigAlloc<Entry>> entries_;
  std::vector<uint32_t, BigAlloc<uint32_t>> slots_;  // 0 = free, else entry index + 1; power-of-two size
  TextBlocks texts_;
  std::unordered_set<std::string_view> shared_;  // views into texts_
};

void trimConns(ConnTable& table, size_t count);

// Resolution of a series over [from, to] asked at `now`.
std::string historyStep(base::Time from, base::Time to, base::Time now);


// Runs fn(0) .. fn(count-1) on at most min(processors clamped to 1..8, count)
// threads; returns when all are done.
void inParallel(size_t count, const std::function<void(size_t)>& fn);


// Host part of a remote endpoint text: "[2001:db8::1]:443" -> "2001:db8::1",
// "10.0.0.5:53" -> "10.0.0.5".
std::string remoteHost(std::string_view endpoint);
std::string_view remoteHostView(std::string_view endpoint);

}  // namespace rr::history
