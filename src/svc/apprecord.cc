/*
 * Decides whether the app that installed the service has been gone long enough for the service to
 * remove itself, and keeps the facts for that in one JSON file. RecordApp creates or deletes the
 * file, NoteApp adds what the running app reports, and CheckApp turns file lookups into a
 * Presence, passes it to NextAppRecord and stores the outcome. These operations take recordMutex
 * first and then use readAppRecord and writeRecord, which do not lock. The absence clock lives in
 * the file, so it carries on across a restart of the process.
 */
#include "svc/apprecord.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>


#include "base/atomic_file.h"
#include "base/mutex.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "svc/paths.h"

namespace rr::svc {

namespace {

constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kRecordFileLimit = 1 << 20;

// Serialises every read-modify-write of the record file in this process.
// Lock order: a leaf; tools (id) may run while it is held, nothing else is
// locked under it.
base::Mutex& recordMutex() {
  // Allocated once and never freed, so a thread still running during process exit cannot find it
  // destroyed.
  static base::Mutex* mu = new base::Mutex();
  return *mu;
}

// Paths are later compared as plain strings (NoteApp) and prefixes (within), so spellings such as
// "/a/" or "/a/../b" are refused here, not normalised.
bool cleanAbsolute(std::string_view p) {
  if (p.empty() || p.size() > kMaxPathBytes || p[0] != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  for (const std::string& el : base::Split(p.substr(1), "/")) {
    if (el.empty() || el == "." || el == "..") return false;
  }
  return true;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // Both "/X.app" and "/" give "/"; a parent equal to its child is what ends the climb in mountOf.
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

int64_t unixMillis(base::Time t) { return t.sec * 1000 + t.nsec / 1000000; }

base::Error writeRecord(const AppRecord& rec, const Spec& spec, const Env& env) {
  auto enc = base::json::Encode(rec);
  if (!enc.ok()) return enc.error();
  const std::string path = appRecordPath(spec, env);
  const std::string name = path.substr(path.rfind('/') + 1);
  if (base::Error err = base::WriteFileAtomic(env.Files(), path, *enc + "\n", 0644, false, name + ".new")) return err;
  return {};
}

// Whether `dir` is `mount` or lies inside it.
bool within(const std::string& dir, const std::string& mount) {
  if (mount == "/" || dir == mount) return true;
  // The character after the prefix must be a slash: with mount "/Volumes/A", the folder
  // "/Volumes/AB" shares ten characters but has 'B' at index 10, so it is outside.
  return dir.size() > mount.size() && dir.compare(0, mount.size(), mount) == 0 && dir[mount.size()] == '/';
}

// Whether the permission bits of `dir` that apply to `user` deny removing
// something from it (write and search not both granted).
bool mayNotRemoveIn(const FileInfo& dir, const AppUser& user) {
  // One class of bits applies, as in POSIX: owner, else group, else others, even when a later
  // class would grant more. Mode 0775 gives a user who is neither owner nor in the group 05; 05 &
  // 03 is 01, so removal is denied.
  mode_t bits = dir.perm & 07;
  if (static_cast<int>(dir.uid) == user.UID) {
    bits = (dir.perm >> 6) & 07;
  } else {
    for (int g : user.GIDs) {
      if (static_cast<int>(dir.gid) == g) {
        bits = (dir.perm >> 3) & 07;
        break;
      }
    }
  }
  return (bits & 03) != 03;
}

}  // namespace

std::vector<AppPlace> AppRecord::places() const {
  std::vector<AppPlace> out;
  out.reserve(1 + seen.size());
  out.push_back(AppPlace{path, mount});
  out.insert(out.end(), seen.begin(), seen.end());
  return out;
}

bool UsableAppPath(std::string_view path) {
  if (path == "/" || !cleanAbsolute(path)) return false;
  for (std::string_view bad : {"/AppTranslocation/", "/.mount_", "/vorn-elevate-"}) {
    if (path.find(bad) != std::string_view::npos) return false;
  }
  return true;
}

bool usableStatePath(std::string_view path) {
  return cleanAbsolute(path) && path.find('\0') == std::string_view::npos;
}

std::string AppFromEngine(std::string_view engine_path) {
  std::string app;
  constexpr std::string_view kContents = ".app/Contents/";
  constexpr std::string_view kResources = "/resources/bin/";
  if (size_t i = engine_path.find(kContents); i != std::string_view::npos && i > 0) {
    // The first match is taken, so an engine in a bundle nested inside another yields the outer
    // app; i + 4 keeps the ".app" itself.
    app = std::string(engine_path.substr(0, i + 4));
  } else if (size_t j = engine_path.rfind(kResources); j != std::string_view::npos && j > 0) {
    app = std::string(engine_path.substr(0, j));
  }
  return UsableAppPath(app) ? app : std::string();
}

base::Result<std::string> mountOf(const std::string& path) {
  auto fi = statPath(path);
  if (!fi.ok()) return fi.error();
  std::string cur = path;
  for (;;) {
    std::string parent = parentOf(cur);
    if (parent == cur) break;
    auto pi = statPath(parent);
    if (!pi.ok()) return pi.error();
    // A different device number puts the parent on another volume, which makes cur the mount
    // point: from "/Volumes/D/Apps" the climb stops at "/Volumes/D" when "/Volumes" is on another
    // device.
    if (pi->dev != fi->dev) break;
    cur = parent;
  }
  return cur;
}

AppPlace placeOf(const std::string& path) {
  AppPlace p{path, {}};
  auto m = mountOf(parentOf(path));
  // On failure the mount stays empty, and placePresence then answers kUnknown, not kGone, if the
  // app is missing.
  if (m.ok()) p.mount = *m;
  return p;
}

std::optional<AppRecord> readAppRecord(const Spec& spec, const Env& env) {
  auto data = base::ReadFile(appRecordPath(spec, env), kRecordFileLimit);
  if (!data.ok()) return std::nullopt;
  AppRecord rec;
  if (base::json::Decode(*data, rec)) return std::nullopt;
  if (!UsableAppPath(rec.path)) return std::nullopt;
  std::erase_if(rec.seen, [](const AppPlace& p) { return !UsableAppPath(p.path); });
  if (!usableStatePath(rec.proxyState)) rec.proxyState.clear();
  return rec;
}

base::Result<bool> RecordApp(const std::string& app_path, const Spec& spec, const Env& env) {
  base::MutexLock lk(recordMutex());
  if (!UsableAppPath(app_path)) {
    const std::string path = appRecordPath(spec, env);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysError("remove", path, errno);
    return false;
  }
  AppPlace place = placeOf(app_path);
  AppRecord fresh;
  fresh.path = place.path;
  fresh.mount = place.mount;
  // A fresh record has no seen places, proxy state or times, so a stored one carrying any of these
  // differs and is overwritten, which also resets the absence clock.
  if (auto old = readAppRecord(spec, env); old && *old == fresh) return true;
  if (base::Error err = base::MakeDirs(DataDir(spec, env), 0755)) return err;
  if (base::Error err = writeRecord(fresh, spec, env)) return err;
  return true;
}

base::Result<std::string> RecordInstalledApp(const std::string& app_path, const Spec& spec, const Env& env) {
  std::string path = app_path;
  if (path.empty()) {
    auto self = env.SelfPath();
    // If the engine's own path cannot be found, path stays empty and RecordApp deletes the stored
    // record.
    if (self.ok()) path = AppFromEngine(*self);
  }
  auto recorded = RecordApp(path, spec, env);
  if (!recorded.ok()) return recorded.error();
  return *recorded ? path : std::string();
}

base::Error NoteApp(const std::string& app_path, const std::string& proxy_state, const Spec& spec,
                    const Env& env) {
  base::MutexLock lk(recordMutex());
  auto old = readAppRecord(spec, env);
  if (!old) return {};
  AppRecord rec = *old;
  rec.missingSince = 0;
  rec.retryAt = 0;
  struct stat st {};
  if (UsableAppPath(app_path) && app_path != rec.path && ::stat(app_path.c_str(), &st) == 0) {
    // Dropping the old entry first moves a repeated place to the newest end: A, B, C, D becomes A,
    // C, D, B when B reports. A new place E makes five, and the trim below removes A.
    std::erase_if(rec.seen, [&](const AppPlace& p) { return p.path == app_path; });
    rec.seen.push_back(placeOf(app_path));
    if (rec.seen.size() > kMaxSeen) rec.seen.erase(rec.seen.begin(), rec.seen.end() - kMaxSeen);
  }
  if (usableStatePath(proxy_state)) rec.proxyState = proxy_state;
  if (rec == *old) return {};
  return writeRecord(rec, spec, env);
}

const base::Result<AppUser>& UserLookup::Get() {
  // A failed lookup is kept too, so all places judged in one check see the same answer.
  if (!user_) user_.emplace(tokenUser(ctx_, spec_, env_));
  return *user_;
}

Presence placePresence(const AppPlace& place, UserLookup& user) {
  if (!UsableAppPath(place.path)) return Presence::kUnknown;
  struct stat st {};
  if (::stat(place.path.c_str(), &st) == 0) return Presence::kPresent;
  if (errno != ENOENT || place.mount.empty()) return Presence::kUnknown;

  // The nearest folder above the app that still exists.
  std::string dir = parentOf(place.path);
  base::Result<FileInfo> fi = statPath(dir);
  while (!fi.ok()) {
    if (!base::Is(fi.error(), base::ErrNotExist) || dir == "/") return Presence::kUnknown;
    dir = parentOf(dir);
    fi = statPath(dir);
  }
  // With the volume unplugged, "/Volumes/D/X.app" climbs to "/Volumes", which lies outside the
  // recorded mount "/Volumes/D", so nothing is concluded. The mountOf test below covers a mount
  // folder that remains without its volume.
  if (!fi->isDir || !within(dir, place.mount)) return Presence::kUnknown;
  auto mount = mountOf(dir);
  if (!mount.ok() || *mount != place.mount) return Presence::kUnknown;  // the volume is not there
  const auto& u = user.Get();
  if (!u.ok()) return Presence::kUnknown;
  // Root owning the token means no user of an app we could reason about.
  if (u->UID == 0) return Presence::kUnknown;
  // For a user who is not an admin, absence counts only in a folder that denies them removal; a
  // folder they can change leaves the answer open.
  if (u->Admin) return Presence::kGone;
  return mayNotRemoveIn(*fi, *u) ? Presence::kGone : Presence::kUnknown;
}

Presence appPresence(const AppRecord& rec, UserLookup& user) {
  bool all_gone = true;
  for (const AppPlace& p : rec.places()) {
    Presence pr = placePresence(p, user);
    if (pr == Presence::kPresent) return Presence::kPresent;
    if (pr != Presence::kGone) all_gone = false;
  }
  return all_gone ? Presence::kGone : Presence::kUnknown;
}

NextRecord NextAppRecord(Presence presence, int64_t now_ms, base::Duration grace, AppRecord rec) {
  NextRecord next;
  switch (presence) {
    case Presence::kPresent:
      rec.missingSince = 0;
      rec.retryAt = 0;
      break;
    case Presence::kGone: {
      // A start time in the future means the clock was set back; counting begins again from now.
      if (rec.missingSince == 0 || rec.missingSince > now_ms) rec.missingSince = now_ms;
      const int64_t grace_ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
      // With the 72-hour grace, 259200000 ms, an app first missed at 1000 can be retired from
      // 259201000 on.
      const bool waited = now_ms - rec.missingSince >= grace_ms;
      const bool may_retry = rec.retryAt <= now_ms || rec.retryAt - now_ms > kPostponeMillis;
      next.retire = waited && may_retry;
      break;
    }
    case Presence::kUnknown:
      break;
  }
  next.record = std::move(rec);
  return next;
}

CheckResult CheckApp(const base::ContextPtr& ctx, base::Time now, bool client_connected, const Spec& spec,
                     const Env& env) {
  base::MutexLock lk(recordMutex());
  CheckResult res;
  auto old = readAppRecord(spec, env);
  if (!old) return res;
  Presence presence = Presence::kPresent;
  if (!client_connected) {
    UserLookup user(ctx, spec, env);
    presence = appPresence(*old, user);
  }
  NextRecord next = NextAppRecord(presence, unixMillis(now), kGracePeriod, *old);
  res.retire = next.retire;
  // Skipping an unchanged record avoids a disk write on each check. A failed write is reported in
  // error but does not withdraw retire.
  if (!(next.record == *old)) res.error = writeRecord(next.record, spec, env);
  res.record = std::move(next.record);
  return res;
}

base::Error PostponeRetire(base::Time at, const Spec& spec, const Env& env) {
  base::MutexLock lk(recordMutex());
  auto rec = readAppRecord(spec, env);
  if (!rec) return {};
  // NextAppRecord disregards a time more than kPostponeMillis ahead of its own now, so a longer
  // delay than that has no effect.
  rec->retryAt = unixMillis(at);
  return writeRecord(*rec, spec, env);
}

}  // namespace rr::svc
