// The record of the app that installed the service ("app.json" in the data
// folder), and the decision whether that app is gone for long enough that
// the service should remove itself.
//
// The app is gone only when that is certain: an unplugged volume, a failed
// lookup or a root-owned token make it "unknown", which never starts or
// advances the absence clock.
//
// Thread safety: every operation that reads or writes the record file holds
// one process-wide mutex for its whole read-modify-write, so "service.app"
// handlers and the app watcher may call them from any thread. The pure
// helpers (UsableAppPath, AppFromEngine, NextAppRecord) keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "svc/env.h"
#include "svc/service.h"
#include "svc/token.h"

namespace rr::svc {

// A place where the app was seen: its path, and the mount point of the
// volume holding its parent folder when it was recorded.
struct AppPlace {
  std::string path;
  std::string mount;

  bool operator==(const AppPlace&) const = default;
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("path", &AppPlace::path), j::Field("mount", &AppPlace::mount, j::kOmitEmpty));
  }
};

struct AppRecord {
  std::string path;   // recorded at install time
  std::string mount;
  std::vector<AppPlace> seen;  // other places the app reported, oldest first, at most 4
  std::string proxyState;      // the app's own state path, stored for it
  int64_t missingSince = 0;    // Unix ms when first found gone; 0 while present or undecided
  int64_t retryAt = 0;         // Unix ms before which a failed retirement is not retried

  bool operator==(const AppRecord&) const = default;
  // The record's own place, then the "seen" ones.
  std::vector<AppPlace> places() const;

  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    using R = AppRecord;
    return std::make_tuple(j::Field("path", &R::path), j::Field("mount", &R::mount, j::kOmitEmpty),
                           j::Field("seen", &R::seen, j::kOmitEmpty),
                           j::Field("proxyState", &R::proxyState, j::kOmitEmpty),
                           j::Field("missingSince", &R::missingSince, j::kOmitEmpty),
                           j::Field("retryAt", &R::retryAt, j::kOmitEmpty));
  }
};

enum class Presence { kPresent, kGone, kUnknown };

// How long the app must be gone before the service retires.
inline constexpr base::Duration kGracePeriod = std::chrono::hours(72);
// A failed retirement is retried after this; a retryAt further ahead than
// this is disregarded (the clock was set back).
inline constexpr int64_t kPostponeMillis = 3600000;
// Most places kept in "seen".
inline constexpr size_t kMaxSeen = 4;

// Absolute, clean, not "/", at most 4096 bytes, and not a translocated,
// mounted-image or elevation-helper copy.
bool UsableAppPath(std::string_view path);
// Absolute, clean, at most 4096 bytes, no NUL.
bool usableStatePath(std::string_view path);

// The app enclosing the engine's executable ("/X.app/Contents/..." gives
// "/X.app"; ".../resources/bin/..." gives what precedes its last
// occurrence); empty when none or not usable.
std::string AppFromEngine(std::string_view engine_path);

// The mount point of the volume holding `path`.
base::Result<std::string> mountOf(const std::string& path);
// (path, mount point of its parent folder or empty).
AppPlace placeOf(const std::string& path);

// The stored record; absent when missing, undecodable or its path is not
// usable. Unusable "seen" entries and proxy state are dropped. Caller holds
// no lock; the read is not serialised (use the operations below).
std::optional<AppRecord> readAppRecord(const Spec& spec, const Env& env = DefaultEnv());

// Records `app_path` as the app to watch (true), or deletes the record when
// the path is not usable (false).
base::Result<bool> RecordApp(const std::string& app_path, const Spec& spec, const Env& env = DefaultEnv());
// RecordApp with the path derived from the engine's own path when empty.
// Returns the recorded path, or empty when no record exists now.
base::Result<std::string> RecordInstalledApp(const std::string& app_path, const Spec& spec,
                                             const Env& env = DefaultEnv());
// The running app reporting where it is and its state path.
base::Error NoteApp(const std::string& app_path, const std::string& proxy_state, const Spec& spec,
                    const Env& env = DefaultEnv());

// Looks the installing user up at most once, when first asked.
class UserLookup {
 public:
  UserLookup(base::ContextPtr ctx, const Spec& spec, const Env& env) : ctx_(std::move(ctx)), spec_(spec), env_(env) {}
  const base::Result<AppUser>& Get();

 private:
  base::ContextPtr ctx_;
  const Spec& spec_;
  const Env& env_;
  std::optional<base::Result<AppUser>> user_;
};

Presence placePresence(const AppPlace& place, UserLookup& user);
// Present at the first present place; gone only when every place is gone.
Presence appPresence(const AppRecord& rec, UserLookup& user);

struct NextRecord {
  bool retire = false;
  AppRecord record;
};
// Advances the absence clock of `rec` for `presence` at `now_ms`.
NextRecord NextAppRecord(Presence presence, int64_t now_ms, base::Duration grace, AppRecord rec);

struct CheckResult {
  bool retire = false;
  std::optional<AppRecord> record;  // absent when there is none
  base::Error error;                // a failed write of the updated record
};
// One check of the app watcher.
CheckResult CheckApp(const base::ContextPtr& ctx, base::Time now, bool client_connected, const Spec& spec,
                     const Env& env = DefaultEnv());
// Sets "retryAt" to `at` when there is a record.
base::Error PostponeRetire(base::Time at, const Spec& spec, const Env& env = DefaultEnv());

}  // namespace rr::svc
