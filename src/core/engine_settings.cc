// The engine's side of the settings: loading them at creation, saving after
// every change, and "config.set" / "profiles.set".
#include <algorithm>

#include "base/text.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/settings_file.h"

namespace rr::core {

namespace j = base::json;

void Engine::loadConfig() {
  LoadedSettings loaded = LoadSettings(dir_, logf_, *clock_);
  cfg_ = std::move(loaded.config);
  configErr_ = std::move(loaded.configErr);
}

void Engine::saveLocked() {
  ++gen_;
  (void)SaveSettings(dir_, cfg_, logf_);
}

Config Engine::GetConfig() {
  std::lock_guard lk(mu_);
  return cloneConfig(cfg_);
}

namespace {

constexpr size_t kMaxKnownApps = 10000;
constexpr size_t kMaxSettingText = 4096;

base::Error checkSettingsBounds(const Config& c) {
  if (c.knownApps.size() > kMaxKnownApps) {
    return base::Errorf("too many known apps: {} (at most {})", c.knownApps.size(), kMaxKnownApps);
  }
  for (const auto& k : c.knownApps) {
    if (k.size() > kMaxSettingText) return base::Errorf("a known app is longer than {} bytes", kMaxSettingText);
  }
  if (c.profile.size() > kMaxSettingText) return base::Errorf("the profile id is longer than {} bytes", kMaxSettingText);
  if (c.units.size() > kMaxSettingText) return base::Errorf("the units text is longer than {} bytes", kMaxSettingText);
  return {};
}

}  // namespace

base::Result<Config> Engine::SetSettings(const j::Value& members) {
  if (!members.is_object()) return base::Error::WithCode("BAD_PARAMS", "invalid parameters: not an object");
  Config copy;
  {
    std::lock_guard lk(mu_);
    auto enc = j::Encode(cfg_);
    if (!enc.ok()) return enc.error();
    auto merged = j::Parse(*enc);
    if (!merged.ok()) return merged.error();
    j::Value obj = std::move(merged).value();
    for (auto it = members.begin(); it != members.end(); ++it) {
      std::string lower = base::ToLower(it.key());
      if (lower == "rules" || lower == "profiles") continue;
      // One member per name, whatever its case: the request's spelling wins.
      for (auto o = obj.begin(); o != obj.end();) {
        if (base::EqualFold(o.key(), it.key())) {
          o = obj.erase(o);
        } else {
          ++o;
        }
      }
      obj[it.key()] = it.value();
    }
    Config next;
    if (base::Error err = j::FromValue(obj, next)) return err;
    if (base::Error err = checkSettingsBounds(next)) return base::Error::WithCode("BAD_PARAMS", err.message());
    next.rules = cfg_.rules;
    next.profiles = cfg_.profiles;
    cfg_ = std::move(next);
    saveLocked();
    copy = cloneConfig(cfg_);
  }
  hist_->SetKeep(copy.keepDays);
  ApplyPolicy(false);
  return copy;
}

base::Result<Config> Engine::SetProfiles(std::vector<Profile> profiles, std::string active, bool autoProfile) {
  if (profiles.size() > kMaxRules) {
    return base::Error::WithCode("BAD_PARAMS", fmt::format("too many profiles: {} (at most {})", profiles.size(), kMaxRules));
  }
  std::string activeNow;
  {
    std::lock_guard lk(mu_);
    bool hasDefault = std::any_of(profiles.begin(), profiles.end(),
                                  [](const Profile& p) { return p.id == kDefaultProfileID; });
    if (!hasDefault) profiles.insert(profiles.begin(), DefaultProfile());
    cfg_.profiles = std::move(profiles);
    cfg_.autoProfile = autoProfile;
    if (!active.empty()) cfg_.profile = std::move(active);
    saveLocked();
  }
  if (!ApplyPolicy(false)) emit("profile", ActiveProfile());
  return GetConfig();
}

}  // namespace rr::core
