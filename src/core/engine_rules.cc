// Rule management: validation and defaults, add, update, remove, expiry,
// export and import (with the profile merge).
#include <algorithm>
#include <cctype>

#include "base/mutex.h"
#include "base/text.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/match.h"

namespace rr::core {

namespace {

// Filled in by validateRule when a throttling quota names no speed. Keep it a multiple of 1024:
// noteDefaultThrottle logs it divided by 1024 (131072 becomes 128), and an integer division would
// round any other value down.
constexpr uint64_t kDefaultThrottle = 131072;  // 128 KB/s
constexpr size_t kMaxRuleText = 4096;
constexpr size_t kMaxRuleList = 1024;

bool validKind(const std::string& k) {
  return k == "limit" || k == "block" || k == "allow" || k == "ask" || k == "quota" || k == "ignore" ||
         k == "priority";
}

// Only tells the truth about a request before validateRule has seen it: validation replaces the
// zero speed with the default. That is why addRule and UpdateRule take the answer first and log it
// after the save.
bool throttleWithoutSpeed(const Rule& r) {
  return r.kind == "quota" && r.quota && r.quota->action == "throttle" && r.quota->throttleTo == 0;
}

std::string capitalised(const std::string& s) {
  std::string out = s;
  // toupper is undefined for negative values, and a plain char may be negative for bytes outside
  // ASCII, hence the cast.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Bounds on the sizes a rule may carry, so one request cannot make the
// settings file (and every policy computation) arbitrarily large.
base::Error checkRuleSize(const Rule& r) {
  // Sizes are bytes, not characters, and the bound itself is allowed: 4096 passes, 4097 is
  // refused.
  auto tooLong = [](const std::string& s) { return s.size() > kMaxRuleText; };
  if (tooLong(r.name) || tooLong(r.notes) || tooLong(r.app.path) || tooLong(r.app.name) || tooLong(r.kind) ||
      tooLong(r.direction) || tooLong(r.proto) || tooLong(r.zone) || tooLong(r.source) || tooLong(r.id)) {
    return base::Errorf("a text of the rule is longer than {} bytes", kMaxRuleText);
  }
  if (r.remote.size() > kMaxRuleList || r.ports.size() > kMaxRuleList || r.profiles.size() > kMaxRuleList ||
      r.schedule.size() > kMaxRuleList) {
    return base::Errorf("a list of the rule holds more than {} entries", kMaxRuleList);
  }
  // Pointers, so that the three lists are walked without being copied.
  for (const auto& v : {&r.remote, &r.ports, &r.profiles}) {
    for (const auto& s : *v) {
      if (tooLong(s)) return base::Errorf("a text of the rule is longer than {} bytes", kMaxRuleText);
    }
  }
  if (r.quota && r.quota->alerts.size() > kMaxRuleList) {
    return base::Errorf("a list of the rule holds more than {} entries", kMaxRuleList);
  }
  return {};
}

// The kind is left out on purpose of the comparison's use: an "allow" and a "block" for the same
// app and direction count as the same shape when importRules looks for duplicates.
bool sameAskShape(const Rule& a, const Rule& b) {
  return a.app.path == b.app.path && a.app.name == b.app.name && a.direction == b.direction;
}

// An "allow"/"block" rule naming an app and nothing else.
bool plainAppAnswer(const Rule& r) {
  return (r.kind == "allow" || r.kind == "block") && !r.app.IsMachine() && r.remote.empty() && r.ports.empty() &&
         r.proto.empty() && r.zone.empty() && r.schedule.empty() && r.profiles.empty() && !r.until;
}

}  // namespace

// Checks the rule and normalises it in place, without looking at the stored settings; what depends
// on them is left to checkRefs. After an error the rule may be partly rewritten, so callers must
// drop it.
base::Error Engine::validateRule(Rule& r) const {
  // First, so that the parsers and the messages quoting a text below work on bounded input.
  if (base::Error err = checkRuleSize(r)) return err;
  if (!validKind(r.kind)) return base::Errorf("unknown rule kind {}", base::Quote(r.kind));
  if (!r.direction.empty() && r.direction != "in" && r.direction != "out" && r.direction != "both") {
    return base::Errorf("unknown direction {}", base::Quote(r.direction));
  }
  if (r.direction.empty()) r.direction = "both";
  if (r.kind == "limit") {
    if (r.in == 0 && r.out == 0) return base::Error::New("a limit needs a download or upload rate");
    // The rates decide the direction, whatever the request said: in 0 and out 50000 gives "out",
    // in 50000 and out 0 gives "in", two rates give "both". The check above has to come first, or
    // two zero rates would end up as "out".
    r.direction = r.in == 0 ? "out" : (r.out == 0 ? "in" : "both");
  }
  if (r.kind == "ask") {
    if (!r.remote.empty() || !r.ports.empty() || !r.proto.empty() || !r.zone.empty()) {
      return base::Error::New(
          "an ask rule applies to every connection of the app: remove the address, port, protocol and zone "
          "conditions");
    }
    r.direction = "both";
  }
  if (r.kind == "quota" && (!r.quota || r.quota->bytes == 0)) return base::Error::New("a quota needs a size");
  std::string_view path = base::TrimSpace(r.app.path);
  if (!path.empty()) {
    // The view points into the string being assigned, so the text is copied into a new string
    // first.
    r.app.path = std::string(path);
    if (r.app.path.back() == '/' || r.app.path.back() == '\\') r.app.path += "*";
  }
  if (!r.proto.empty() && r.proto != "tcp" && r.proto != "udp") {
    return base::Errorf("unknown protocol {}", base::Quote(r.proto));
  }
  // The parsed ports and addresses are thrown away: parsing only proves that the texts can be
  // read, and the rule keeps the texts.
  if (auto ports = ParsePorts(r.ports); !ports.ok()) return ports.error();
  if (auto remote = ParseRemote(r.remote); !remote.ok()) return remote.error();
  // Runs for a quota carried by a rule of any kind. Defaults go in before the checks, so an empty
  // action becomes "notify" and passes the test below.
  if (r.quota) {
    Quota& q = *r.quota;
    if (q.period.empty()) q.period = "month";
    if (q.action.empty()) q.action = "notify";
    if (q.direction.empty()) q.direction = "both";
    if (q.action != "block" && q.action != "notify" && q.action != "profile" && q.action != "throttle") {
      return base::Errorf("unknown quota action {}", base::Quote(q.action));
    }
    if (q.action == "profile" && q.profile.empty()) return base::Error::New("choose the profile the quota switches to");
    if (q.action == "throttle" && q.throttleTo == 0) q.throttleTo = kDefaultThrottle;
    if (q.alerts.empty()) q.alerts = {80, 100};
  }
  if (r.name.empty()) r.name = capitalised(r.kind);
  return {};
}

// Needs the settings the rule will be saved with, so it is called inside a settings step on the
// copy being changed. A profile removed by a step queued earlier is then already gone.
base::Error Engine::checkRefs(const Config& c, const Rule& r) {
  if (r.kind == "quota" && r.quota && r.quota->action == "profile") {
    bool found = std::any_of(c.profiles.begin(), c.profiles.end(),
                             [&](const Profile& p) { return p.id == r.quota->profile; });
    if (!found) return base::Errorf("the quota switches to profile {}, which does not exist", base::Quote(r.quota->profile));
  }
  return {};
}

// Called from settings steps, under mu_. With `taken` given, only that set is consulted and
// `rules` is ignored, so the caller must add each new id to it.
std::string Engine::newRuleId(base::Time now, const std::vector<Rule>& rules,
                                    const std::unordered_set<std::string>* taken) {
  // The counter starts again at every start, so within the second of a
  // restart it can repeat the id of a rule made just before: skip such ids.
  auto inUse = [&](const std::string& id) {
    if (taken != nullptr) return taken->count(id) > 0;
    return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) { return r.id == id; });
  };
  // Ends because seq_ moves on each turn and the ids in use are finite. At second 1700000000 with
  // seq_ at 0 and "r1700000000-1" in use, the second turn returns "r1700000000-2".
  for (;;) {
    ++seq_;
    std::string id = fmt::format("r{}-{}", now.Unix(), seq_);
    if (!inUse(id)) return id;
  }
}

// Call it after commitSettings has succeeded and outside the step, so that nothing is announced
// for a change that was refused or put back.
void Engine::rulesChanged(const base::ContextPtr& ctx) {
  applyForChange(ctx);
  emitRaw("rules", "null");
  // Set before the notification, so that whoever it wakes finds the flag.
  resolveWanted_.store(true);
  kick_.Notify();
}

void Engine::noteDefaultThrottle(const Rule& stored, bool noted) const {
  if (!noted) return;
  logf("info", fmt::format("rule {}: no speed was set for \"slow it down\", using {} KB/s", base::Quote(stored.name),
                           kDefaultThrottle / 1024));
}

base::Result<Rule> Engine::AddRule(Rule r, const base::ContextPtr& ctx) { return addRule(std::move(r), "", ctx); }

base::Result<Rule> Engine::addRule(Rule r, const std::string& knownApp, const base::ContextPtr& ctx) {
  bool noted = throttleWithoutSpeed(r);
  if (base::Error err = validateRule(r)) return err;
  Rule stored;
  base::Error err = commitSettings([&](Config& next) -> base::Error {
    mu_.AssertHeld();  // a settings step runs under mu_ (commitSettings)
    // Counted on the copy, which already holds the rules added by earlier steps of the same group;
    // cfg_ does not show those yet.
    if (next.rules.size() >= kMaxRules) {
      return base::Errorf("there are already {} rules, the most Vorn Bandwidth Limiter keeps", kMaxRules);
    }
    // A step must finish its checks before touching `next`: the other changes of the group share
    // that copy, and it is still saved when only this step fails.
    if (base::Error err = checkRefs(next, r)) return err;
    base::Time now = clock_->Now();
    r.id = newRuleId(now, next.rules);
    r.created = now;
    r.updated = now;
    next.rules.push_back(cloneRule(r));
    // Recorded in the same step as the rule, so both reach the file in one save or neither does.
    if (!knownApp.empty() && std::find(next.knownApps.begin(), next.knownApps.end(), knownApp) == next.knownApps.end()) {
      next.knownApps.push_back(knownApp);
    }
    stored = cloneRule(r);
    return {};
  });
  if (err) return err;
  noteDefaultThrottle(stored, noted);
  rulesChanged(ctx);
  return stored;
}

// Replaces the whole rule found by its id, at its place in the list. The source and creation time
// come from the stored rule, not from the request.
base::Result<Rule> Engine::UpdateRule(Rule r, const base::ContextPtr& ctx) {
  bool noted = throttleWithoutSpeed(r);
  if (base::Error err = validateRule(r)) return err;
  Rule stored;
  base::Error err = commitSettings([&](Config& next) -> base::Error {
    if (base::Error err = checkRefs(next, r)) return err;
    auto it = std::find_if(next.rules.begin(), next.rules.end(), [&](const Rule& x) { return x.id == r.id; });
    if (it == next.rules.end()) return base::Errorf("no rule {}", r.id);
    bool sameApp = it->app.path == r.app.path && it->app.name == r.app.name;
    // The source survives only while the rule names the same app: a rule with source "ask" that is
    // moved to another path loses it.
    r.source = sameApp ? it->source : std::string();
    r.created = it->created;
    r.updated = clock_->Now();
    *it = cloneRule(r);
    stored = cloneRule(r);
    return {};
  });
  if (err) return err;
  noteDefaultThrottle(stored, noted);
  rulesChanged(ctx);
  return stored;
}

// Unknown and repeated ids are ignored. The step succeeds even when nothing matches, so the change
// is still saved and announced.
base::Error Engine::RemoveRules(const std::vector<std::string>& ids, const base::ContextPtr& ctx) {
  const std::unordered_set<std::string> drop(ids.begin(), ids.end());
  base::Error err = commitSettings([&](Config& next) -> base::Error {
    std::erase_if(next.rules, [&](const Rule& r) { return drop.count(r.id) > 0; });
    return {};
  });
  if (err) return err;
  rulesChanged(ctx);
  return {};
}

void Engine::PruneExpiredRules(base::Time now) {
  {
    // The lock is released with this block, because commitSettings takes mu_ itself.
    base::MutexLock lk(mu_);
    // Nothing to look for before the earliest end.
    refreshEdges();
    // An end equal to `now` has not passed yet, here and in the step below: a rule until 100 stays
    // at 100 and goes at 101.
    if (edges_.untils.empty() || !edges_.untils.front().Before(now)) return;
  }
  bool dropped = false;
  // The rules have ended whether or not the file says so yet: a failure is
  // logged by the save, and the next save writes the shorter list.
  (void)commitSettings(
      [&](Config& next) -> base::Error {
        size_t before = next.rules.size();
        std::erase_if(next.rules, [&](const Rule& r) { return r.until && r.until->Before(now); });
        dropped = next.rules.size() != before;
        // The rules may have changed since the look above. The error tells commitSettings that
        // this step changed nothing, so it causes no write of its own.
        return dropped ? base::Error{} : base::Error::New("no rule has ended");
      },
      OnSaveFailure::kKeep);
  // Tests `dropped` and not the result of the save: with kKeep the shorter list is in force even
  // when writing it failed.
  if (dropped) emitRaw("rules", "null");
}

std::string Engine::Export() {
  // A private copy taken under the lock, so the encoding below holds up nobody and all its parts
  // show the same moment.
  Config c = GetConfig();
  engine_internal::Object o;
  o.Set("exported", clock_->Now());
  o.Set("limiterVersion", 1);
  {
    base::json::Writer w;
    base::json::Write(w, c.profiles);
    o.SetRaw("profiles", w.take());
  }
  {
    base::json::Writer w;
    if (c.rules.empty()) {
      w.Null();
    } else {
      base::json::Write(w, c.rules);
    }
    o.SetRaw("rules", w.take());
  }
  o.Set("settings", c);
  return o.Encode();
}

base::Error Engine::mergeProfiles(const std::vector<Profile>& imported, const base::ContextPtr& ctx) {
  base::Error err = commitSettings([&](Config& next) -> base::Error {
    std::vector<Profile>& merged = next.profiles;
    // A known id is replaced in place, a new one is appended, and an unmatched profile without an
    // id is left out: [a, b] with [b2, c] imported, where b2 has the id of b, gives [a, b2, c]. Of
    // several imported profiles with one id, the last counts.
    for (const Profile& p : imported) {
      auto it = std::find_if(merged.begin(), merged.end(), [&](const Profile& q) { return q.id == p.id; });
      if (it != merged.end()) {
        *it = p;
      } else if (!p.id.empty()) {
        merged.push_back(p);
      }
    }
    bool hasDefault = std::any_of(merged.begin(), merged.end(),
                                  [](const Profile& p) { return p.id == kDefaultProfileID; });
    if (!hasDefault) merged.insert(merged.begin(), DefaultProfile());
    return {};
  });
  if (err) return err;
  if (!applyForChange(ctx)) emit("profile", ActiveProfile());
  return {};
}

base::Result<ImportResult> Engine::importRules(std::vector<Rule> rules, bool replace,
                                               const base::ContextPtr& ctx) {
  ImportResult res;
  base::Error err = commitSettings([&](Config& next) -> base::Error {
    mu_.AssertHeld();  // a settings step runs under mu_ (commitSettings)
    res = ImportResult{};
    std::vector<Rule> list = replace ? std::vector<Rule>{} : next.rules;
    // Counts the imported rules before validation, so those skipped later count too. Exactly
    // kMaxRules is allowed.
    if (rules.size() + list.size() > kMaxRules) {
      return base::Errorf("importing {} rules would make more than {}", rules.size(), kMaxRules);
    }
    base::Time now = clock_->Now();
    // Ids of the rules kept and imported so far, so that no new id repeats
    // one of them (or one of the rules a failed save puts back).
    std::unordered_set<std::string> taken;
    taken.reserve(next.rules.size() + rules.size());
    for (const Rule& r : next.rules) taken.insert(r.id);
    int number = 0;
    for (Rule& r : rules) {
      ++number;
      // Kept for the messages, because validateRule fills an empty name and the message should
      // show what was imported.
      std::string name = r.name;
      r.id.clear();
      if (base::Error err = validateRule(r)) {
        res.skipped.push_back(fmt::format("rule {} ({}): {}", number, name, err.message()));
        continue;
      }
      if (base::Error err = checkRefs(next, r)) {
        res.skipped.push_back(fmt::format("rule {} ({}): {}", number, name, err.message()));
        continue;
      }
      // "ask" is the only source an import can keep. Among plain app answers of one shape, the
      // first in the list keeps it; a later one is still imported, but with an empty source.
      // `list` holds the rules kept as well as those imported so far, so both are compared.
      if (r.source != "ask") {
        r.source.clear();
      } else if (plainAppAnswer(r)) {
        bool dup = std::any_of(list.begin(), list.end(), [&](const Rule& x) {
          return x.source == "ask" && plainAppAnswer(x) && sameAskShape(x, r);
        });
        if (dup) r.source.clear();
      }
      r.id = newRuleId(now, next.rules, &taken);
      taken.insert(r.id);
      if (r.created.IsZero()) r.created = now;
      r.updated = now;
      list.push_back(cloneRule(r));
      ++res.rules;
    }
    next.rules = std::move(list);
    return {};
  });
  if (err) return err;
  rulesChanged(ctx);
  return res;
}

// Profiles go first, in a save of their own, so that checkRefs finds them when a quota rule
// switches to one. If the rules then fail, the merged profiles stay.
base::Result<ImportResult> Engine::Import(ImportRequest req, const base::ContextPtr& ctx) {
  if (req.rules.size() > kMaxRules) {
    return base::Error::WithCode(
        "BAD_PARAMS", fmt::format("the file has {} rules; at most {} can be imported", req.rules.size(), kMaxRules));
  }
  if (req.profiles.size() > kMaxRules) {
    return base::Error::WithCode(
        "BAD_PARAMS", fmt::format("the file has {} profiles; at most {} can be imported", req.profiles.size(), kMaxRules));
  }
  if (!req.profiles.empty()) {
    if (base::Error err = mergeProfiles(req.profiles, ctx)) return err;
  }
  return importRules(std::move(req.rules), req.replace, ctx);
}

}  // namespace rr::core
