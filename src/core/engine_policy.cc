// Policy computation (rules in force -> one Policy plus a status per rule),
// the per-instant sets the tick needs, and policy application with change
// detection, the stale flag, status notes and error reporting.
#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/match.h"

namespace rr::core {

namespace {

// Turns the configured rules into one Policy for the backend and hands it over when something it
// was built from has changed. ApplyPolicy leads: it compares the last Basis with the present
// counters and clock edges, and if they differ calls computePolicy, which asks ruleActive about
// each rule and gives those in force a status. The statuses feed the log notes and RuleStatuses,
// while ActiveRules remembers the same answers for the app sets and flags. applyMu_ is taken
// before mu_, and mu_ is released before the backend is called.
Proto protoOf(const std::string& p) {
  if (p == "tcp") return Proto::kTCP;
  if (p == "udp") return Proto::kUDP;
  return Proto::kAny;
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}

}  // namespace

// Tells whether an allow entry must give way to a used-up quota whose action is "block". The
// allow's path and name fill a made-up Proc, so the ordinary process matcher decides whether a
// quota names the same app. A machine-wide quota covers every allow.
bool coveredByQuotaBlock(const AppMatch& allow, const std::vector<AppMatch>& blocked) {
  for (const AppMatch& b : blocked) {
    if (b.IsMachine()) return true;
  }
  // A machine-wide allow also serves apps that have no used-up quota, so a quota on a single app
  // must not remove it.
  if (allow.IsMachine()) return false;
  Proc p;
  p.path = allow.path;
  p.name = allow.name;
  for (const AppMatch& b : blocked) {
    if (b.Matches(p)) return true;
  }
  return false;
}

// An empty profile or schedule list sets no condition; a filled one needs one entry that fits.
// Asking for the active profile reads the settings and may refill its cache, so the caller must
// hold mu_.
bool Engine::ruleActive(base::Time now, const Rule& r) {
  if (!r.enabled) return false;
  // The end instant itself still counts: a rule ending at 18:00:00 is in force at 18:00:00 and off
  // right after. edgePassed relies on the same boundary, so change both together.
  if (r.until && now.After(*r.until)) return false;
  if (!r.profiles.empty()) {
    std::string active = activeProfile(now);
    if (std::find(r.profiles.begin(), r.profiles.end(), active) == r.profiles.end()) return false;
  }
  if (r.schedule.empty()) return true;
  return std::any_of(r.schedule.begin(), r.schedule.end(), [&](const TimeWindow& w) { return w.Active(now); });
}

// Goes through the rules once, in order, adding to the policy's lists and giving each rule in
// force one status. A rule that cannot be turned into entries is marked "invalid" or "waiting" and
// adds nothing, so it does not stop the others. The caller must hold mu_.
std::pair<Policy, std::vector<RuleStatus>> Engine::computePolicy(base::Time now) {
  Policy p;
  p.enforce = cfg_.enforce;
  p.askAll = cfg_.askAll;
  p.defaultDeny = cfg_.defaultDeny;
  p.blockInternet = cfg_.blockInternet;
  p.blockLan = cfg_.blockLan;
  p.blockAll = cfg_.blockAll;
  p.linkUp = cfg_.linkUp;
  p.linkDown = cfg_.linkDown;
  for (const auto& k : cfg_.knownApps) p.knownApps[k] = true;

  // In rule order: one entry per rule in force.
  std::vector<RuleStatus> statuses;
  statuses.reserve(cfg_.rules.size());
  // Read once, so that all quota rules of this pass are judged by the same set.
  std::unordered_set<std::string> reached = quota_->Reached();
  std::unordered_set<std::string> watched;
  std::vector<AppMatch> quotaBlocked;

  for (const Rule& r : cfg_.rules) {
    bool blockOrAllow = r.kind == "block" || r.kind == "allow";
    base::Result<RemoteList> remote = RemoteList{};
    if (blockOrAllow) remote = ParseRemote(r.remote);
    // Domains are watched for every enabled rule, even one outside its schedule or profile just
    // now. This must therefore stay above the ruleActive check.
    if (r.enabled && blockOrAllow && remote.ok()) {
      for (const auto& d : remote->domains) watched.insert(d);
    }
    if (!ruleActive(now, r)) continue;
    RuleStatus st{r.id, "active", {}, {}};
    std::vector<Prefix> prefixes;
    if (blockOrAllow) {
      if (!remote.ok()) {
        st.state = "invalid";
        st.message = remote.error().message();
        statuses.push_back(std::move(st));
        continue;
      }
      prefixes = remote->prefixes;
      for (const auto& d : remote->domains) {
        std::vector<Prefix> got = dns_.prefixesFor(d);
        if (got.empty()) st.waiting.push_back(d);
        prefixes.insert(prefixes.end(), got.begin(), got.end());
      }
      // An empty prefix list means "no address condition" further down. A rule that names a remote
      // but has no prefixes yet must stop here, or it would apply to every address.
      if (!r.remote.empty() && prefixes.empty()) {
        if (st.waiting.empty()) {
          st.state = "invalid";
          st.message = "it names no usable address";
        } else {
          st.state = "waiting";
        }
        statuses.push_back(std::move(st));
        continue;
      }
      if (!st.waiting.empty()) st.state = "partial";
    }
    std::vector<PortRange> ports;
    if (blockOrAllow) {
      auto pr = ParsePorts(r.ports);
      if (!pr.ok()) {
        st.state = "invalid";
        st.message = pr.error().message();
        // The status may already be "partial" with domains listed; an invalid rule is not waiting
        // for anything, so the list goes.
        st.waiting.clear();
        statuses.push_back(std::move(st));
        continue;
      }
      ports = std::move(pr).value();
    }
    // Pushed before the kinds are told apart. The ask branch below counts on this rule's status
    // being the last element when it replaces it.
    statuses.push_back(std::move(st));
    Proto proto = protoOf(r.proto);

    if (r.kind == "limit") {
      p.limits.push_back(Limit{r.app, r.in, r.out, r.perConn, r.priority});
    } else if (r.kind == "priority") {
      // A priority rule travels as a limit without rates; zero stands for no rate here and in
      // markRules.
      p.limits.push_back(Limit{r.app, 0, 0, false, r.priority});
    } else if (blockOrAllow) {
      auto& list = r.kind == "block" ? p.blocks : p.allows;
      Block b{r.app, prefixes, ports, proto, false, r.zone};
      // One entry per direction: "out" gives the outbound one, "in" the inbound one, and another
      // value, such as an empty one, gives both. The second push moves b, so it has to come last.
      if (r.direction != "in") list.push_back(b);
      if (r.direction != "out") {
        b.inbound = true;
        list.push_back(std::move(b));
      }
      // An allow without address or port conditions also makes its app known, provided the rule
      // gives a path to use as the key.
      if (r.kind == "allow" && r.remote.empty() && r.ports.empty() && !r.app.path.empty()) {
        p.knownApps[foldCase(r.app.path)] = true;
      }
    } else if (r.kind == "ask") {
      if (!r.remote.empty() || !r.ports.empty() || !r.proto.empty() || !r.zone.empty()) {
        statuses.back() = RuleStatus{r.id, "invalid", {},
                                     "an ask rule cannot have address, port, protocol or zone conditions; remove them"};
        continue;
      }
      if (r.app.IsMachine()) {
        p.askAll = true;
      } else if (!r.app.path.empty()) {
        p.askApps[normPathKey(r.app.path)] = true;
      } else {
        // The prefix keeps apps matched by name apart from the path keys in the same map.
        p.askApps["name:" + foldCase(r.app.name)] = true;
      }
    } else if (r.kind == "quota") {
      // A quota rule that is not used up keeps its "active" status but adds nothing. One with the
      // action "profile" adds nothing either way, because computeProfile deals with it.
      if (!r.quota || !reached.count(r.id)) continue;
      const Quota& q = *r.quota;
      if (q.action == "block") {
        p.blocks.push_back(Block{r.app, {}, {}, Proto::kAny, false, ""});
        p.blocks.push_back(Block{r.app, {}, {}, Proto::kAny, true, ""});
        quotaBlocked.push_back(r.app);
      } else if (q.action == "throttle") {
        uint64_t rate = q.throttleTo;
        if (rate == 0) {
          // 128 * 1024 bytes, the 128 KB/s named in the log line. noted_ holds the rule's id, so
          // the line is logged once and not at each computation.
          rate = 131072;
          if (noted_.insert("throttle-default:" + r.id).second) {
            logf("info", fmt::format("quota {} has no speed for \"slow it down\"; using {} KB/s", base::Quote(r.name), 128));
          }
        }
        // The direction the quota does not count gets rate 0, which is no limit: with "in" and
        // 131072 the entry carries 131072 in and 0 out.
        p.limits.push_back(Limit{r.app, q.direction == "out" ? 0 : rate, q.direction == "in" ? 0 : rate, false, 0});
      }
    }
  }
  // Done after the loop because an allow may stand before or after the quota rule in the list.
  if (!quotaBlocked.empty()) {
    std::erase_if(p.allows, [&](const Block& b) { return coveredByQuotaBlock(b.app, quotaBlocked); });
  }
  dns_.setWatched(std::move(watched));
  return {std::move(p), std::move(statuses)};
}

// Starts with -1, "not asked yet", for each rule position. The object fits only the present rule
// list, so it must not outlive a change of the rules.
Engine::ActiveRules Engine::activeRules(base::Time now) const {
  return ActiveRules{now, std::vector<int8_t>(cfg_.rules.size(), -1)};
}

// Asks ruleActive the first time a position comes up and stores 1 or 0. Many apps can share a
// rule, and its schedule and profile are then checked once per instant.
bool Engine::isActive(ActiveRules& a, uint32_t pos) {
  int8_t& k = a.known[pos];
  if (k < 0) k = ruleActive(a.now, cfg_.rules[pos]) ? 1 : 0;
  return k == 1;
}

// Collects the keys of apps that an "ignore" rule in force applies to. The flag kept by
// refreshEdges spares the walk over all apps when no such rule is configured.
std::unordered_set<std::string> Engine::ignoredApps(ActiveRules& active) {
  std::unordered_set<std::string> out;
  refreshEdges();
  if (!edges_.ignore) return out;
  for (uint32_t id = 0; id < apps_.size(); ++id) {
    for (uint32_t pos : rulesOfApp(id)) {
      if (cfg_.rules[pos].kind == "ignore" && isActive(active, pos)) {
        out.insert(apps_[id].app.key);
        break;
      }
    }
  }
  return out;
}

// Takes mu_ itself; code that already holds the lock and has an ActiveRules uses quotaRulesOf
// instead.
std::vector<QuotaRule> Engine::quotaRules(base::Time now) {
  base::MutexLock lk(mu_);
  ActiveRules active = activeRules(now);
  return quotaRulesOf(active);
}

// Works in two passes: first the quotas in force are listed in rule order, then each app is added
// to the quotas among its rules. The second pass is skipped when only machine-wide quotas are in
// force.
std::vector<QuotaRule> Engine::quotaRulesOf(ActiveRules& active) {
  std::vector<QuotaRule> out;
  // Rule position -> index in out, for the quotas that name apps.
  std::unordered_map<uint32_t, size_t> byPos;
  for (uint32_t i = 0; i < cfg_.rules.size(); ++i) {
    const Rule& r = cfg_.rules[i];
    if (r.kind != "quota" || !r.quota || !isActive(active, i)) continue;
    QuotaRule q;
    q.rule = cloneRule(r);
    if (!r.app.IsMachine()) {
      q.match = r.app;
      // An empty set, as opposed to none, marks a quota on named apps that no app matches so far.
      // Machine-wide quotas leave it unset.
      q.apps.emplace();
      byPos.emplace(i, out.size());
    }
    out.push_back(std::move(q));
  }
  if (byPos.empty()) return out;
  for (uint32_t id = 0; id < apps_.size(); ++id) {
    for (uint32_t pos : rulesOfApp(id)) {
      auto it = byPos.find(pos);
      if (it != byPos.end()) out[it->second].apps->insert(apps_[id].app.key);
    }
  }
  return out;
}

// Rebuilds the app's flags from nothing, so a rule that has lapsed leaves no trace. Machine-wide
// rules are left out.
void Engine::markRules(uint32_t app, ActiveRules& active) {
  App& a = apps_[app].app;
  a.limited = false;
  a.blocked = false;
  a.limitIn = 0;
  a.limitOut = 0;
  a.priority = 0;
  for (uint32_t pos : rulesOfApp(app)) {
    const Rule& r = cfg_.rules[pos];
    if (r.app.IsMachine()) continue;
    if (r.kind != "block" && r.kind != "limit" && r.kind != "priority") continue;
    if (!isActive(active, pos)) continue;
    if (r.kind == "block") {
      // A block narrowed to some address, port or zone does not mark the app as blocked as a
      // whole.
      if (r.remote.empty() && r.ports.empty() && r.zone.empty()) a.blocked = true;
    } else if (r.kind == "limit") {
      a.limited = true;
      // The smallest rate above zero wins: limits of 500, 0 and 200 give 200. Zero is skipped
      // because it means no limit.
      if (r.in != 0 && (a.limitIn == 0 || r.in < a.limitIn)) a.limitIn = r.in;
      if (r.out != 0 && (a.limitOut == 0 || r.out < a.limitOut)) a.limitOut = r.out;
    } else {
      a.priority = r.priority;
    }
  }
}

// Compares the new statuses with ruleStatus_ and words those that became a problem or wait for
// other domains. It must run before ruleStatus_ is replaced, since the lookup table points into
// it.
std::vector<std::string> Engine::statusNotes(const std::vector<RuleStatus>& next) {
  std::vector<std::string> notes;
  auto noted = [](const RuleStatus& s) { return s.state == "invalid" || s.state == "partial" || s.state == "waiting"; };
  // Usually every rule is in force: then there is nothing to say.
  if (std::none_of(next.begin(), next.end(), noted)) return notes;
  std::unordered_map<std::string_view, const RuleStatus*> before;
  before.reserve(ruleStatus_.size());
  for (const RuleStatus& st : ruleStatus_) before.emplace(st.id, &st);
  static const RuleStatus kNone;
  std::vector<std::string> partial, waiting;
  // next follows the rules' order.
  size_t at = 0;
  for (const Rule& r : cfg_.rules) {
    if (at >= next.size()) break;
    // next leaves out rules that are not in force. Both lists share one order, so a differing id
    // means this rule has no status and the position in next stays put.
    if (next[at].id != r.id) continue;
    const RuleStatus& now = next[at++];
    if (!noted(now)) continue;
    auto b = before.find(r.id);
    const RuleStatus& was = b != before.end() ? *b->second : kNone;
    if (now.state == was.state && now.waiting == was.waiting) continue;
    if (now.state == "invalid") {
      notes.push_back(fmt::format("rule {} is not enforced: {}", base::Quote(r.name), now.message));
    } else if (now.state == "partial") {
      partial.push_back(fmt::format("rule {} is only partly enforced: waiting for the addresses of {}",
                                    base::Quote(r.name), joinComma(now.waiting)));
    } else if (now.state == "waiting") {
      waiting.push_back(fmt::format("rule {} is not enforced yet: waiting for the addresses of {}",
                                    base::Quote(r.name), joinComma(now.waiting)));
    }
  }
  // Rules waiting for addresses are named one by one only when a single one
  // changed; many at once (a start with many domain rules) make one line
  // that says how many wait.
  if (partial.size() == 1) notes.push_back(std::move(partial.front()));
  if (partial.size() > 1) {
    notes.push_back(fmt::format("{} rules are only partly enforced: waiting for the addresses of some of their domains",
                                partial.size()));
  }
  if (waiting.size() == 1) notes.push_back(std::move(waiting.front()));
  if (waiting.size() > 1) {
    notes.push_back(fmt::format("{} rules are not enforced yet: waiting for the addresses of their domains",
                                waiting.size()));
  }
  return notes;
}

// Records the counters and the instant a result rests on, for changedSince to compare later.
// Anything new that computePolicy reads needs a counter here as well, or its changes go unnoticed.
Engine::Basis Engine::basis(base::Time at) const {
  Basis b;
  b.valid = true;
  b.at = at;
  b.gen = gen_;
  b.rules = cfg_.rules.size();
  b.quota = quota_->Version();
  b.dns = dns_.Generation();
  b.apps = appsGen_;
  b.asks = asksGen_;
  return b;
}

// The counters are compared first, being cheap, and the clock edges last. Callers whose result
// does not depend on the app list pass false for apps; ApplyPolicy does.
bool Engine::changedSince(const Basis& b, base::Time now, bool apps) {
  if (!b.valid || b.gen != gen_ || b.rules != cfg_.rules.size() || b.quota != quota_->Version() ||
      b.dns != dns_.Generation() || b.asks != asksGen_ || (apps && b.apps != appsGen_)) {
    return true;
  }
  return edgePassed(b.at, now);
}

// Gathers the moments at which time alone can change a rule or profile: ends of rules and window
// edges in minutes of the day. Kept until gen_ or the number of rules changes.
void Engine::refreshEdges() {
  if (edges_.gen == gen_ && edges_.rules == cfg_.rules.size()) return;
  Edges e;
  e.gen = gen_;
  e.rules = cfg_.rules.size();
  for (const Rule& r : cfg_.rules) {
    if (r.until) e.untils.push_back(*r.until);
    for (const TimeWindow& w : r.schedule) w.EdgeMinutes(e.minutes);
    if (r.kind == "ignore") e.ignore = true;
  }
  for (const Profile& p : cfg_.profiles) {
    for (const TimeWindow& w : p.schedule) w.EdgeMinutes(e.minutes);
  }
  // edgePassed searches both lists by halving, so they must be sorted.
  std::sort(e.minutes.begin(), e.minutes.end());
  e.minutes.erase(std::unique(e.minutes.begin(), e.minutes.end()), e.minutes.end());
  std::sort(e.untils.begin(), e.untils.end(), [](const base::Time& a, const base::Time& b) { return a.Before(b); });
  edges_ = std::move(e);
}

// Tells whether time alone may have changed what is in force between two instants. It may answer
// true without a real change, which costs one computation.
bool Engine::edgePassed(base::Time from, base::Time to) {
  refreshEdges();
  if (to.Before(from)) return true;  // the clock went back
  // A rule is in force up to and including its end: it changes when the end
  // lies in [from, to).
  auto u = std::lower_bound(edges_.untils.begin(), edges_.untils.end(), from,
                            [](const base::Time& a, const base::Time& b) { return a.Before(b); });
  if (u != edges_.untils.end() && u->Before(to)) return true;
  // Windows follow the wall clock by the minute; a new day (or offset)
  // changes weekdays, quota periods and windows across midnight.
  if (from.offset != to.offset) return true;
  const base::Civil a = from.Calendar();
  const base::Civil b = to.Calendar();
  if (a.year != b.year || a.month != b.month || a.day != b.day) return true;
  const int ma = a.hour * 60 + a.minute;
  const int mb = b.hour * 60 + b.minute;
  if (mb < ma) return true;
  // Looks for an edge after the old minute and up to the new one. With edges 540 and 1020, going
  // from 9:00 (540) to 16:59 (1019) finds none, while reaching 17:00 (1020) does.
  auto m = std::upper_bound(edges_.minutes.begin(), edges_.minutes.end(), ma);
  return m != edges_.minutes.end() && *m <= mb;
}

// Answers with one status per configured rule, in rule order. Rules left out of the last
// computation, because they were not in force, are reported as "inactive".
std::vector<RuleStatus> Engine::RuleStatuses() {
  base::MutexLock lk(mu_);
  std::unordered_map<std::string_view, const RuleStatus*> byId;
  byId.reserve(ruleStatus_.size());
  for (const RuleStatus& st : ruleStatus_) byId.emplace(st.id, &st);
  std::vector<RuleStatus> out;
  out.reserve(cfg_.rules.size());
  for (const Rule& r : cfg_.rules) {
    auto it = byId.find(r.id);
    if (it != byId.end()) {
      out.push_back(*it->second);
    } else {
      out.push_back(RuleStatus{r.id, "inactive", {}, {}});
    }
  }
  return out;
}

// Shortens a backend error of one line per failure to a single line. Five lines a to e become "5
// tool runs failed, the first 3: a; b; c"; blank lines are not counted, and long lines are cut.
std::string ApplyFailureSummary(std::string_view message) {
  constexpr size_t kShown = 3;
  constexpr size_t kLineBytes = 300;
  std::vector<std::string_view> lines;
  while (!message.empty()) {
    const size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  std::string out;
  if (lines.size() > kShown) out = fmt::format("{} tool runs failed, the first {}: ", lines.size(), kShown);
  for (size_t i = 0; i < lines.size() && i < kShown; ++i) {
    if (i > 0) out += "; ";
    std::string_view line = lines[i];
    if (line.size() > kLineBytes) {
      out.append(line.substr(0, kLineBytes));
      out += "...";
    } else {
      out.append(line);
    }
  }
  return out;
}

// Returns whether the active profile changed since the last call, not whether applying worked.
// With force the policy is computed and sent even if it is the same as before.
bool Engine::ApplyPolicy(bool force) {
  base::MutexLock apply(applyMu_);
  base::Time now = clock_->Now();
  bool profileChanged, unchanged, statusesChanged;
  std::string profile;
  std::vector<std::string> notes;
  std::vector<uint64_t> cleared, release;
  {
    base::MutexLock lk(mu_);
    // Nothing the policy is computed from changed since the last
    // computation (settings, rules, network, used-up quotas, resolved
    // addresses, questions, the clock's edges): it and the rules' statuses
    // stand as they are, and so does what was watched for names.
    const bool standing = !force && !stale_ && !changedSince(applied_, now, false);
    // Moves forward even when the policy stands: the time up to now has just been checked, so the
    // next check starts here.
    applied_ = basis(now);
    profile = activeProfile(now);
    profileChanged = profile != lastProfile_;
    lastProfile_ = profile;
    if (standing) {
      unchanged = true;
      statusesChanged = false;
    } else {
      auto [pol, statuses] = computePolicy(now);
      bool same = pol == policy_;
      // After a failed Apply an equal policy still has to be sent again, because the backend did
      // not take it.
      unchanged = same && !stale_;
      if (!same) policy_ = std::move(pol);
      notes = statusNotes(statuses);
      statusesChanged = statuses != ruleStatus_;
      ruleStatus_ = std::move(statuses);
    }
    // Runs on the standing path too, and after policy_ is replaced, so that waiting questions are
    // judged by the current policy.
    std::tie(cleared, release) = prunePending(now, policy_);
  }
  for (const auto& n : notes) logf("warn", n);
  if (statusesChanged) emitRaw("ruleStatus", "null");
  if (!cleared.empty()) emit("askCleared", cleared);
  if (profileChanged) emit("profile", profile);
  if (unchanged && !force) {
    for (uint64_t id : release) (void)be_->Decide(id, true);
    return profileChanged;
  }
  // policy_ is written only under applyMu_, which this call holds: the
  // backend can read it without a copy while mu_ is free for others.
  base::Error err = be_->Apply(appliedPolicy());
  bool repeated;
  {
    base::MutexLock lk(mu_);
    // A failure makes the next call compute and send the policy again; a success clears the mark.
    stale_ = static_cast<bool>(err);
    std::string text = err ? err.message() : std::string();
    // The same error is reported once in a row. Success stores an empty text, so the error is
    // reported again if it returns later.
    repeated = text == applyErr_;
    applyErr_ = text;
  }
  if (err && !repeated) {
    // One line per failed tool run would flood the log when many fail.
    const std::string summary = ApplyFailureSummary(err.message());
    logf("error", "apply rules: " + summary);
    emit("error", engine_internal::Message{"Could not apply the rules: " + summary});
  }
  // Let go only after Apply has returned, so the backend has been handed the new policy first.
  for (uint64_t id : release) (void)be_->Decide(id, true);
  return profileChanged;
}

}  // namespace rr::core
