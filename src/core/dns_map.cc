/*
 * Stores address and name pairs in several views that must agree: the pairs with their latest
 * generation, the last name of each address, the addresses of each name, and a log of additions in
 * time order. A refresh appends to the log instead of moving the old entry, so a log entry counts
 * only while its generation equals the pair's. add updates the views under the lock and lets evict
 * enforce the total limit. resolveTargets is separate from the map and picks the names worth
 * looking up from the rules.
 */
#include "core/dns_map.h"

#include <algorithm>
#include <string>

#include "base/mutex.h"
#include "base/text.h"
#include "core/match.h"
#include "core/settings.h"

namespace rr::core {

namespace {

Addr normAddr(const Addr& ip) {
  Addr a = ip.Unmap();
  return a.Zone().empty() ? a : a.WithZone("");
}

std::string reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

// Lower-case name without one trailing dot.
std::string normDomain(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string d(domain);
  for (char& c : d) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return d;
}

}  // namespace

DnsMap::DnsMap(size_t max_pairs) : max_(max_pairs) {}

// Tests the name and then each parent: "a.example.com" is followed by "example.com" and "com".
// Cutting only at dots keeps "badexample.com" from passing for "example.com".
bool DnsMap::isWatched(const std::string& domain) const {
  if (watched_.empty()) return false;
  if (watched_.count(domain)) return true;
  for (size_t i = domain.find('.'); i != std::string::npos; i = domain.find('.', i + 1)) {
    if (watched_.count(domain.substr(i + 1))) return true;
  }
  return false;
}

void DnsMap::dropLabel(const Addr& ip, const std::string& domain) {
  // The label goes only if it still holds this name; one set later by another name for the same
  // address stays.
  auto it = label_.find(ip);
  if (it != label_.end() && it->second == domain) label_.erase(it);
}

void DnsMap::removeAddrFromDomain(const Addr& ip, const std::string& domain) {
  auto it = byDom_.find(reversed(domain));
  if (it == byDom_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), ip), list.end());
  if (list.empty()) byDom_.erase(it);
}

bool DnsMap::add(const Addr& ip, std::string_view domain) {
  const Addr a = normAddr(ip);
  if (!a.IsValid()) return false;
  std::string d = normDomain(domain);
  if (d.empty()) return false;

  base::MutexLock lock(mu_);
  const uint64_t gen = ++gen_;
  DnsPair pair{a, d};
  auto [pit, inserted] = pairs_.try_emplace(pair, gen);
  const bool existed = !inserted;
  pit->second = gen;
  label_[a] = d;

  auto& list = byDom_[reversed(d)];
  if (existed) {
    auto at = std::find(list.begin(), list.end(), a);
    if (at != list.end()) {
      // Moves the address to the back, so the front is the one refreshed longest ago: refreshing A
      // in [A, B, C] gives [B, C, A].
      std::rotate(at, at + 1, list.end());
    } else {
      list.push_back(a);
    }
  } else {
    list.push_back(a);
  }
  if (list.size() > kMaxPerDomain) {
    const Addr oldest = list.front();
    list.erase(list.begin());
    // The pair's entry in order_ is left behind and becomes stale; evict skips it because the pair
    // is gone.
    pairs_.erase(DnsPair{oldest, d});
    dropLabel(oldest, d);
  }
  const bool watched = !existed && isWatched(d);
  order_.push_back(Slot{std::move(pair), gen});
  evict();
  return watched;
}

void DnsMap::evict() {
  while (pairs_.size() > max_ && !order_.empty()) {
    Slot slot = std::move(order_.front());
    order_.pop_front();
    auto it = pairs_.find(slot.pair);
    // A pair added at generation 3 and refreshed at 9 has two entries. The one with 3 is skipped
    // here, so the refresh protects the pair until the entry with 9 comes up.
    if (it == pairs_.end() || it->second != slot.gen) continue;  // stale
    pairs_.erase(it);
    dropLabel(slot.pair.ip, slot.pair.domain);
    removeAddrFromDomain(slot.pair.ip, slot.pair.domain);
  }
  // Refreshes lengthen the log without adding pairs, so the loop above may never trim it. Keeping
  // only live entries leaves one per pair, at most max_ of them.
  if (order_.size() > 4 * max_ + 64) {
    std::deque<Slot> live;
    for (auto& slot : order_) {
      auto it = pairs_.find(slot.pair);
      if (it != pairs_.end() && it->second == slot.gen) live.push_back(std::move(slot));
    }
    order_.swap(live);
  }
}

std::string DnsMap::lookup(const Addr& ip) const {
  const Addr a = normAddr(ip);
  base::MutexLock lock(mu_);
  auto it = label_.find(a);
  return it == label_.end() ? std::string() : it->second;
}

std::vector<Prefix> DnsMap::prefixesFor(std::string_view domain) const {
  const std::string rev = reversed(domain);
  std::vector<Addr> addrs;
  {
    base::MutexLock lock(mu_);
    if (auto it = byDom_.find(rev); it != byDom_.end()) {
      addrs.insert(addrs.end(), it->second.begin(), it->second.end());
    }
    // The dot limits the range to real subdomains. The name itself needs its own lookup above,
    // because "x-example.com" reversed sorts between it and this range.
    const std::string below = rev + ".";
    for (auto it = byDom_.lower_bound(below); it != byDom_.end(); ++it) {
      if (it->first.compare(0, below.size(), below) != 0) break;
      addrs.insert(addrs.end(), it->second.begin(), it->second.end());
    }
  }
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::vector<Prefix> out;
  out.reserve(addrs.size());
  for (const Addr& a : addrs) out.emplace_back(a, a.BitLen());
  return out;
}

void DnsMap::setWatched(std::unordered_set<std::string> names) {
  base::MutexLock lock(mu_);
  // Pairs already stored are not reported for the new names, since add returns true only for new
  // pairs.
  watched_ = std::move(names);
}

size_t DnsMap::size() const {
  base::MutexLock lock(mu_);
  return pairs_.size();
}

size_t DnsMap::orderSize() const {
  base::MutexLock lock(mu_);
  return order_.size();
}

std::vector<std::string> resolveTargets(const std::vector<Rule>& rules) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  auto push = [&](std::string name) {
    // Checked here as well as in the loop, because a wildcard entry pushes two names and the first
    // may fill the last place.
    if (names.size() >= kMaxResolveTargets) return;
    if (seen.insert(name).second) names.push_back(std::move(name));
  };
  for (const Rule& rule : rules) {
    if (!rule.enabled || (rule.kind != "block" && rule.kind != "allow")) continue;
    for (const std::string& entry : rule.remote) {
      if (names.size() >= kMaxResolveTargets) return names;
      const std::string trimmed(base::TrimSpace(entry));
      if (trimmed.empty()) continue;
      base::Result<RemoteList> parsed = ParseRemote({trimmed});
      if (!parsed.ok() || parsed->domains.size() != 1) continue;
      const std::string& domain = parsed->domains.front();
      push(domain);
      if (trimmed.starts_with("*.")) push("www." + domain);
    }
  }
  return names;
}

}  // namespace rr::core

namespace rr::core {

uint64_t DnsMap::Generation() const {
  base::MutexLock lock(mu_);
  // Refreshes count too, so a changed value does not prove that the answers changed.
  return gen_;
}

}  // namespace rr::core
