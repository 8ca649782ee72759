// The history's internal tables and helpers: the hash of an endpoint's key,
// endpoint entries read in place (ConnView), the order of an answer
// (ConnRank), text blocks and the query helpers. Not part of the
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
#include <vector>

#include "base/time.h"
#include "history/big_alloc.h"
#include "history/history.h"

namespace rr::history {

// The hash of an endpoint's key: its app, remote and protocol. Derived
// tables store it with each entry, so it must not change.
uint64_t KeyHash(std::string_view app, std::string_view remote, std::string_view proto);

// One endpoint entry whose texts live elsewhere (a day's table as read).
// `hash` is KeyHash(app, remote, proto).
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
  // small, many fill large blocks (mapped as BigAlloc maps them).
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
