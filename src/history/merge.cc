#include "history/merge.h"

#include <algorithm>
#include <barrier>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"

namespace rr::history {
namespace {

constexpr uint32_t kUnknown = UINT32_MAX;

// The part a key hash belongs to. The slot index uses the low bits, the
// part the high ones.
size_t PartOf(uint64_t hash, size_t parts) { return static_cast<size_t>((hash >> 32) % parts); }

uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

template <class T>
void Prefetch(const T* p) {
  __builtin_prefetch(p);
}

}  // namespace

// What a trim keeps: the entries ranked at or before (total, seq), ranked by
// total, largest first, then by seq, earliest first.
struct ConnMerge::Trim {
  uint64_t total = 0;
  uint64_t seq = 0;
};

// (total, seq) of every key, ranked to find where a trim cuts.
struct ConnMerge::Rank {
  std::vector<std::pair<uint64_t, uint64_t>, BigAlloc<std::pair<uint64_t, uint64_t>>> keys;
};

class ConnMerge::Part {
 public:
  // Two cache lines; remotes up to kInline bytes (every address text) are
  // kept inside, so a key is compared without reading anything else.
  static constexpr size_t kInline = 40;
  struct alignas(64) Entry {
    uint64_t hash;
    uint64_t in;
    uint64_t out;
    uint64_t seq;  // day << 32 | index in the day: the order a single table adds keys in
    base::Time first;
    base::Time last;
    uint32_t app;    // ids in names_
    uint32_t proto;
    const char* domain;  // in texts_
    uint32_t domainLen;
    uint32_t remoteLen;
    union {
      char inline_[kInline];
      const char* far;  // in texts_ when remoteLen > kInline
    } remote;

    std::string_view remoteText() const {
      return remoteLen <= kInline ? std::string_view(remote.inline_, remoteLen) : std::string_view(remote.far, remoteLen);
    }
    uint64_t total() const { return AddSat(in, out); }
  };
  static_assert(sizeof(Entry) == 128);

  // The part's own open-addressing index rather than Abseil's
  // flat_hash_set of entry indexes: measured over "history.connections" of
  // 30 days x 20,000 endpoints (cost_bench, first query and 5 warm ones,
  // callgrind), the fold took 219 M instructions with it against 343 M
  // with Abseil's (probe by entry index, prefetching its group), which
  // cannot look ahead to the entries themselves as foldDay does.
  struct Slot {
    uint32_t tag;  // TagOf the key's hash
    uint32_t idx;  // 0 = free, else entry index + 1
  };

  Part() { names_.push_back(std::string_view()); }

  size_t size() const { return entries_.size(); }
  // Slots for about `keys` keys and entry room for `most` before folding;
  // the entries' pages are only taken when used.
  void expect(size_t keys, size_t most) {
    reserve(keys);
    if (entries_.capacity() < most) entries_.reserve(most);
  }
  const std::vector<Entry, BigAlloc<Entry>>& entries() const { return entries_; }
  std::string_view name(uint32_t id) const { return names_[id]; }
  // The entry with its texts (they live in the part).
  ConnView view(const Entry& e) const {
    ConnView v;
    v.app = name(e.app);
    v.remote = e.remoteText();
    v.domain = e.domain == nullptr ? std::string_view() : std::string_view(e.domain, e.domainLen);
    v.proto = name(e.proto);
    v.in = e.in;
    v.out = e.out;
    v.first = e.first;
    v.last = e.last;
    v.hash = e.hash;
    return v;
  }

  // Folds the entries `mine` (indices in day order) of the day's table `t`.
  template <class List>
  void foldDay(const endpoints::Table& t, uint64_t day, const List& mine) {
    if (mine.empty()) return;
    const endpoints::Rec* recs = t.recs();
    ids_.assign(t.strings(), kUnknown);
    reserve(entries_.size() + mine.size());

    // Looks ahead: the slot of the entry kFar ahead is fetched, and for the
    // one kNear ahead the entry its slot points to, so the fold mostly finds
    // both in the cache.
    constexpr size_t kFar = 16, kNear = 8;
    const size_t n = mine.size();
    const size_t mask = slots_.size() - 1;
    for (size_t k = 0; k < n; ++k) {
      if (k + kFar < n) Prefetch(&slots_[recs[mine[k + kFar]].hash & mask]);
      if (k + kNear < n) {
        const uint64_t h = recs[mine[k + kNear]].hash;
        const Slot s = slots_[h & mask];
        if (s.idx != 0 && s.tag == TagOf(h)) {
          const char* e = reinterpret_cast<const char*>(&entries_[s.idx - 1]);
          Prefetch(e);
          Prefetch(e + 64);
        }
      }
      fold(t, recs[mine[k]], (day << 32) | mine[k]);
    }
  }

  // Totals and sequence numbers of the entries, for deciding a trim.
  template <class V>
  void collect(V& rank) const {
    for (const Entry& e : entries_) rank.emplace_back(e.total(), e.seq);
  }

  void trim(const Trim& t) {
    size_t out = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      const uint64_t total = e.total();
      if (total > t.total || (total == t.total && e.seq <= t.seq)) {
        if (out != i) entries_[out] = e;
        ++out;
      }
    }
    entries_.resize(out);
    // The texts of the entries that went are given back: the survivors'
    // texts move to fresh storage.
    const TextBlocks old = texts_.Release();
    for (Entry& e : entries_) {
      if (e.domainLen > 0) e.domain = keep(std::string_view(e.domain, e.domainLen));
      if (e.remoteLen > kInline) e.remote.far = keep(std::string_view(e.remote.far, e.remoteLen));
    }
    rehash(SlotsFor(out));
  }

  void clear() {
    decltype(entries_)().swap(entries_);
    decltype(slots_)().swap(slots_);
    texts_.Clear();
  }

 private:
  // At most two thirds full.
  static size_t SlotsFor(size_t keys) {
    size_t slots = 1024;
    while (slots < keys + keys / 2 + 2) slots *= 2;
    return slots;
  }

  // Room for `keys` keys without growing while folding.
  void reserve(size_t keys) {
    if (keys + keys / 2 + 2 > slots_.size()) rehash(SlotsFor(keys));
    if (entries_.capacity() < keys) entries_.reserve(std::max(keys, entries_.capacity() * 3 / 2));
  }

  void rehash(size_t slots) {
    slots_.assign(slots, Slot{0, 0});
    const size_t mask = slots - 1;
    for (size_t idx = 0; idx < entries_.size(); ++idx) {
      size_t i = entries_[idx].hash & mask;
      while (slots_[i].idx != 0) i = (i + 1) & mask;
      slots_[i] = Slot{TagOf(entries_[idx].hash), static_cast<uint32_t>(idx + 1)};
    }
  }

  const char* keep(std::string_view s) { return texts_.Keep(s).data(); }

  // The part's id of the day's text `id` (apps and protocols: few texts,
  // shared by every entry).
  uint32_t idOf(const endpoints::Table& t, uint32_t id) {
    uint32_t& known = ids_[id];
    if (known != kUnknown) return known;
    const std::string_view s = t.text(id);
    auto it = nameIds_.find(s);
    if (it == nameIds_.end()) {
      auto kept = nameIds_.emplace(std::string(s), static_cast<uint32_t>(names_.size())).first;
      names_.push_back(kept->first);
      it = kept;
    }
    known = it->second;
    return known;
  }

  void setDomain(Entry& e, std::string_view d) {
    e.domain = keep(d);
    e.domainLen = static_cast<uint32_t>(d.size());
  }

  void fold(const endpoints::Table& t, const endpoints::Rec& r, uint64_t seq) {
    const uint32_t app = idOf(t, r.app);
    const uint32_t proto = idOf(t, r.proto);
    const std::string_view remote = t.text(r.remote);
    const uint32_t tag = TagOf(r.hash);
    const size_t mask = slots_.size() - 1;
    size_t i = r.hash & mask;
    for (; slots_[i].idx != 0; i = (i + 1) & mask) {
      if (slots_[i].tag != tag) continue;
      Entry& c = entries_[slots_[i].idx - 1];
      if (c.hash != r.hash || c.app != app || c.proto != proto || c.remoteText() != remote) continue;
      c.in = AddSat(c.in, r.in);
      c.out = AddSat(c.out, r.out);
      if (r.first().Before(c.first)) c.first = r.first();
      if (c.last.Before(r.last())) {
        c.last = r.last();
        const std::string_view d = t.text(r.domain);
        if (!d.empty() && d != std::string_view(c.domain, c.domainLen)) setDomain(c, d);
      } else if (c.domainLen == 0) {
        const std::string_view d = t.text(r.domain);
        if (!d.empty()) setDomain(c, d);
      }
      return;
    }
    Entry e;
    e.hash = r.hash;
    e.in = r.in;
    e.out = r.out;
    e.seq = seq;
    e.first = r.first();
    e.last = r.last();
    e.app = app;
    e.proto = proto;
    e.domain = nullptr;
    e.domainLen = 0;
    if (const std::string_view d = t.text(r.domain); !d.empty()) setDomain(e, d);
    e.remoteLen = static_cast<uint32_t>(remote.size());
    if (remote.size() <= kInline) {
      std::memcpy(e.remote.inline_, remote.data(), remote.size());
    } else {
      e.remote.far = keep(remote);
    }
    entries_.push_back(e);
    slots_[i] = Slot{tag, static_cast<uint32_t>(entries_.size())};
  }

  std::vector<Entry, BigAlloc<Entry>> entries_;
  std::vector<Slot, BigAlloc<Slot>> slots_;  // power-of-two size, at most two thirds full
  TextBlocks texts_;
  std::vector<std::string_view> names_;  // id -> text (0: empty), into nameIds_' keys
  std::unordered_map<std::string, uint32_t, TextHash, TextEq> nameIds_;
  // Per day: its text ids -> names_ ids.
  std::vector<uint32_t, BigAlloc<uint32_t>> ids_;
};

ConnMerge::ConnMerge(size_t parts, size_t trimAbove, size_t trimTo)
    : trimAbove_(trimAbove), trimTo_(std::max<size_t>(1, std::min(trimTo, trimAbove))) {
  parts_.resize(std::max<size_t>(parts, 1));
  for (auto& p : parts_) p = std::make_unique<Part>();
}

ConnMerge::~ConnMerge() = default;

size_t ConnMerge::size() const {
  size_t n = 0;
  for (const auto& p : parts_) n += p->size();
  return n;
}

bool ConnMerge::planTrim(Trim& t) {
  const size_t total = size();
  if (total <= trimAbove_) return false;
  Rank rank;  // freed as soon as the cut is known: it is as large as the keys
  auto& keys = rank.keys;
  keys.reserve(total);
  for (const auto& p : parts_) p->collect(keys);
  // The trimTo_-th by total, then (among equal totals) the earliest added.
  std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(trimTo_ - 1), keys.end(),
                   [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  t.total = keys[trimTo_ - 1].first;
  t.seq = keys[trimTo_ - 1].second;
  return true;
}

void ConnMerge::Fold(std::span<const endpoints::Table> days, const ConnFilter& filter) {
  foldPicked(days, [&](size_t d, auto&& add) { ForCounting(days[d], filter, add); });
}

void ConnMerge::Fold(std::span<const endpoints::Table> days, std::span<const std::span<const uint32_t>> entries) {
  foldPicked(days, [&](size_t d, auto&& add) {
    for (const uint32_t i : entries[d]) add(i);
  });
}

template <class Pick>
void ConnMerge::foldPicked(std::span<const endpoints::Table> days, const Pick& pick) {
  const size_t parts = parts_.size();
  const uint64_t firstDay = day_;
  day_ += days.size();

  // The parts meet after a day only when the table may then hold more than
  // trimAbove_ keys: at most the keys at the last meeting plus every entry
  // of the days since. Every worker works out the same meetings.
  Trim trim;
  bool trimDue = false;
  bool scanning = true;
  size_t synced = synced_;
  base::Mutex errMu;  // guards error; a leaf
  std::exception_ptr error;
  auto met = [&]() noexcept {
    if (scanning) {  // the meeting after the scan
      scanning = false;
      return;
    }
    try {
      trimDue = planTrim(trim);
    } catch (...) {
      trimDue = false;
      base::MutexLock lock(errMu);
      if (!error) error = std::current_exception();
    }
    synced = trimDue ? trimTo_ : size();
  };
  std::barrier meeting(static_cast<std::ptrdiff_t>(parts), met);

  // First every worker sorts the picked entries of some of the days into
  // the parts' lists (one pass over each day), then each folds its lists.
  std::vector<std::vector<uint32_t, BigAlloc<uint32_t>>> lists(days.size() * parts);
  auto scan = [&](size_t d) {
    const endpoints::Table& t = days[d];
    for (size_t p = 0; p < parts; ++p) lists[d * parts + p].reserve(t.size() / parts + t.size() / 8 + 16);
    const endpoints::Rec* recs = t.recs();
    pick(d, [&](size_t i) { lists[d * parts + PartOf(recs[i].hash, parts)].push_back(static_cast<uint32_t>(i)); });
  };

  // The table grows at most to the keys it holds plus the days' entries,
  // and above trimAbove_ only by one day; the parts share it about evenly.
  size_t records = 0, largest = 0;
  for (const endpoints::Table& t : days) {
    records += t.size();
    largest = std::max(largest, t.size());
  }
  // A merge that never trims reaches only what it holds plus the days.
  const size_t reach = trimAbove_ == kNoTrim ? synced_ + records : trimAbove_ + largest;
  const size_t expect = std::min(synced_ + records, reach) / parts;
  // Room for the most the part may reach, so it never moves: only the pages
  // used are taken.
  const size_t most = reach / parts * 5 / 4 + 1024;

  auto work = [&](size_t p) {
    Part& part = *parts_[p];
    size_t bound = synced_;
    try {
      for (size_t d = p; d < days.size(); d += parts) scan(d);
      meeting.arrive_and_wait();
      part.expect(expect + expect / 4 + 64, most);
      for (size_t d = 0; d < days.size(); ++d) {
        part.foldDay(days[d], firstDay + d, lists[d * parts + p]);
        std::vector<uint32_t, BigAlloc<uint32_t>>().swap(lists[d * parts + p]);
        bound += days[d].size();
        if (bound <= trimAbove_) continue;
        meeting.arrive_and_wait();
        if (trimDue) part.trim(trim);
        meeting.arrive_and_wait();  // every part trimmed before the next day
        bound = synced;
      }
    } catch (...) {
      {
        base::MutexLock lock(errMu);
        if (!error) error = std::current_exception();
      }
      meeting.arrive_and_drop();
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  for (size_t p = 1; p < parts; ++p) threads.emplace_back(work, p);
  work(0);
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
  synced_ = size();
}

ConnMerge::StateList ConnMerge::State() const {
  StateList st;
  st.merge_ = this;
  st.order_.reserve(size());
  for (size_t p = 0; p < parts_.size(); ++p) {
    const auto& entries = parts_[p]->entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      st.order_.push_back(StateList::At{entries[i].seq, static_cast<uint32_t>(p), static_cast<uint32_t>(i)});
    }
  }
  std::sort(st.order_.begin(), st.order_.end(), [](const StateList::At& a, const StateList::At& b) { return a.seq < b.seq; });
  return st;
}

ConnView ConnMerge::StateList::operator[](size_t i) const {
  const At& at = order_[i];
  const Part& p = *merge_->parts_[at.part];
  return p.view(p.entries()[at.idx]);
}

std::vector<ConnAgg> ConnMerge::TakeLargest(size_t limit) {
  // The totals beside the references: the sort reads an entry only on a
  // tie.
  struct Ref {
    uint64_t total;
    const Part* part;
    const Part::Entry* e;
  };
  std::vector<Ref, BigAlloc<Ref>> refs;
  refs.reserve(size());
  for (const auto& p : parts_) {
    for (const Part::Entry& e : p->entries()) refs.push_back(Ref{e.total(), p.get(), &e});
  }
  auto rank = [](const Ref& r) {
    return ConnRank{r.total, r.part->name(r.e->app), r.e->remoteText(), r.part->name(r.e->proto)};
  };
  auto larger = [&](const Ref& x, const Ref& y) {
    if (x.total != y.total) return x.total > y.total;
    return rank(x) < rank(y);
  };
  SortFirst(refs, limit, larger);
  std::vector<ConnAgg> out;
  out.reserve(refs.size());
  for (const Ref& r : refs) out.push_back(AggOf(r.part->view(*r.e)));
  for (auto& p : parts_) p->clear();
  synced_ = 0;
  return out;
}

void ConnMerge::AppendTotals(std::vector<uint64_t, BigAlloc<uint64_t>>& out) const {
  out.reserve(out.size() + size());
  for (const auto& p : parts_) {
    for (const Part::Entry& e : p->entries()) out.push_back(e.total());
  }
}

// An index of a table's keys by hash: the entry indexes in a flat
// open-addressing table probed by the hash the records keep. Against
// Abseil's flat_hash_set of entry indexes (the same hash, the texts
// compared on a match) over "history.connections" of 30 days x 20,000
// endpoints with a busy today (cost_bench, callgrind): 19 M instructions
// to make and search this one, 76 M for Abseil's.
class StateFold::KeyIndex {
 public:
  explicit KeyIndex(const endpoints::Table& t) : t_(t) {
    size_t n = 1024;
    while (n < 2 * t.size()) n *= 2;
    slots_.assign(n, 0);
    const size_t mask = n - 1;
    for (size_t i = 0; i < t.size(); ++i) {
      size_t s = t.rec(i).hash & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<uint32_t>(i + 1);
    }
  }

  // The index of the entry with the key of `other`'s entry `r`, or -1.
  ptrdiff_t find(const endpoints::Table& other, const endpoints::Rec& r) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = r.hash & mask; slots_[s] != 0; s = (s + 1) & mask) {
      const endpoints::Rec& c = t_.rec(slots_[s] - 1);
      if (c.hash == r.hash && t_.text(c.app) == other.text(r.app) && t_.text(c.remote) == other.text(r.remote) &&
          t_.text(c.proto) == other.text(r.proto)) {
        return static_cast<ptrdiff_t>(slots_[s] - 1);
      }
    }
    return -1;
  }

 private:
  const endpoints::Table& t_;
  std::vector<uint32_t, BigAlloc<uint32_t>> slots_;  // 0 = free, else entry index + 1
};

StateFold::StateFold(const endpoints::Table& state, size_t parts, size_t trimAbove, size_t trimTo)
    : state_(state),
      trimAbove_(trimAbove),
      trimTo_(std::max<size_t>(1, std::min(trimTo, trimAbove))),
      top_(parts, ConnMerge::kNoTrim) {}

StateFold::~StateFold() = default;

bool StateFold::Fold(const endpoints::Table& day, const ConnFilter& filter) {
  if (trimDue_) return false;
  // The state entries of keys the day touches for the first time go into
  // top_ before the day's own entries, so each key folds in day order.
  std::vector<uint32_t, BigAlloc<uint32_t>> fromState, fromDay;
  ForCounting(day, filter, [&](size_t i) {
    if (!index_) {
      index_ = std::make_unique<KeyIndex>(state_);
      touched_.assign(state_.size(), 0);
    }
    fromDay.push_back(static_cast<uint32_t>(i));
    const ptrdiff_t at = index_->find(day, day.rec(i));
    if (at >= 0 && touched_[static_cast<size_t>(at)] == 0) {
      touched_[static_cast<size_t>(at)] = 1;
      fromState.push_back(static_cast<uint32_t>(at));
      ++touchedCount_;
    }
  });
  if (!fromDay.empty()) {
    std::sort(fromState.begin(), fromState.end());
    const endpoints::Table tables[] = {state_, day};
    const std::span<const uint32_t> entries[] = {fromState, fromDay};
    top_.Fold(tables, entries);
  }
  const size_t added = top_.size() - touchedCount_;  // keys the state does not hold
  trimDue_ = state_.size() + added > trimAbove_;
  return true;
}

std::optional<std::vector<ConnAgg>> StateFold::TakeLargest(size_t limit) {
  // A trim after the last day keeps the trimTo_ largest: only an answer of
  // fewer entries can stay the same.
  if (trimDue_ && (limit == 0 || limit > trimTo_)) return std::nullopt;
  const endpoints::Table& state = state_;
  auto rankOf = [&](uint32_t i) {
    const endpoints::Rec& r = state.rec(i);
    return ConnRank{AddSat(r.in, r.out), state.text(r.app), state.text(r.remote), state.text(r.proto)};
  };
  // The untouched state entries with their totals beside them: the sort
  // reads 16 bytes per entry, and a record's texts only on a tie.
  struct Ranked {
    uint64_t total;
    uint32_t i;
  };
  std::vector<Ranked, BigAlloc<Ranked>> fromState;
  fromState.reserve(state.size());
  const endpoints::Rec* recs = state.recs();
  for (size_t i = 0; i < state.size(); ++i) {
    if (touched_.empty() || touched_[i] == 0) {
      fromState.push_back(Ranked{AddSat(recs[i].in, recs[i].out), static_cast<uint32_t>(i)});
    }
  }
  std::vector<uint64_t, BigAlloc<uint64_t>> totals;  // of every key, when a trim is due
  if (trimDue_) {
    totals.reserve(fromState.size() + top_.size());
    for (const Ranked& r : fromState) totals.push_back(r.total);
    top_.AppendTotals(totals);
  }
  SortFirst(fromState, limit, [&](const Ranked& a, const Ranked& b) {
    if (a.total != b.total) return a.total > b.total;
    return rankOf(a.i) < rankOf(b.i);
  });
  std::vector<ConnAgg> fromTop = top_.TakeLargest(limit);
  auto rankOfAgg = [](const ConnAgg& c) { return ConnRank{AddSat(c.in, c.out), c.app, c.remote, c.proto}; };
  std::vector<ConnAgg> out;
  const size_t all = fromState.size() + fromTop.size();
  out.reserve(limit > 0 ? std::min(limit, all) : all);
  size_t i = 0, j = 0;
  while ((limit == 0 || out.size() < limit) && (i < fromState.size() || j < fromTop.size())) {
    if (j == fromTop.size() || (i < fromState.size() && rankOf(fromState[i].i) < rankOfAgg(fromTop[j]))) {
      const endpoints::Rec& r = state.rec(fromState[i++].i);
      out.push_back(AggOf(ConnView{state.text(r.app), state.text(r.remote), state.text(r.domain),
                                   state.text(r.proto), r.in, r.out, r.first(), r.last(), r.hash}));
    } else {
      out.push_back(std::move(fromTop[j++]));
    }
  }
  if (trimDue_) {
    // The trim's threshold: the trimTo_-th largest total.
    std::nth_element(totals.begin(), totals.begin() + static_cast<ptrdiff_t>(trimTo_ - 1), totals.end(),
                     std::greater<>());
    if (out.size() < limit || AddSat(out.back().in, out.back().out) <= totals[trimTo_ - 1]) return std::nullopt;
  }
  return out;
}

}  // namespace rr::history
