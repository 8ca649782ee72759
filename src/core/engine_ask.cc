// Questions about new connections: pending requests with merging by process
// identity, answers turned into rules, dropping questions a later policy
// makes moot, and closing a single connection.
#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/match.h"

namespace rr::core {

namespace {

// Tries the normalized path first, then the AppKey, and finally "name:" plus the case-folded name.
// A process with a path still falls through to the name check, while one with neither path nor
// name is never in the set.
bool askedFor(const Proc& p, const AppSet& set) {
  if (!p.path.empty()) {
    if (AppSetHas(set, normPath(p.path)) || AppSetHas(set, AppKey(p.path, p.name))) return true;
  }
  return !p.name.empty() && AppSetHas(set, "name:" + foldCase(p.name));
}

// Any direction other than exactly "in", including an empty one, counts as outgoing. Decide maps
// the direction the same way when it builds a rule.
std::string_view reqDirection(const AskRequest& r) { return r.direction == "in" ? "in" : "out"; }

// Only a rule for the whole app settles a question. One narrowed by remote, port, protocol or zone
// leaves it pending, because it speaks for just part of the app's traffic.
bool coversRequest(const Rule& r, const AskRequest& req) {
  if (r.app.IsMachine() || !r.app.Matches(req.proc)) return false;
  if (!r.remote.empty() || !r.ports.empty() || !r.proto.empty() || !r.zone.empty()) return false;
  return r.direction.empty() || r.direction == "both" || r.direction == reqDirection(req);
}

}  // namespace

void Engine::Ask(const AskRequest& in) {
  AskRequest req = in;
  if (req.time.IsZero()) req.time = clock_->Now();
  std::vector<uint64_t> merged;
  {
    base::MutexLock lk(mu_);
    if (pending_.count(req.id)) return;
    for (auto it = pending_.begin(); it != pending_.end();) {
      // The pid is not compared, so two running instances of one program share a single question.
      if (it->second.proc.path == req.proc.path && it->second.proc.name == req.proc.name) {
        merged.push_back(it->first);
        if (auto o = askOlder_.find(it->first); o != askOlder_.end()) {
          // The absorbed request hands on the ids it had absorbed itself. If 1 is pending and 2
          // arrives, askOlder_[2] is {1}; when 3 arrives, merged becomes {2, 1}, both alias to 3,
          // and askOlder_[3] is {2, 1}.
          merged.insert(merged.end(), o->second.begin(), o->second.end());
          askOlder_.erase(o);
        }
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    for (uint64_t id : merged) askAlias_[id] = req.id;
    // Aliases that pointed at a merged request now point at the new one.
    for (auto& [from, to] : askAlias_) {
      if (std::find(merged.begin(), merged.end(), to) != merged.end()) to = req.id;
    }
    if (!merged.empty()) askOlder_[req.id] = merged;
    pending_[req.id] = req;
    ++asksGen_;
  }
  // A merged request replaces a question that is already logged, so only one that absorbed nothing
  // adds an "ask" entry.
  if (!merged.empty()) {
    emit("askCleared", merged);
  } else {
    ConnEvent ev;
    ev.time = req.time;
    ev.event = "ask";
    ev.app = AppDisplayName(req.proc.path, req.proc.name);
    ev.pid = req.proc.pid;
    ev.proto = req.proto;
    ev.local = req.local;
    ev.remote = req.remote;
    ev.domain = req.domain;
    clog_->Add(std::move(ev));
  }
  emit("ask", req);
}

std::vector<AskRequest> Engine::Pending() {
  std::vector<AskRequest> out;
  {
    base::MutexLock lk(mu_);
    out.reserve(pending_.size());
    for (const auto& [id, r] : pending_) out.push_back(r);
  }
  // The stable sort keeps requests with equal times in the order pending_ yields them.
  std::stable_sort(out.begin(), out.end(), [](const AskRequest& a, const AskRequest& b) { return a.time.Before(b.time); });
  return out;
}

base::Error Engine::Decide(uint64_t id, bool allow, const std::string& remember, int minutes) {
  AskRequest req;
  std::vector<uint64_t> older;
  {
    base::MutexLock lk(mu_);
    // The answer may name a request that was merged since, so its id is first translated to the
    // one now pending.
    if (auto a = askAlias_.find(id); a != askAlias_.end()) id = a->second;
    auto it = pending_.find(id);
    if (it == pending_.end()) return base::Error::New("that request is no longer waiting");
    // Taking the entry out under the lock means that of two answers to the same question only one
    // proceeds; the other gets the error above.
    req = std::move(it->second);
    pending_.erase(it);
    if (auto o = askOlder_.find(id); o != askOlder_.end()) {
      older = std::move(o->second);
      askOlder_.erase(o);
    }
    std::erase_if(askAlias_, [&](const auto& kv) { return kv.second == id; });
  }
  // The backend is called with mu_ released. A failure is only logged and the rule is still added,
  // so the returned error covers just the lookup and addRule.
  if (base::Error err = be_->Decide(id, allow)) logf("warn", "decide: " + err.message());
  // Each absorbed request has its own id in the backend and needs the same verdict.
  for (uint64_t o : older) (void)be_->Decide(o, allow);

  base::Time now = clock_->Now();
  std::string display = AppDisplayName(req.proc.path, req.proc.name);
  Rule r;
  r.kind = allow ? "allow" : "block";
  r.enabled = true;
  r.source = "ask";
  r.app.path = AppPath(req.proc.path);
  // The name identifies the app only when there is no path.
  if (req.proc.path.empty()) r.app.name = req.proc.name;
  r.direction = req.direction == "in" ? "in" : "out";
  r.name = fmt::format("{} {}", allow ? "Allow" : "Block", display);
  if (r.direction == "in") r.name += " (incoming)";

  ConnEvent ev;
  ev.time = now;
  ev.event = allow ? "allowed" : "blocked";
  ev.app = display;
  ev.pid = req.proc.pid;
  ev.proto = req.proto;
  ev.direction = req.direction;
  ev.local = req.local;
  ev.remote = req.remote;
  ev.domain = req.domain;
  ev.rule = "your answer";
  clog_->Add(std::move(ev));

  if (remember == "app") {
  } else if (remember == "port") {
    if (auto ap = ParseAddrPort(req.remote)) {
      r.ports = {std::to_string(ap->Port())};
      r.name += fmt::format(" (port {})", ap->Port());
    }
  } else if (remember == "remote") {
    std::string target;
    // A known domain is preferred to the address; the raw remote text is the last resort.
    if (!req.domain.empty()) {
      target = req.domain;
    } else if (auto ap = ParseAddrPort(req.remote)) {
      target = ap->Address().String();
    } else {
      target = req.remote;
    }
    r.remote = {target};
    r.name += " \u2192 " + target;
  } else {
    // Any other value of remember gives a rule for the whole app that lasts one minute, whatever
    // minutes was passed.
    minutes = 1;
  }
  // Bounded so that the instant stays representable (about a century).
  constexpr int kMaxAnswerMinutes = 100 * 366 * 24 * 60;
  // Zero or negative minutes leave until unset.
  if (minutes > 0) r.until = now.Add(std::chrono::minutes(std::min(minutes, kMaxAnswerMinutes)));
  // A lasting "allow this app" also makes the app known; both are stored in
  // the same save, or neither when the rule cannot be added.
  std::string known;
  if (allow && remember == "app" && minutes == 0 && r.direction == "out") known = AppKey(req.proc.path, req.proc.name);
  auto added = addRule(std::move(r), known, nullptr);
  if (added.ok()) return {};
  return added.error();
}

// Takes no lock itself, yet it changes maps that the other methods touch under mu_, so the caller
// must hold it. The first list has every dropped id, the second only those dropped because the
// policy no longer asks about the app.
std::pair<std::vector<uint64_t>, std::vector<uint64_t>> Engine::prunePending(base::Time now, const Policy& p) {
  std::vector<uint64_t> cleared, release;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const AskRequest& req = it->second;
    bool notAsked = !p.enforce || (!p.askAll && !askedFor(req.proc, p.askApps));
    bool covered = false;
    if (!notAsked) {
      for (const Rule& r : cfg_.rules) {
        // A request covered by a rule is cleared but not put in release.
        if ((r.kind == "block" || r.kind == "allow") && coversRequest(r, req) && ruleActive(now, r)) {
          covered = true;
          break;
        }
      }
    }
    if (!notAsked && !covered) {
      ++it;
      continue;
    }
    std::vector<uint64_t> ids{it->first};
    if (auto o = askOlder_.find(it->first); o != askOlder_.end()) {
      ids.insert(ids.end(), o->second.begin(), o->second.end());
      // Aliases go together with their target, or a late answer to an old id would be redirected
      // to a request that no longer exists.
      for (uint64_t old : o->second) askAlias_.erase(old);
      askOlder_.erase(o);
    }
    cleared.insert(cleared.end(), ids.begin(), ids.end());
    if (notAsked) release.insert(release.end(), ids.begin(), ids.end());
    it = pending_.erase(it);
  }
  std::sort(cleared.begin(), cleared.end());
  std::sort(release.begin(), release.end());
  return {std::move(cleared), std::move(release)};
}

base::Error Engine::Kill(const std::string& flowId) {
  FlowKey key;
  bool found = false;
  {
    base::MutexLock lk(mu_);
    for (const auto& [k, f] : flows_) {
      if (f.id == flowId) {
        // The key is copied so that the backend call can run after the lock is released, when the
        // entry in flows_ may already be gone.
        key = k;
        found = true;
        break;
      }
    }
  }
  if (!found) return base::Error::New("the connection is gone");
  return be_->Kill(key);
}

}  // namespace rr::core
