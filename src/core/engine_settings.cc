// The engine's side of the settings: loading them at creation, saving after
// every change, and "config.set" / "profiles.set".
#include <algorithm>
#include <array>
#include <tuple>

#include "base/mutex.h"
#include "base/text.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/settings_file.h"

namespace rr::core {

namespace j = base::json;

// One change waiting in saveQueue_.
struct Engine::SettingsWriter {
  SettingsStep step;
  OnSaveFailure onFailure = OnSaveFailure::kPutBack;
  base::Error err;
  bool changed = false;  // the step took effect on the copy
  bool done = false;     // answered: err is final
  base::CondVar cv;
};

base::Error Engine::commitSettings(SettingsStep step, OnSaveFailure onFailure) {
  // Most changes one save carries: bounds the time a change waits for the
  // steps queued before it.
  constexpr size_t kMaxGroup = 64;
  SettingsWriter w;
  w.step = std::move(step);
  w.onFailure = onFailure;
  base::MutexLock lk(saveMu_);
  saveQueue_.push_back(&w);
  while (!w.done && saveQueue_.front() != &w) w.cv.Wait(saveMu_);
  if (w.done) return w.err;

  // The head: take the changes queued behind it too, up to the first one
  // that treats a failed save otherwise (a client's change is put back, the
  // engine's own is kept, so they are never written together).
  std::vector<SettingsWriter*> group;
  for (SettingsWriter* x : saveQueue_) {
    if (group.size() == kMaxGroup || x->onFailure != onFailure) break;
    group.push_back(x);
  }
  lk.Unlock();

  Config next = cloneConfig(headCfg());
  bool changed = false;
  {
    base::MutexLock g(mu_);
    for (SettingsWriter* x : group) {
      x->err = x->step(next);
      x->changed = !x->err;
      changed = changed || x->changed;
    }
  }
  base::Error saveErr;
  if (changed) {
    saveErr = SaveSettings(dir_, next, logf_, fs_);
    if (saveErr && !saveErr.Coded()) {
      saveErr = base::Error::WithCode("INTERNAL", "could not save the settings: " + saveErr.message());
    }
    base::MutexLock g(mu_);
    if (!saveErr || onFailure == OnSaveFailure::kKeep) cfg_ = std::move(next);
    // Moves on after a failed save too: whatever was computed while the
    // change was in flight is computed again.
    ++gen_;
  }

  lk.Lock();
  for (SettingsWriter* x : group) {
    saveQueue_.pop_front();
    if (x->changed) x->err = saveErr;
    x->done = true;
    if (x != &w) x->cv.Signal();
  }
  if (!saveQueue_.empty()) saveQueue_.front()->cv.Signal();
  return w.err;
}

size_t Engine::SettingsChangesQueued() {
  base::MutexLock lk(saveMu_);
  return saveQueue_.size();
}

Config Engine::GetConfig() {
  base::MutexLock lk(mu_);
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

namespace {

// Calls f(index, field spec) for every field of Config, in field order.
template <class F>
void forEachSetting(F&& f) {
  std::apply(
      [&](const auto&... field) {
        size_t i = 0;
        (f(i++, field), ...);
      },
      Config::JsonFields());
}

constexpr size_t kSettingFields = std::tuple_size_v<decltype(Config::JsonFields())>;

// The members of one "config.set" request, decoded: `values` holds each
// given member on top of the defaults (a null member leaves the default, as
// decoding the merged settings into fresh ones would), `given` says which.
struct SettingsPatch {
  Config values;
  std::array<bool, kSettingFields> given{};
};

bool neverSet(std::string_view key) { return key == "rules" || key == "profiles"; }

// Reads a request in one pass over its text: members that name no setting
// are skipped without being parsed, so the cost stays linear in the size of
// the request whatever the number of members. Of several members naming one
// setting (in any mix of case) the last one counts.
base::Result<SettingsPatch> decodeSettingsPatch(std::string_view raw) {
  SettingsPatch patch;
  if (raw.empty() || raw == "null") return patch;
  auto members = j::ScanObject(raw);
  if (!members.ok()) {
    if (j::Valid(raw)) {
      return base::Error::WithCode("BAD_PARAMS", "invalid parameters: the settings must be a JSON object");
    }
    return base::Error::WithCode("BAD_PARAMS", "invalid parameters: " + members.error().message());
  }
  std::array<std::string_view, kSettingFields> chosen{};
  std::array<std::string_view, kSettingFields> names{};
  forEachSetting([&](size_t i, const auto& f) { names[i] = f.name; });
  for (const j::Member& m : *members) {
    for (size_t i = 0; i < kSettingFields; ++i) {
      if (!neverSet(names[i]) && base::EqualFold(m.name, names[i])) {
        chosen[i] = m.raw;
        break;
      }
    }
  }
  j::Value obj = j::Value::object();
  for (size_t i = 0; i < kSettingFields; ++i) {
    if (chosen[i].empty()) continue;
    auto v = j::Parse(chosen[i]);
    if (!v.ok()) return base::Error::WithCode("BAD_PARAMS", "invalid parameters: " + v.error().message());
    obj[std::string(names[i])] = std::move(v).value();
    patch.given[i] = true;
  }
  if (base::Error err = j::FromValue(obj, patch.values)) return err;
  if (base::Error err = checkSettingsBounds(patch.values)) return base::Error::WithCode("BAD_PARAMS", err.message());
  return patch;
}

}  // namespace

base::Result<Config> Engine::SetSettings(std::string_view params, const base::ContextPtr& ctx) {
  // Decoded before the state lock is taken: a large request must not hold up
  // the tick or other requests.
  auto patch = decodeSettingsPatch(params);
  if (!patch.ok()) return patch.error();
  Config copy;
  base::Error err = commitSettings([&](Config& next) -> base::Error {
    forEachSetting([&](size_t i, const auto& f) {
      if (patch->given[i]) next.*(f.member) = std::move(patch->values.*(f.member));
    });
    copy = cloneConfig(next);
    return {};
  });
  if (err) return err;
  hist_->SetKeep(copy.keepDays);
  applyForChange(ctx);
  return copy;
}

base::Result<Config> Engine::SetProfiles(std::vector<Profile> profiles, std::string active, bool autoProfile,
                                         const base::ContextPtr& ctx) {
  if (profiles.size() > kMaxRules) {
    return base::Error::WithCode("BAD_PARAMS", fmt::format("too many profiles: {} (at most {})", profiles.size(), kMaxRules));
  }
  bool hasDefault = std::any_of(profiles.begin(), profiles.end(),
                                [](const Profile& p) { return p.id == kDefaultProfileID; });
  if (!hasDefault) profiles.insert(profiles.begin(), DefaultProfile());
  base::Error err = commitSettings([&](Config& next) -> base::Error {
    next.profiles = std::move(profiles);
    next.autoProfile = autoProfile;
    if (!active.empty()) next.profile = std::move(active);
    return {};
  });
  if (err) return err;
  if (!applyForChange(ctx)) emit("profile", ActiveProfile());
  return GetConfig();
}

}  // namespace rr::core
