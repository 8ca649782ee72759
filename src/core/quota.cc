/*
 * Counts traffic against quota rules, one state per rule id, and reports when a rule passes its
 * alert levels or its limit. Add finds the rules for an app through an index and adds to their
 * states; Check and CheckChanged then compare the totals with the limits. Both reach a state
 * through state(), which starts it afresh when its period has changed. Index, cache and counted
 * list hold positions in rules_, so replacing the rules must invalidate them. One mutex guards
 * this shared data, and Save writes the states out under a second one.
 */
#include "core/quota.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/mutex.h"

namespace rr::core {

namespace {

using base::Time;

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Stops at the maximum instead of wrapping. The test is turned round because a + b could itself
// overflow.
uint64_t addSat(uint64_t a, uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

// level <= percent, comparing the values themselves (a negative level is
// below every percentage).
bool levelAtMost(int level, uint64_t percent) { return level < 0 || static_cast<uint64_t>(level) <= percent; }

// Whether t is shown in the process's local zone (then periods follow the
// TZ rules, daylight saving included), rather than in a fixed offset.
bool isLocal(const Time& t) { return t.offset == t.Local().offset; }

// Local times go through LocalDate so the zone rules for that very date apply; with a fixed offset
// the date and t's offset are enough.
Time midnight(const Time& t, int year, int month, int day) {
  if (isLocal(t)) return Time::LocalDate(year, month, day);
  return Time::Date(year, month, day, 0, 0, 0, 0, t.offset);
}

// Collects the entries of a quotas.json object one at a time, so a damaged
// file keeps the entries before the damage and a hostile one cannot make the
// reader hold much more than its own size.
class StatesSax : public nlohmann::json_sax<base::json::Value> {
 public:
  using Value = base::json::Value;
  // A real state has six members and a short list of levels.
  static constexpr size_t kMaxNodes = 4096;

  // Entries go straight into the caller's map as each one completes, so what was committed stays
  // when parsing stops early. The map must outlive this object.
  StatesSax(std::map<std::string, QuotaState>& out, size_t maxStates) : out_(out), max_(maxStates) {}

  bool null() override { return scalar(Value(nullptr)); }
  bool boolean(bool v) override { return scalar(Value(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Value(v)); }
  bool string(string_t& v) override { return scalar(Value(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Names directly in the top object are rule ids and must survive until commit. Deeper names
    // may share key_, because the value that follows uses it before another name can arrive.
    if (depth_ == 1) {
      member_ = std::move(k);
    } else {
      key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The returned pointer goes onto the stack when a container is opened. It stays good because
  // nothing is added to the parent until that child is closed and popped.
  Value* insert(Value v) {
    Value& top = *stack_.back();
    if (top.is_object()) {
      Value& slot = top[key_];
      slot = std::move(v);
      return &slot;
    }
    top.push_back(std::move(v));
    return &top.back();
  }

  // Returns whether the current state may take another node. Past the limit the partial tree is
  // dropped, and overflow_ makes the rest of this member go by unstored while depth_ keeps
  // counting, so the next member starts normally.
  bool grow() {
    if (overflow_) return false;
    if (++nodes_ > kMaxNodes) {
      overflow_ = true;
      stack_.clear();
      root_ = Value();
      return false;
    }
    return true;
  }

  bool scalar(Value v) {
    if (depth_ == 0) return false;  // not an object at all
    if (depth_ == 1) return true;   // a member that is no state: skipped
    if (grow()) insert(std::move(v));
    return true;
  }

  bool open(Value v) {
    if (depth_ == 0) {
      if (!v.is_object()) return false;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      // Each member's value gets a fresh tree, node count and overflow flag, so an oversized one
      // does not affect those after it.
      root_ = std::move(v);
      stack_.assign(1, &root_);
      nodes_ = 1;
      overflow_ = false;
      depth_ = 2;
      return true;
    }
    ++depth_;
    if (grow()) stack_.push_back(insert(std::move(v)));
    return true;
  }

  bool close() {
    if (depth_ <= 1) {
      depth_ = 0;
      return true;
    }
    if (depth_ == 2) {
      depth_ = 1;
      if (!overflow_) commit();
      root_ = Value();
      stack_.clear();
      return true;
    }
    --depth_;
    // After an overflow, containers are not pushed, so there is nothing to pop.
    if (!overflow_) stack_.pop_back();
    return true;
  }

  void commit() {
    if (!root_.is_object()) return;
    // When the map is full, new ids are skipped, but an id already present may still be replaced.
    if (out_.size() >= max_ && out_.find(member_) == out_.end()) return;
    QuotaState st;
    // A true result drops just this member, and parsing goes on with the next.
    if (base::json::FromValue(root_, st)) return;
    out_.insert_or_assign(member_, std::move(st));
  }

  std::map<std::string, QuotaState>& out_;
  const size_t max_;
  size_t depth_ = 0;  // 1 inside the top object, 2 inside a member's value
  std::string member_;
  std::string key_;
  Value root_;
  std::vector<Value*> stack_;
  size_t nodes_ = 0;
  bool overflow_ = false;
};

}  // namespace

Time PeriodStart(const Quota& q, const Time& t) {
  const base::Civil c = t.Calendar();
  if (q.period == "day") return midnight(t, c.year, c.month, c.day);
  if (q.period == "week") {
    // Days since the week last began. With weekday 2 and startDay 5 it is (2 - 5 + 7) % 7 = 4; on
    // the start day itself it is 0.
    const int back = ((c.weekday - q.startDay % 7) + 7) % 7;
    // Steps by calendar days, as a local day can last 23 or 25 hours when the clocks change. With
    // a fixed offset, below, each day has 24 hours.
    if (isLocal(t)) return t.StartOfLocalDay().AddLocalDays(-back);
    return midnight(t, c.year, c.month, c.day).Add(-std::chrono::hours(24) * back);
  }
  if (q.period == "month") {
    // Day 28 exists in every month, so larger values, like those below 1, fall back to day 1.
    const int d = (q.startDay >= 1 && q.startDay <= 28) ? q.startDay : 1;
    Time start = midnight(t, c.year, c.month, d);
    // This month's start is still ahead, so the period began a month earlier: with startDay 15,
    // March 10 belongs to the period from February 15, and January 10 to that of December 15.
    if (t.Before(start)) {
      const int year = c.month == 1 ? c.year - 1 : c.year;
      const int month = c.month == 1 ? 12 : c.month - 1;
      start = midnight(t, year, month, d);
    }
    return start;
  }
  // An unknown period gets the same start for any t, so its state does not roll over with time.
  return Time{};
}

std::map<std::string, QuotaState> decodeQuotaStates(std::string_view text, size_t maxStates) {
  std::map<std::string, QuotaState> out;
  StatesSax sax(out, maxStates);
  // The parse result is ignored on purpose: after a syntax error, out still holds the entries
  // completed before it.
  nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  return out;
}

QuotaTracker::QuotaTracker(std::string file, base::FileSystem& fs) : file_(std::move(file)), fs_(fs) { load(); }

void QuotaTracker::load() {
  // Without a file name the tracker works in memory only; Save checks the same thing.
  if (file_.empty()) return;
  base::Result<std::string> data = base::ReadFile(file_, kMaxFileBytes);
  if (!data.ok()) return;
  auto states = decodeQuotaStates(*data, kMaxLoadedStates);
  // Reading and decoding are finished before the lock is taken. The cache must go because it
  // points into the map just replaced.
  base::MutexLock lock(mu_);
  states_ = std::move(states);
  cacheValid_ = false;
  checkAll_ = true;
  ++version_;
}

// Recorded usage is kept, so a rule that returns with the same id and period start carries on with
// its totals.
void QuotaTracker::SetRules(std::vector<QuotaRule> rules) {
  base::MutexLock lock(mu_);
  rules_ = std::move(rules);
  cacheValid_ = false;
  indexValid_ = false;
  checkAll_ = true;
}

void QuotaTracker::buildIndex() {
  byApp_.clear();
  machineRules_.clear();
  for (size_t i = 0; i < rules_.size(); ++i) {
    const QuotaRule& r = rules_[i];
    if (!r.rule.quota) continue;
    // A rule without an app list counts all traffic; one with a list counts only the apps named in
    // it.
    if (!r.apps) {
      machineRules_.push_back(i);
      continue;
    }
    for (const std::string& key : *r.apps) byApp_[key].push_back(i);
  }
  indexValid_ = true;
}

void QuotaTracker::refreshCache(const Time& now) {
  if (cacheValid_ && cacheAt_ == now) return;
  const base::Civil c = now.Calendar();
  const DayKey day{c.year, c.month, c.day, now.offset, isLocal(now)};
  // Periods begin at midnight, so another time on the same day, in the same zone and offset, gives
  // the same starts and the cache can stay.
  if (cacheValid_ && day == cacheDay_) {
    cacheAt_ = now;
    return;
  }
  cacheDay_ = day;
  cache_.assign(rules_.size(), Cached{});
  for (size_t i = 0; i < rules_.size(); ++i) {
    const QuotaRule& r = rules_[i];
    if (!r.rule.quota) continue;
    cache_[i].start = PeriodStart(*r.rule.quota, now);
    auto it = states_.find(r.rule.id);
    // Map entries do not move when others are inserted, so this pointer holds until states_ itself
    // is replaced.
    if (it != states_.end()) cache_[i].state = &it->second;
  }
  cacheAt_ = now;
  cacheValid_ = true;
}

// Gives the state of rule i for the period containing now, creating or restarting it as needed.
// The caller must hold mu_, and i must be a position in the current rules_.
QuotaState& QuotaTracker::state(size_t i, const Time& now) {
  refreshCache(now);
  Cached& c = cache_[i];
  if (c.state == nullptr) {
    const std::string& id = rules_[i].rule.id;
    auto [it, inserted] = states_.try_emplace(id);
    c.state = &it->second;
    if (inserted) {
      it->second.ruleId = id;
      it->second.periodStart = c.start;
      dirty_ = true;
      return it->second;
    }
  }
  QuotaState& s = *c.state;
  // Either a new period has begun or the rule's period settings changed. Totals, alerted levels
  // and the reached flag all start again.
  if (!s.periodStart.Equal(c.start)) {
    s = QuotaState{rules_[i].rule.id, c.start, 0, 0, {}, false};
    dirty_ = true;
    ++version_;
  }
  return s;
}

void QuotaTracker::Add(const Time& now, const std::string& appKey, uint64_t in, uint64_t out) {
  base::MutexLock lock(mu_);
  if (!indexValid_) buildIndex();
  // The marks no longer match the rule list, so the noted positions are worthless; a full check
  // takes their place.
  if (isCounted_.size() != rules_.size()) {
    isCounted_.assign(rules_.size(), 0);
    counted_.clear();
    checkAll_ = true;
  }
  auto count = [&](size_t i) {
    mu_.AssertHeld();  // called only below, under the lock
    QuotaState& s = state(i, now);
    s.in = addSat(s.in, in);
    s.out = addSat(s.out, out);
    dirty_ = true;
    // Notes each rule once between checks, so CheckChanged looks only at rules that had traffic.
    if (!isCounted_[i]) {
      isCounted_[i] = 1;
      counted_.push_back(i);
    }
  };
  for (size_t i : machineRules_) count(i);
  if (auto it = byApp_.find(appKey); it != byApp_.end()) {
    for (size_t i : it->second) count(i);
  }
}

// Swaps in the rules and checks them under one lock, so no other call can come between the two
// steps.
std::vector<QuotaAlert> QuotaTracker::Check(const Time& now, std::vector<QuotaRule> rules) {
  base::MutexLock lock(mu_);
  rules_ = std::move(rules);
  cacheValid_ = false;
  indexValid_ = false;
  checkAll_ = true;
  return check(now);
}

std::vector<QuotaAlert> QuotaTracker::CheckChanged(const Time& now) {
  base::MutexLock lock(mu_);
  return check(now);
}

uint64_t QuotaTracker::Version() const {
  base::MutexLock lock(mu_);
  return version_;
}

std::vector<QuotaAlert> QuotaTracker::check(const Time& now) {
  std::vector<QuotaAlert> alerts;
  const base::Civil c = now.Calendar();
  const DayKey day{c.year, c.month, c.day, now.offset, isLocal(now)};
  // On a new day a rule without traffic may also have entered a new period, and only visiting it
  // clears its old reached flag.
  if (!(day == checkedDay_)) checkAll_ = true;
  if (checkAll_ || isCounted_.size() != rules_.size()) {
    for (size_t i = 0; i < rules_.size(); ++i) checkRule(i, now, alerts);
  } else {
    // In rule order, as a full check would give them.
    std::sort(counted_.begin(), counted_.end());
    for (size_t i : counted_) checkRule(i, now, alerts);
  }
  for (size_t i : counted_) {
    // Positions may date from a longer rule list, hence the bounds test.
    if (i < isCounted_.size()) isCounted_[i] = 0;
  }
  counted_.clear();
  if (isCounted_.size() != rules_.size()) isCounted_.assign(rules_.size(), 0);
  checkAll_ = false;
  checkedDay_ = day;
  return alerts;
}

void QuotaTracker::checkRule(size_t i, const Time& now, std::vector<QuotaAlert>& alerts) {
  const Rule& rule = rules_[i].rule;
  if (!rule.quota) return;
  const Quota& q = *rule.quota;
  QuotaState& s = state(i, now);

  uint64_t used = q.direction == "in" ? s.in : q.direction == "out" ? s.out : addSat(s.in, s.out);
  // used * 100 can exceed 64 bits, so the product is taken in 128. Division rounds down: 799 of
  // 1000 bytes is 79 percent and does not yet trigger level 80. A limit of 0 divides by 1 instead.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(used) * 100 / std::max<uint64_t>(q.bytes, 1);
  const uint64_t percent = scaled > kMax64 ? kMax64 : static_cast<uint64_t>(scaled);

  const size_t before = s.alerted.size();
  // Forgets levels that usage no longer reaches, so they can alert again. At 900 of 1000 bytes
  // level 80 has fired; if the limit rises to 2000, usage is 45 percent and level 80 fires anew at
  // 1600.
  std::erase_if(s.alerted, [&](int level) { return !levelAtMost(level, percent); });
  if (s.alerted.size() != before) dirty_ = true;

  auto alert = [&](int level) {
    return QuotaAlert{rule.id, rule.name, level, used, q.bytes, level >= 100, q.action};
  };
  for (int level : q.alerts) {
    if (!levelAtMost(level, percent)) continue;
    // Each level alerts once until it is forgotten or the period restarts. One check may report
    // several: a jump to 95 percent fires both 50 and 80.
    if (std::find(s.alerted.begin(), s.alerted.end(), level) != s.alerted.end()) continue;
    s.alerted.push_back(level);
    alerts.push_back(alert(level));
    dirty_ = true;
  }

  const bool was = s.reached;
  s.reached = used >= q.bytes;
  // Reaching the limit is reported even when the rule lists no level of 100; if it does, the loop
  // above has handled it. Testing was limits this to the moment of crossing.
  if (s.reached && !was && std::find(q.alerts.begin(), q.alerts.end(), 100) == q.alerts.end()) {
    QuotaAlert a = alert(100);
    a.reached = true;
    alerts.push_back(std::move(a));
  }
  if (s.reached != was) {
    dirty_ = true;
    ++version_;
  }
}

// Compares the stored period start as well as the flag, because a state rolls over only when Add
// or a check visits it. An old flag from a finished period thus counts as not reached.
bool QuotaTracker::ReachedNow(const Time& now, const Rule& rule) const {
  if (!rule.quota) return false;
  const Time start = PeriodStart(*rule.quota, now);
  base::MutexLock lock(mu_);
  auto it = states_.find(rule.id);
  return it != states_.end() && it->second.reached && it->second.periodStart.Equal(start);
}

// Goes by the stored flags alone, so an id whose period has ended stays in the set until its state
// is rolled over.
std::unordered_set<std::string> QuotaTracker::Reached() const {
  std::unordered_set<std::string> ids;
  base::MutexLock lock(mu_);
  for (const auto& [id, s] : states_) {
    if (s.reached) ids.insert(id);
  }
  return ids;
}

std::map<std::string, QuotaState> QuotaTracker::Status() const {
  base::MutexLock lock(mu_);
  return states_;
}

base::Error QuotaTracker::Reset(const std::string& ruleId) {
  base::MutexLock lock(mu_);
  auto it = states_.find(ruleId);
  if (it == states_.end()) return base::Error::New("no usage recorded for that quota");
  // Cleared in place, which keeps cached pointers valid; periodStart stays, so the current period
  // simply counts again from zero.
  QuotaState& s = it->second;
  s.in = 0;
  s.out = 0;
  s.alerted.clear();
  s.reached = false;
  dirty_ = true;
  // A reset rule is not in the counted list, so only a full check is sure to visit it.
  checkAll_ = true;
  ++version_;
  return {};
}

base::Error QuotaTracker::Save() {
  // Taken before mu_ and held through the write, so two saves cannot use the same temporary file
  // at once. mu_ covers just the encoding, so counting does not wait for the disk.
  base::MutexLock saveLock(saveMu_);
  base::Result<std::string> data = base::Error::New("nothing to save");
  {
    base::MutexLock lock(mu_);
    if (!dirty_) return {};
    dirty_ = false;
    if (file_.empty()) return {};
    data = base::json::Encode(states_);
  }
  if (!data.ok()) return data.error();
  // A fixed temporary name: a save killed half-way leaves one file that the
  // next save truncates, never a new stray file per kill.
  const size_t slash = file_.find_last_of('/');
  // Only the last path part is used: "/a/quotas.json" gives "quotas.json.tmp".
  const std::string tmp = (slash == std::string::npos ? file_ : file_.substr(slash + 1)) + ".tmp";
  return base::WriteFileAtomic(fs_, file_, *data, 0600, false, tmp);
}

}  // namespace rr::core
