// The domain map at its full size of 20,000 pairs: adding answers in steady
// state (every new pair evicts the oldest) and turning a domain into
// prefixes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/dns_map.h"

namespace rr::core {
namespace {

constexpr uint32_t kDomains = 2000;

std::string DomainName(uint32_t i) {
  // Names in families: site<k>.example.com and s<n>.cdn.site<k>.example.com.
  const uint32_t family = i % 500;
  const uint32_t sub = i / 500;
  std::string name;
  if (sub != 0) name.append("s").append(std::to_string(sub)).append(".cdn.");
  name.append("site").append(std::to_string(family)).append(".example.com");
  return name;
}

void Fill(DnsMap& m) {
  for (uint32_t i = 0; m.size() < DnsMap::kMaxPairs; ++i) {
    m.add(Addr::From4Uint(0x0a000000u + i), DomainName(i % kDomains));
  }
}

// New pairs: each one evicts the pair refreshed longest ago.
void BM_DnsAddNewAtCapacity(benchmark::State& state) {
  DnsMap m;
  m.setWatched({"site1.example.com", "site2.example.com"});
  Fill(m);
  uint32_t i = 1u << 20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.add(Addr::From4Uint(0x0b000000u + i), DomainName(i % kDomains)));
    ++i;
  }
}
BENCHMARK(BM_DnsAddNewAtCapacity);

// Answers that are already known (the usual result of a periodic pass).
void BM_DnsAddRefreshAtCapacity(benchmark::State& state) {
  DnsMap m;
  Fill(m);
  uint32_t i = 0;
  for (auto _ : state) {
    const uint32_t k = (i * 7919u) % DnsMap::kMaxPairs;
    benchmark::DoNotOptimize(m.add(Addr::From4Uint(0x0a000000u + k), DomainName(k % kDomains)));
    ++i;
  }
}
BENCHMARK(BM_DnsAddRefreshAtCapacity);

// A domain with names below it (site<k>.example.com covers the CDN names).
void BM_DnsPrefixesFor(benchmark::State& state) {
  DnsMap m;
  Fill(m);
  uint32_t i = 0;
  size_t total = 0;
  for (auto _ : state) {
    auto p = m.prefixesFor(DomainName(i % 500));
    total += p.size();
    benchmark::DoNotOptimize(p);
    ++i;
  }
  state.counters["prefixes/call"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DnsPrefixesFor);

void BM_DnsLookup(benchmark::State& state) {
  DnsMap m;
  Fill(m);
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.lookup(Addr::From4Uint(0x0a000000u + (i * 7919u) % 40000)));
    ++i;
  }
}
BENCHMARK(BM_DnsLookup);

}  // namespace
}  // namespace rr::core
