// The reference the endpoint merge is checked against: one table folded on
// one thread, endpoints keyed by app, remote and protocol, the days in
// order, with its own trim. ConnMerge (history/merge.h), split over
// threads and folding on top of kept states, must give what this gives.
//
// Thread safety: not thread-safe; owned by one test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "history/history.h"
#include "history/merge.h"
#include "history/tables.h"

namespace rr::history::testing {

class ConnTable {
 public:
  size_t size() const { return entries_.size(); }

  // Folds one day's entry in. Days must come in order: a new key takes the
  // entry; an existing one adds the byte counts, keeps the earlier first and
  // the later last time, takes the incoming domain when the incoming last
  // time is later and the domain is not empty, and otherwise fills an empty
  // domain from the incoming one.
  void Merge(const ConnAgg& e) {
    const std::string key = KeyOf(e);
    auto it = index_.find(key);
    if (it == index_.end()) {
      index_.emplace(key, entries_.size());
      entries_.push_back(e);
      return;
    }
    ConnAgg& c = entries_[it->second];
    c.in = AddSat(c.in, e.in);
    c.out = AddSat(c.out, e.out);
    if (e.first.Before(c.first)) c.first = e.first;
    if (e.last.After(c.last)) {
      c.last = e.last;
      if (!e.domain.empty()) c.domain = e.domain;
    } else if (c.domain.empty()) {
      c.domain = e.domain;
    }
  }

  // Keeps the `count` largest entries by in + out (only when it holds more):
  // every entry below the count-th largest total goes, then entries tied at
  // that total until `count` remain, the earliest added kept.
  void Trim(size_t count) {
    if (entries_.size() <= count) return;
    std::vector<ConnAgg> kept;
    if (count > 0) {
      std::vector<uint64_t> totals;
      for (const ConnAgg& c : entries_) totals.push_back(AddSat(c.in, c.out));
      std::nth_element(totals.begin(), totals.begin() + static_cast<ptrdiff_t>(count - 1), totals.end(),
                       std::greater<>());
      const uint64_t threshold = totals[count - 1];
      size_t above = 0;
      for (const ConnAgg& c : entries_) above += AddSat(c.in, c.out) > threshold ? 1 : 0;
      size_t ties = count - above;
      for (ConnAgg& c : entries_) {
        const uint64_t t = AddSat(c.in, c.out);
        if (t > threshold) {
          kept.push_back(std::move(c));
        } else if (t == threshold && ties > 0) {
          kept.push_back(std::move(c));
          --ties;
        }
      }
    }
    entries_ = std::move(kept);
    index_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
      index_.emplace(KeyOf(entries_[i]), i);
    }
  }

  // The entries, in the order they were added; leaves the table empty.
  std::vector<ConnAgg> Take() {
    index_.clear();
    return std::exchange(entries_, {});
  }

  // The `limit` largest entries (all when 0), largest in + out first, then
  // by app, remote and protocol; leaves the table empty.
  std::vector<ConnAgg> TakeLargest(size_t limit) {
    std::vector<ConnAgg> out = Take();
    SortFirst(out, limit, [](const ConnAgg& a, const ConnAgg& b) {
      return ConnRank{AddSat(a.in, a.out), a.app, a.remote, a.proto} <
             ConnRank{AddSat(b.in, b.out), b.app, b.remote, b.proto};
    });
    return out;
  }

 private:
  // App, remote and protocol, each after its length.
  static std::string KeyOf(const ConnAgg& c) {
    std::string k;
    for (const std::string* t : {&c.app, &c.remote, &c.proto}) {
      k += std::to_string(t->size());
      k += ':';
      k += *t;
    }
    return k;
  }

  std::vector<ConnAgg> entries_;  // in the order added
  std::unordered_map<std::string, size_t> index_;  // KeyOf -> index in entries_
};

}  // namespace rr::history::testing
