// A hash map from 64-bit keys (socket inodes, cookies, process ids) to small
// values, for the sampler's per-sample tables: one flat array probed in
// line, so a lookup costs one or two cache lines and no pointer chase.
// Clear is O(1) (a generation count marks the live slots), and the array
// is kept across clears, so a table refilled every sample allocates nothing
// once it has grown to the sample's size.
//
// Why not Abseil's flat_hash_map, the hash table of the rest of the
// monitoring path: its clear() gives a large table's array back, so a table
// refilled every sample would be allocated again each second, and emptied
// entry by entry it is no faster. Measured (BM_SamplerTable5000Keys: one
// sample's clear, 5,000 insertions, 5,000 hits and 5,000 misses; Release,
// medians of 5, CPU time on a loaded machine): this table 22 us, Abseil
// emptied by clear() 106 us, Abseil emptied entry by entry 94 us. The
// sampler refills two such tables every sample (the sockets' owners by
// cookie, the processes' groups) and the process cache refills its owner
// table on each full scan.
//
// Erase leaves a tombstone (the slot stays taken until the next Clear):
// the tables erase seldom and are cleared often.
//
//   FlatMap<int> owners;
//   owners.Put(cookie, pid);         // inserts or replaces
//   if (const int* p = owners.Get(cookie)) ...
//   owners.Clear();                  // keeps the array
//
// Thread safety: none; a plain value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rr::linuxmon {

template <class V>
class FlatMap {
 public:
  // The value of `key`, or null. Valid until the next Put or Clear.
  const V* Get(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.gen != gen_) return nullptr;
      if (s.key == key) return s.live ? &s.value : nullptr;
    }
  }
  V* Get(uint64_t key) { return const_cast<V*>(std::as_const(*this).Get(key)); }
  bool Contains(uint64_t key) const { return Get(key) != nullptr; }

  // Inserts `key` with `value`, or gives the value it already has (then
  // `value` is not used). The second member says whether it was inserted.
  std::pair<V*, bool> TryPut(uint64_t key, const V& value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.gen != gen_) {
        s = Slot{key, gen_, true, value};
        ++used_;
        ++size_;
        return {&s.value, true};
      }
      if (s.key == key) {
        if (s.live) return {&s.value, false};
        s.live = true;
        s.value = value;
        ++size_;
        return {&s.value, true};
      }
    }
  }
  // Inserts or replaces.
  void Put(uint64_t key, const V& value) {
    auto [v, added] = TryPut(key, value);
    if (!added) *v = value;
  }
  // Removes `key` if present.
  void Erase(uint64_t key) {
    if (slots_.empty()) return;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.gen != gen_) return;
      if (s.key == key) {
        if (s.live) --size_;
        s.live = false;
        return;
      }
    }
  }
  void Clear() {
    used_ = 0;
    size_ = 0;
    if (++gen_ == 0) {  // after 2^32 clears: the old marks could read as live
      for (Slot& s : slots_) s.gen = 0;
      gen_ = 1;
    }
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.gen == gen_ && s.live) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t gen = 0;  // the slot is taken when it equals gen_
    bool live = false;
    V value{};
  };

  size_t home(uint64_t key) const {
    // Fibonacci hashing: the high bits of the product spread sequential
    // keys (inodes, cookies and ids are mostly sequential) over the table.
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const uint32_t oldGen = gen_;
    // Mostly tombstones: the same size, rehashed, is room enough.
    const size_t n = old.empty() ? 64 : (size_ + 1) * 4 > old.size() ? old.size() * 2 : old.size();
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    shift_ = 64;
    for (size_t k = n; k > 1; k >>= 1) --shift_;
    gen_ = 1;
    used_ = 0;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.gen == oldGen && s.live) TryPut(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  uint32_t gen_ = 1;
  size_t used_ = 0;  // slots taken, tombstones included
  size_t size_ = 0;  // live entries
};

}  // namespace rr::linuxmon
