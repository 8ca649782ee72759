/*
 * Turns rate limits into dnctl pipe configurations and works out which pipe numbers to set up or
 * give up. Limits flow through mergeLimits and wantedPipes into a list of wants, which
 * PipeTable::plan compares with the recorded state. plan changes nothing itself: once a command
 * has succeeded, its result must be entered with record or unconfigure, or the next plan will ask
 * for the same work again. The table keeps two maps, key to number and number to configuration, so
 * a pipe can lose its configuration yet keep its number.
 */
#include "darwin/pipes.h"

#include <algorithm>
#include <climits>
#include <set>
#include <unordered_set>

#include "base/text.h"
#include "core/match.h"
#include "monitor/apps.h"

namespace rr::darwin {

namespace {

constexpr uint64_t kMaxBits = 2147483647;         // 2^31 - 1
constexpr uint64_t kMaxByteRate = 268435455;      // rates from here on get kMaxBits
constexpr uint64_t kBytesPerSlot = 15000;
constexpr int kMinSlots = 4;
constexpr int kMaxSlots = 100;

}  // namespace

std::string_view dirWord(int dir) { return dir == kDirIn ? "in" : "out"; }

PipeKey pipeKeyOf(const AppLimit& l, int dir) {
  PipeKey k;
  k.limit = l.id;
  if (l.dir[dir].perConn) k.limit += "#conn";
  k.dir = std::string(dirWord(dir));
  return k;
}

// A shared limit of 100000 bytes per second on pipe 52000 gives: pipe 52000 config bw 800000bit/s
// queue 7.
std::vector<std::string> PipeConf::args(int num) const {
  std::vector<std::string> a = {"pipe", std::to_string(num), "config", "bw", std::to_string(bits) + "bit/s",
                                "queue", std::to_string(slots)};
  if (perConn) {
    a.emplace_back("mask");
    a.emplace_back("all");
  }
  return a;
}

// The path outranks the name, so two limits with the same path but different names share one id
// and get merged.
std::string limitID(const core::AppMatch& app) {
  if (!app.path.empty()) return "path:" + monitor::normPath(app.path);
  if (!app.name.empty()) return "name:" + core::foldCase(app.name);
  return "machine";
}

std::vector<AppLimit> mergeLimits(const std::vector<core::Limit>& limits) {
  std::vector<AppLimit> out;
  std::unordered_map<std::string, size_t> byID;
  for (const core::Limit& l : limits) {
    if (l.in == 0 && l.out == 0) continue;
    std::string id = limitID(l.app);
    // The index is out.size() before the push below, so it is the position the new element will
    // take. The key is copied here, which leaves id free to be moved afterwards.
    auto [it, fresh] = byID.try_emplace(id, out.size());
    if (fresh) {
      AppLimit a;
      a.app = l.app;
      a.id = std::move(id);
      out.push_back(std::move(a));
    }
    // Look the element up only after the push_back, which may reallocate the vector and invalidate
    // earlier references.
    AppLimit& a = out[it->second];
    const uint64_t rates[2] = {l.in, l.out};
    for (int d : {kDirIn, kDirOut}) {
      uint64_t rate = rates[d];
      if (rate == 0) continue;
      DirLimit& kept = a.dir[d];
      // With a per-connection rate of 500 kept, a shared 500 replaces it, a later 800 is ignored
      // and a later 300 wins whatever its mode.
      bool replace = kept.rate == 0 || rate < kept.rate || (rate == kept.rate && kept.perConn && !l.perConn);
      if (replace) kept = DirLimit{rate, l.perConn};
    }
  }
  return out;
}

PipeConf pipeConfFor(uint64_t rate, bool perConn) {
  PipeConf c;
  // The largest multiplied rate is 268435454, giving 2147483632 bits, which stays below kMaxBits.
  c.bits = rate < kMaxByteRate ? rate * 8 : kMaxBits;
  // Rounds up without adding to rate first, so huge rates cannot overflow. For 100000 the result
  // is 6 + 1 = 7 slots; 20000 gives 2, which the clamp raises to 4.
  uint64_t slots = rate / kBytesPerSlot + (rate % kBytesPerSlot != 0 ? 1 : 0);
  c.slots = static_cast<int>(std::clamp<uint64_t>(slots, kMinSlots, kMaxSlots));
  c.perConn = perConn;
  return c;
}

std::vector<PipeWant> wantedPipes(const core::Policy& policy) {
  std::vector<PipeWant> out;
  // An empty want list makes plan report the recorded numbers as unwanted, so turning enforcement
  // off also releases the pipes.
  if (!policy.enforce) return out;
  for (const AppLimit& l : mergeLimits(policy.limits)) {
    for (int d : {kDirIn, kDirOut}) {
      if (l.dir[d].rate == 0) continue;
      out.push_back(PipeWant{pipeKeyOf(l, d), pipeConfFor(l.dir[d].rate, l.dir[d].perConn)});
    }
  }
  return out;
}

std::vector<std::string> deleteArgs(const std::vector<int>& nums) {
  std::vector<std::string> a = {"pipe", "delete"};
  for (int n : nums) a.push_back(std::to_string(n));
  return a;
}

std::vector<int> parseDnctlPipes(std::string_view output) {
  std::set<int> nums;
  std::string_view rest = output;
  while (!rest.empty()) {
    std::string_view line = base::CutLine(rest);
    size_t i = 0;
    long long v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      // Digits are still consumed once v exceeds INT_MAX, but v stops growing, so a very long
      // number cannot overflow before it is rejected below.
      if (v <= INT_MAX) v = v * 10 + (line[i] - '0');
      ++i;
    }
    if (i == 0 || i + 1 >= line.size() || line[i] != ':') continue;
    char ws = line[i + 1];
    if (ws != ' ' && ws != '\t' && ws != '\r' && ws != '\v' && ws != '\f') continue;
    if (v > INT_MAX) continue;  // not a pipe number any tool prints
    nums.insert(static_cast<int>(v));
  }
  return {nums.begin(), nums.end()};
}

PipePlan PipeTable::plan(const std::vector<PipeWant>& wanted) const {
  PipePlan p;
  auto inRange = [&](int num) { return num >= base_ && num < base_ + count_; };
  std::vector<bool> inUse(static_cast<size_t>(count_), false);
  for (const auto& [key, num] : byKey_) {
    if (inRange(num)) inUse[static_cast<size_t>(num - base_)] = true;
  }
  // Recorded keys met so far, by the number they hold (each number normally
  // belongs to one key; anything else goes to the set).
  std::vector<const PipeKey*> met(static_cast<size_t>(count_), nullptr);
  std::unordered_set<const PipeKey*> metElsewhere;
  // Returns true only the first time a recorded key is met. The pointers identify keys inside
  // byKey_ and stay valid because plan never modifies that map.
  auto meet = [&](const PipeKey* k, int num) {
    if (inRange(num)) {
      const PipeKey*& slot = met[static_cast<size_t>(num - base_)];
      if (slot == k) return false;
      if (slot == nullptr) {
        slot = k;
        return true;
      }
    }
    return metElsewhere.insert(k).second;
  };
  auto wasMet = [&](const PipeKey* k, int num) {
    return (inRange(num) && met[static_cast<size_t>(num - base_)] == k) || metElsewhere.count(k) != 0;
  };
  std::unordered_set<PipeKey, PipeKeyHash> seenNew;
  // inUse only gains entries during a plan, so numbers behind the cursor stay taken and the scan
  // need not restart. With base 52000, count 4 and 52000 and 52002 in use, new keys get 52001 and
  // 52003, and a third is unplaced.
  int cursor = base_;
  for (const PipeWant& w : wanted) {
    if (auto it = byKey_.find(w.key); it != byKey_.end()) {
      // A repeated key is dropped, so the first want decides the configuration.
      if (!meet(&it->first, it->second)) continue;
      auto c = conf_.find(it->second);
      if (c == conf_.end() || !(c->second == w.conf)) p.ops.push_back(PipeOp{it->second, w.key, w.conf, false});
      continue;
    }
    if (!seenNew.insert(w.key).second) continue;
    int num = cursor;
    while (num < base_ + count_ && inUse[static_cast<size_t>(num - base_)]) ++num;
    if (num >= base_ + count_) {
      p.unplaced.push_back(w.key);
      continue;
    }
    cursor = num;
    inUse[static_cast<size_t>(num - base_)] = true;
    p.ops.push_back(PipeOp{num, w.key, w.conf, true});
  }
  std::vector<int> unwanted;
  std::vector<int> kept;
  // Two keys may hold one number, so a number can land in both lists; the search below then keeps
  // it off the unwanted list.
  for (const auto& [key, num] : byKey_) (wasMet(&key, num) ? kept : unwanted).push_back(num);
  if (unwanted.empty()) return p;
  std::sort(unwanted.begin(), unwanted.end());
  unwanted.erase(std::unique(unwanted.begin(), unwanted.end()), unwanted.end());
  // A number still wanted under another key is not given up.
  std::sort(kept.begin(), kept.end());
  for (int n : unwanted) {
    if (!std::binary_search(kept.begin(), kept.end(), n)) p.unwanted.push_back(n);
  }
  return p;
}

void PipeTable::record(int num, const PipeKey& key, const PipeConf& conf) {
  byKey_[key] = num;
  conf_[num] = conf;
}

void PipeTable::unconfigure(int num) {
  // erase returns the next iterator, and the loop runs to the end because several keys can share
  // the number.
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    it = it->second == num ? byKey_.erase(it) : std::next(it);
  }
  conf_.erase(num);
}

void PipeTable::forgetConf(int num) { conf_.erase(num); }

std::vector<int> PipeTable::numbers() const {
  std::set<int> nums;
  for (const auto& [key, num] : byKey_) nums.insert(num);
  return {nums.begin(), nums.end()};
}

std::map<PipeKey, int> PipeTable::configured() const {
  std::map<PipeKey, int> out;
  for (const auto& [key, num] : byKey_) {
    if (conf_.count(num)) out.emplace(key, num);
  }
  return out;
}

}  // namespace rr::darwin
