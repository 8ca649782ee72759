// The sampler's flat tables: the same answers as a standard map through
// growth, replacement, erasure and clears, keys 0 and sequential ones
// included.
#include "linuxmon/flatmap.h"

#include <cstdint>
#include <random>
#include <unordered_map>

#include <gtest/gtest.h>

namespace rr::linuxmon {
namespace {

// Every key the reference holds, and a few it does not, read the same.
void expectSame(const FlatMap<int>& m, const std::unordered_map<uint64_t, int>& want, uint64_t maxKey) {
  ASSERT_EQ(m.size(), want.size());
  for (uint64_t k = 0; k <= maxKey; k++) {
    const int* got = m.Get(k);
    auto it = want.find(k);
    if (it == want.end()) {
      EXPECT_EQ(got, nullptr) << "key " << k;
    } else {
      ASSERT_NE(got, nullptr) << "key " << k;
      EXPECT_EQ(*got, it->second) << "key " << k;
    }
  }
  size_t seen = 0;
  m.ForEach([&](uint64_t k, int v) {
    ++seen;
    auto it = want.find(k);
    ASSERT_NE(it, want.end()) << "key " << k;
    EXPECT_EQ(v, it->second);
  });
  EXPECT_EQ(seen, want.size());
}

TEST(FlatMapTest, AnswersAsAStandardMapDoes) {
  // Key spaces: a small dense one (many collisions with erasure and
  // reinsertion), sequential keys far from zero (inodes, cookies), and
  // keys spaced by a power of two (bad for a hash of the low bits).
  struct Case {
    const char* name;
    uint64_t base, step, count;
  };
  const Case cases[] = {
      {"dense from zero", 0, 1, 300},
      {"sequential inodes", 4'000'000'000ull, 1, 3000},
      {"spaced by 4096", 1, 4096, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    FlatMap<int> m;
    std::unordered_map<uint64_t, int> want;
    // Compared over indices, so the key space maps to 0..count.
    FlatMap<int> byIndex;
    std::unordered_map<uint64_t, int> wantByIndex;
    for (int round = 0; round < 4; round++) {
      for (int op = 0; op < 20000; op++) {
        const uint64_t i = rng() % c.count;
        const uint64_t key = c.base + i * c.step;
        const int v = static_cast<int>(rng() % 1000);
        switch (rng() % 4) {
          case 0:
          case 1:
            byIndex.Put(i, v);
            wantByIndex[i] = v;
            m.Put(key, v);
            want[key] = v;
            break;
          case 2: {
            auto [got, added] = byIndex.TryPut(i, v);
            auto [it, wantAdded] = wantByIndex.try_emplace(i, v);
            EXPECT_EQ(added, wantAdded);
            EXPECT_EQ(*got, it->second);
            m.TryPut(key, v);
            want.try_emplace(key, v);
            break;
          }
          default:
            byIndex.Erase(i);
            wantByIndex.erase(i);
            m.Erase(key);
            want.erase(key);
        }
      }
      expectSame(byIndex, wantByIndex, c.count);
      ASSERT_EQ(m.size(), want.size());
      for (const auto& [k, v] : want) {
        ASSERT_NE(m.Get(k), nullptr);
        EXPECT_EQ(*m.Get(k), v);
      }
      // A clear forgets everything, and the table fills again.
      byIndex.Clear();
      wantByIndex.clear();
      m.Clear();
      want.clear();
      expectSame(byIndex, wantByIndex, c.count);
      EXPECT_TRUE(m.empty());
    }
  }
}

}  // namespace
}  // namespace rr::linuxmon
