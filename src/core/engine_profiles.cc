// Profiles: which profile is active at an instant (quota demand, automatic
// by network and schedule, manual choice, else "default"), its cache, and
// the network identity the engine keeps.
#include <algorithm>

#include "base/mutex.h"
#include "base/text.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/match.h"

namespace rr::core {

// Works out the profile in force and tells the rest of the engine when a network change moves it.
// activeProfile answers from a cache and falls back on computeProfile, which tries used-up quotas,
// automatic matches, the manual choice and the default, in that order. Both need mu_ held;
// ActiveProfile and SetNetwork take it themselves.
std::string Engine::activeProfile(base::Time now) {
  if (prof_.ok && prof_.at == now && prof_.gen == gen_) return prof_.id;
  std::string id = computeProfile(now);
  prof_ = ProfileCache{now, gen_, id, true};
  return id;
}

std::string Engine::computeProfile(base::Time now) {
  auto exists = [&](const std::string& id) {
    mu_.AssertHeld();  // called only below, under the caller's lock
    return std::any_of(cfg_.profiles.begin(), cfg_.profiles.end(), [&](const Profile& p) { return p.id == id; });
  };
  for (const Rule& r : cfg_.rules) {
    // The rule's own profiles and schedule are not consulted: ruleActive asks for the active
    // profile and would lead back here.
    if (r.kind != "quota" || !r.quota || r.quota->action != "profile" || !r.enabled) continue;
    if (r.until && r.until->Before(now)) continue;
    // A quota naming a profile that no longer exists is passed over, and the search goes on.
    if (quota_->ReachedNow(now, r) && exists(r.quota->profile)) return r.quota->profile;
  }
  if (cfg_.autoProfile) {
    for (const Profile& p : cfg_.profiles) {
      if (p.id == kDefaultProfileID) continue;
      if (profileMatches(now, p)) return p.id;
    }
  }
  if (!cfg_.profile.empty() && exists(cfg_.profile)) return cfg_.profile;
  return kDefaultProfileID;
}

bool Engine::profileMatches(base::Time now, const Profile& p) const {
  bool hasNet = !p.ssids.empty() || !p.gateways.empty() || p.vpn;
  if (hasNet) {
    bool match = false;
    if (!network_.ssid.empty()) {
      match = std::any_of(p.ssids.begin(), p.ssids.end(),
                          [&, ssid = foldCase(network_.ssid)](const std::string& s) { return foldCase(s) == ssid; });
    }
    if (!match && !network_.gateway.empty()) {
      match = std::find(p.gateways.begin(), p.gateways.end(), network_.gateway) != p.gateways.end();
    }
    if (!match && p.vpn && network_.vpn) match = true;
    if (!match) return false;
  }
  // A profile with neither network conditions nor a schedule is not chosen automatically. With
  // both, one of each must fit.
  if (p.schedule.empty()) return hasNet;
  return std::any_of(p.schedule.begin(), p.schedule.end(), [&](const TimeWindow& w) { return w.Active(now); });
}

std::string Engine::ActiveProfile() {
  base::MutexLock lk(mu_);
  return activeProfile(clock_->Now());
}

void Engine::SetNetwork(std::string ssid, std::string gateway, std::string iface, std::string kind, bool vpn) {
  NetworkInfo next{std::move(ssid), std::move(gateway), std::move(iface), std::move(kind), vpn};
  bool changed;
  std::string before, after;
  {
    base::MutexLock lk(mu_);
    changed = !(next == network_);
    before = activeProfile(clock_->Now());
    network_ = next;
    // Makes the cached profile outdated; otherwise the next call could return the answer for the
    // old network.
    ++gen_;
    after = activeProfile(clock_->Now());
  }
  if (changed) {
    emit("network", next);
    // Set before the wake-up, because the resolver loop checks this flag when woken and goes back
    // to waiting if it is unset.
    resolveWanted_.store(true);
    kick_.Notify();
  }
  if (before != after) requestApply();
}

}  // namespace rr::core
