// Address parsing, formatting, ordering and prefix tests: these run per socket
// row and per flow, so they must stay allocation-free and fast.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/netaddr.h"

namespace {

using rr::core::Addr;
using rr::core::ParseAddr;
using rr::core::ParseAddrPort;
using rr::core::ParsePrefix;
using rr::core::Prefix;

// Times parsing, formatting, sorting, hash lookup and prefix tests of addresses. The texts here
// are shared: the parsing benchmark reads them directly, while the formatting and prefix ones turn
// them into Addr values before their loops, so parsing is not in their times. Sorting and lookup
// use generated addresses instead, from fixed seeds, so that runs of one build see the same data.
const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = {
      "192.168.1.20", "10.0.0.1", "2001:db8::1", "fe80::1c2f:3aff:fe4b:9d01%en0", "::ffff:17.253.144.10",
      "142.250.74.46", "2606:4700:4700::1111", "127.0.0.1", "::1", "172.217.16.142"};
  return texts;
}

void BM_ParseAddr(benchmark::State& state) {
  const auto& texts = Texts();
  size_t i = 0;
  for (auto _ : state) {
    auto a = ParseAddr(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseAddr);

void BM_ParseAddrPort(benchmark::State& state) {
  // IPv6 addresses stand in brackets, which separate their own colons from the one before the
  // port; the last also carries an interface name.
  const std::vector<std::string> texts = {"192.168.1.20:52344", "[2001:db8::1]:443", "[fe80::1%en0]:5353"};
  size_t i = 0;
  for (auto _ : state) {
    auto a = ParseAddrPort(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseAddrPort);

void BM_AddrText(benchmark::State& state) {
  std::vector<Addr> addrs;
  for (const auto& t : Texts()) addrs.push_back(*ParseAddr(t));
  // One stack buffer of the longest text length serves every iteration, so the loop itself
  // allocates nothing.
  char buf[Addr::kMaxTextLen];
  size_t i = 0;
  for (auto _ : state) {
    size_t n = addrs[i++ % addrs.size()].AppendTo(buf);
    benchmark::DoNotOptimize(n);
    // The buffer is passed as well as the length, so that the written characters count as used and
    // not just their number.
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AddrText);

void BM_SortAddrs(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<Addr> addrs;
  for (int i = 0; i < state.range(0); ++i) {
    // Odd positions get IPv4 and even ones 128-bit addresses, so the sort has to compare across
    // the two kinds as well as within them.
    if (i % 2) {
      addrs.push_back(Addr::From4Uint(static_cast<uint32_t>(rng())));
    } else {
      addrs.push_back(Addr::From128(rng(), rng()));
    }
  }
  for (auto _ : state) {
    // Sorting in place would hand every later iteration sorted input. The copy is inside the timed
    // loop and adds its cost to the result.
    auto copy = addrs;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_SortAddrs)->Arg(10000);

void BM_HashSetLookup(benchmark::State& state) {
  std::unordered_set<Addr> set;
  std::vector<Addr> probes;
  std::mt19937_64 rng(2);
  for (int i = 0; i < 10000; ++i) {
    Addr a = Addr::From4Uint(static_cast<uint32_t>(rng()));
    set.insert(a);
    // Odd probes were just inserted and hit; even ones are new random addresses, which nearly
    // always miss, with 10000 entries among 2^32 values. About half the lookups therefore succeed.
    probes.push_back(i % 2 ? a : Addr::From4Uint(static_cast<uint32_t>(rng())));
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += set.count(probes[i++ % probes.size()]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HashSetLookup);

void BM_PrefixContains(benchmark::State& state) {
  std::vector<Prefix> nets = {*ParsePrefix("10.0.0.0/8"), *ParsePrefix("172.16.0.0/12"),
                              *ParsePrefix("192.168.0.0/16"), *ParsePrefix("2001:db8::/32"),
                              *ParsePrefix("fe80::/10")};
  std::vector<Addr> addrs;
  for (const auto& t : Texts()) addrs.push_back(*ParseAddr(t));
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const Addr& a = addrs[i++ % addrs.size()];
    for (const auto& n : nets) hits += n.Contains(a);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * nets.size()));
}
BENCHMARK(BM_PrefixContains);

}  // namespace
