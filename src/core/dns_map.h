// The engine's bounded map between resolved domain names and addresses.
//
// The resolver task adds every (address, domain) answer it gets; the policy
// computation turns the domains named by rules into one-address prefixes;
// flows without a domain of their own are labelled from it. Nothing expires
// by time: the map keeps at most kMaxPairs pairs (the pairs refreshed longest
// ago go first) and at most kMaxPerDomain addresses per name (the oldest of
// that name goes first).
//
// Thread safety: every member of DnsMap may be called from any thread. Its
// lock is a leaf: it is taken alone or inside the engine's lock, and nothing
// outside the map is ever called while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "core/netaddr.h"

namespace rr::core {

struct Rule;

// One resolved answer: an address and the lower-case name it was found
// under (no trailing dot).
struct DnsPair {
  Addr ip;
  std::string domain;

  friend bool operator==(const DnsPair&, const DnsPair&) = default;
};

struct DnsPairHash {
  size_t operator()(const DnsPair& p) const noexcept {
    return p.ip.Hash() ^ (std::hash<std::string>{}(p.domain) * 0x9e3779b97f4a7c15ULL);
  }
};

class DnsMap {
 public:
  static constexpr size_t kMaxPairs = 20000;
  static constexpr size_t kMaxPerDomain = 32;

  // `max_pairs` is the most pairs kept (tests use small values).
  explicit DnsMap(size_t max_pairs = kMaxPairs);
  DnsMap(const DnsMap&) = delete;
  DnsMap& operator=(const DnsMap&) = delete;

  // Records that `ip` was an answer for `domain`. IPv4-mapped addresses are
  // stored as IPv4 and zones are dropped; one trailing "." is removed from
  // the name and it is lower-cased. Returns true only when the pair is new
  // and the name is watched (equal to a watched name or below one). An
  // invalid address or an empty name stores nothing and returns false.
  bool add(const Addr& ip, std::string_view domain);

  // The name most recently added for the (normalised) address, or "".
  std::string lookup(const Addr& ip) const;

  // The one-address prefixes (/32 or /128) of every address stored under
  // `domain` or any name below it ("a.example.com" is below "example.com",
  // "badexample.com" is not), each once, sorted by address (IPv4 first).
  // `domain` is expected lower-case without a trailing dot, as rules hold it.
  std::vector<Prefix> prefixesFor(std::string_view domain) const;

  // Replaces the set of names the rules name.
  void setWatched(std::unordered_set<std::string> names);

  // Moves on with every addition (and so with every eviction): an unchanged
  // value means prefixesFor answers as before.
  uint64_t Generation() const;

  // Number of pairs kept.
  size_t size() const;
  // Number of entries in the internal addition log (stale ones included);
  // stays below 4 * max_pairs + 64 after every add.
  size_t orderSize() const;

 private:
  struct Slot {
    DnsPair pair;
    uint64_t gen;
  };

  bool isWatched(const std::string& domain) const REQUIRES(mu_);
  void removeAddrFromDomain(const Addr& ip, const std::string& domain) REQUIRES(mu_);
  void dropLabel(const Addr& ip, const std::string& domain) REQUIRES(mu_);
  void evict() REQUIRES(mu_);

  const size_t max_;

  // Lock order: mu_ is a leaf (taken after the engine's lock, if any).
  mutable base::Mutex mu_;
  std::unordered_map<Addr, std::string> label_ GUARDED_BY(mu_);
  std::unordered_map<DnsPair, uint64_t, DnsPairHash> pairs_ GUARDED_BY(mu_);
  std::deque<Slot> order_ GUARDED_BY(mu_);
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  // Keyed by the name written backwards ("moc.elpmaxe"), so every name below
  // a domain sorts into one contiguous range after the domain itself.
  std::map<std::string, std::vector<Addr>, std::less<>> byDom_ GUARDED_BY(mu_);
  std::unordered_set<std::string> watched_ GUARDED_BY(mu_);
};

// The names the resolver should look up for the given rules: every domain
// named alone in a remote entry of an enabled "block" or "allow" rule (in
// force or not), in rule order, each once; a wildcard entry "*.example.com"
// adds "www.example.com" as well. At most kMaxResolveTargets names.
inline constexpr size_t kMaxResolveTargets = 512;
std::vector<std::string> resolveTargets(const std::vector<Rule>& rules);

}  // namespace rr::core
