// Data quotas: per-rule byte counts over a day, week or month, alerts at the
// rule's percentage levels, and which quotas are used up. Usage survives
// restarts in the file "quotas.json" (an object mapping rule ID to
// QuotaState), replaced atomically on every save.
//
// Periods are computed in the instant's own time zone: a Time whose offset is
// the local offset at that instant follows the process's TZ rules (so a day
// may be 23 or 25 hours long); any other Time uses its fixed offset.
//
// Thread safety: every member of QuotaTracker may be called from any thread.
// Its locks are taken after the engine's (Add and Reached are called with the
// engine lock held); mu_, the one those calls take, is never held while the
// file is written or anything outside the tracker is called. Save writes the
// file holding only saveMu_ and is never called with an engine lock held;
// the tracker never calls into the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/records.h"
#include "core/settings.h"

namespace rr::core {

// One quota's usage in its current period; the value type of "quotas.json".
struct QuotaState {
  std::string ruleId;
  base::Time periodStart;
  uint64_t in = 0;
  uint64_t out = 0;
  std::vector<int> alerted;  // levels already raised in the period
  bool reached = false;      // usage at or above the allowance

  friend bool operator==(const QuotaState&, const QuotaState&) = default;

  static constexpr auto JsonFields() {
    using F = QuotaState;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("ruleId", &F::ruleId), j::Field("periodStart", &F::periodStart),
                           j::Field("in", &F::in), j::Field("out", &F::out),
                           j::Field("alerted", &F::alerted, j::kNullIfEmpty), j::Field("reached", &F::reached));
  }
};

// Payload of the "quota" event.
struct QuotaAlert {
  std::string ruleId;
  std::string name;
  int percent = 0;  // the level crossed
  uint64_t used = 0;
  uint64_t limit = 0;
  bool reached = false;  // level >= 100
  std::string action;

  friend bool operator==(const QuotaAlert&, const QuotaAlert&) = default;

  static constexpr auto JsonFields() {
    using F = QuotaAlert;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("ruleId", &F::ruleId), j::Field("name", &F::name),
                           j::Field("percent", &F::percent), j::Field("used", &F::used),
                           j::Field("limit", &F::limit), j::Field("reached", &F::reached),
                           j::Field("action", &F::action));
  }
};

// One quota rule in force.
struct QuotaRule {
  Rule rule;  // a copy; rules without quota settings are ignored
  // App keys whose traffic counts; absent = every app (whole machine).
  std::optional<std::unordered_set<std::string>> apps;
  AppMatch match;  // the rule's selector; empty for the whole machine
};

// Start of the period of `q` that contains `t`: local midnight of the day,
// of the last weekday startDay % 7 (today included), or of day startDay
// (1..28, else 1) of this or the previous month. An unknown period gives the
// zero Time (such a quota never restarts).
base::Time PeriodStart(const Quota& q, const base::Time& t);

inline constexpr std::string_view kQuotasFile = "quotas.json";

class QuotaTracker {
 public:
  // Largest "quotas.json" that is read; a larger one is ignored.
  static constexpr size_t kMaxFileBytes = 16 << 20;
  // Most states taken from the file.
  static constexpr size_t kMaxLoadedStates = 100000;

  // Reads `file` when it exists. A missing or unreadable file gives no
  // usage; a damaged one keeps every entry that could be read.
  // An empty path keeps usage in memory only. Saves go through `fs`, which
  // must outlive the tracker.
  explicit QuotaTracker(std::string file, base::FileSystem& fs = base::OSFileSystem());
  QuotaTracker(const QuotaTracker&) = delete;
  QuotaTracker& operator=(const QuotaTracker&) = delete;

  void SetRules(std::vector<QuotaRule> rules);

  // Counts a second's bytes of one app towards every rule whose app set is
  // absent or holds `appKey`.
  void Add(const base::Time& now, const std::string& appKey, uint64_t in, uint64_t out);

  // Replaces the rules, then returns the alerts due: in rule order, levels in
  // the order of the rule's alert list, then the automatic 100% alert when
  // the allowance was just used up and 100 is not one of the levels.
  std::vector<QuotaAlert> Check(const base::Time& now, std::vector<QuotaRule> rules);

  // The alerts due for the rules in place, as Check gives them. Looks only at
  // the quotas counted since the last check, unless the rules were replaced,
  // a usage was reset or read, or `now` falls on another calendar day than
  // the last check (every period starts at a midnight): an idle engine's
  // check costs nothing however many quotas there are.
  std::vector<QuotaAlert> CheckChanged(const base::Time& now);

  // Moves on whenever the set of used-up quotas may have changed (a usage
  // reached or fell below its allowance, was reset, read or restarted with a
  // new period), so a caller can tell whether Reached/ReachedNow could answer
  // differently than before.
  uint64_t Version() const;

  // Whether the rule's quota is used up in the period containing `now`.
  bool ReachedNow(const base::Time& now, const Rule& rule) const;
  // IDs of every state marked reached (periods are not checked).
  std::unordered_set<std::string> Reached() const;
  // A copy of every state.
  std::map<std::string, QuotaState> Status() const;
  // Zeroes a quota's usage and alerts in its current period; fails with
  // "no usage recorded for that quota" when nothing was ever counted for it.
  base::Error Reset(const std::string& ruleId);

  // Writes the file when something changed since the last save. A failure
  // is returned for logging; the usage stays in memory and is written again
  // after the next change.
  base::Error Save();

 private:
  struct Cached {
    base::Time start;
    QuotaState* state = nullptr;  // into states_ (map nodes never move)
  };

  void load();
  void refreshCache(const base::Time& now) REQUIRES(mu_);
  void buildIndex() REQUIRES(mu_);
  QuotaState& state(size_t ruleIndex, const base::Time& now) REQUIRES(mu_);
  void checkRule(size_t i, const base::Time& now, std::vector<QuotaAlert>& alerts) REQUIRES(mu_);
  std::vector<QuotaAlert> check(const base::Time& now) REQUIRES(mu_);

  const std::string file_;
  base::FileSystem& fs_;

  // Lock order: saveMu_ before mu_; both after the engine's locks. saveMu_
  // is held by Save alone, around the write of the file, so that saves run
  // one at a time and in order; mu_ is never held while writing.
  base::Mutex saveMu_;
  mutable base::Mutex mu_;
  std::map<std::string, QuotaState> states_ GUARDED_BY(mu_);
  std::vector<QuotaRule> rules_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  // Period starts of rules_, valid for every instant of the calendar day
  // cacheDay_ (in the same offset, local or not): periods start at midnight.
  std::vector<Cached> cache_ GUARDED_BY(mu_);
  base::Time cacheAt_ GUARDED_BY(mu_);  // the last instant asked for
  struct DayKey {
    int year = 0, month = 0, day = 0;
    int32_t offset = 0;
    bool local = false;
    friend bool operator==(const DayKey&, const DayKey&) = default;
  };
  DayKey cacheDay_ GUARDED_BY(mu_);
  bool cacheValid_ GUARDED_BY(mu_) = false;
  // Rules counted since the last check (positions in rules_, each once), and
  // whether the next check must look at every rule.
  std::vector<size_t> counted_ GUARDED_BY(mu_);
  std::vector<char> isCounted_ GUARDED_BY(mu_);  // by rule position
  bool checkAll_ GUARDED_BY(mu_) = true;
  DayKey checkedDay_ GUARDED_BY(mu_);
  uint64_t version_ GUARDED_BY(mu_) = 0;
  // Which rules count an app key: built from rules_ at the first Add after
  // they change, so one Add costs one hash look-up however many rules.
  std::unordered_map<std::string, std::vector<size_t>> byApp_ GUARDED_BY(mu_);
  std::vector<size_t> machineRules_ GUARDED_BY(mu_);
  bool indexValid_ GUARDED_BY(mu_) = false;
};

// Reads the contents of a "quotas.json" file, keeping every complete entry
// that decodes: entries after a syntax error, entries of the wrong shape and
// entries larger than any real state are left out. Exposed for tests.
std::map<std::string, QuotaState> decodeQuotaStates(std::string_view text, size_t maxStates);

}  // namespace rr::core
