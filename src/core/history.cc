#include "core/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/history_codec.h"

namespace rr::core {
namespace {

// Creates `dir` and its missing parents with mode 0700, then forces 0700 on
// `dir` itself. Failures are left for the file operations to meet.
void MakeFolder(const std::string& dir) {
  if (dir.empty()) return;
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
  }
  ::chmod(dir.c_str(), 0700);
}

// Writes `data` to `path` + ".tmp" (mode 0600) and renames it over `path`,
// so a reader sees either the previous file or the new one.
bool WriteReplace(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::string remoteHost(std::string_view endpoint) {
  std::string_view host = endpoint;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon != 0) host = host.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

int History::clampKeep(int days) {
  if (days <= 0) return kDefaultKeep;
  if (days > kMaxKeep) return kMaxKeep;
  return days;
}

History::History(std::string dir, int keep, const base::Clock& clock)
    : dir_(std::move(dir)), clock_(clock), keep_(clampKeep(keep)) {
  MakeFolder(dir_);
  std::lock_guard<std::mutex> lock(mu_);
  load(clock_.Now().LocalDateString());
}

std::unique_ptr<History> OpenHistory(const std::string& dir, int keep,
                                     const base::Clock& clock) {
  return std::make_unique<History>(dir, keep, clock);
}

std::string History::pathOf(std::string_view date) const {
  std::string p = dir_;
  p += '/';
  p += date;
  p += ".json";
  return p;
}

void History::load(const std::string& date) {
  day_ = DayFile{};
  day_.date = date;
  day_.hours.resize(DayFile::kHours);
  if (auto text = dayfile::Read(pathOf(date))) {
    // A damaged file keeps whatever could be decoded.
    (void)dayfile::DecodeDay(*text, day_);
  }
  // The file name decides the day, whatever the file claims.
  day_.date = date;
  day_.hours.resize(DayFile::kHours);
  for (const auto& [key, name] : day_.names) {
    if (!name.empty()) names_.try_emplace(key, name);
  }
}

void History::rollover(base::Time t) {
  std::string date = t.LocalDateString();
  if (date == day_.date) return;
  flushLocked();
  load(date);
  prune(t);
}

void History::Add(base::Time t, std::string_view key, std::string_view name, uint64_t in,
                  uint64_t out) {
  std::lock_guard<std::mutex> lock(mu_);
  rollover(t);

  const int64_t minute = t.Unix() / 60;
  auto it = minutes_.find(minute);
  if (it == minutes_.end()) {
    it = minutes_.emplace(minute, std::unordered_map<std::string, Bytes>{}).first;
    minutes_.erase(minutes_.begin(), minutes_.lower_bound(minute - kMinuteWindow));
  }
  std::string k(key);
  Bytes& mb = it->second[k];
  mb.in += in;
  mb.out += out;

  int hour = t.Local().Calendar().hour;
  if (hour < 0 || hour >= DayFile::kHours) hour = 0;
  Bytes& hb = day_.hours[static_cast<size_t>(hour)][k];
  hb.in += in;
  hb.out += out;

  if (!name.empty()) {
    auto n = names_.find(key);
    if (n == names_.end() || n->second != name) names_[k] = std::string(name);
    // Each day file carries the names of its apps, also when the name was
    // already known from an earlier day.
    auto dn = day_.names.find(k);
    if (dn == day_.names.end() || dn->second != name) day_.names[k] = std::string(name);
  }
  dirty_ = true;
}

void History::AddConn(base::Time t, std::string_view key, std::string_view remote,
                      std::string_view domain, std::string_view proto, uint64_t in,
                      uint64_t out) {
  std::string host = remoteHost(remote);
  std::string ckey;
  ckey.reserve(key.size() + host.size() + proto.size() + 2);
  ckey.append(key).append("|").append(host).append("|").append(proto);

  std::lock_guard<std::mutex> lock(mu_);
  auto it = day_.conns.find(ckey);
  if (it == day_.conns.end()) {
    if (day_.conns.size() > kMaxDayConns) return;  // the bytes still count in Add
    ConnAgg c;
    c.app = std::string(key);
    c.remote = std::move(host);
    c.proto = std::string(proto);
    c.first = t;
    it = day_.conns.emplace(std::move(ckey), std::move(c)).first;
  }
  ConnAgg& c = it->second;
  c.in += in;
  c.out += out;
  c.last = t;
  if (!domain.empty()) c.domain = std::string(domain);
}

Bytes History::Today(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  Bytes sum;
  for (const auto& hour : day_.hours) {
    auto it = hour.find(key);
    if (it != hour.end()) {
      sum.in += it->second.in;
      sum.out += it->second.out;
    }
  }
  return sum;
}

void History::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  flushLocked();
}

void History::flushLocked() {
  if (!dirty_) return;
  auto encoded = base::json::Encode(day_);
  if (!encoded.ok()) return;  // stays dirty; retried with the next flush
  // A failed write keeps the data in memory; it is written with the next
  // change.
  (void)WriteReplace(pathOf(day_.date), *encoded);
  dirty_ = false;
}

int History::Keep() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keep_;
}

void History::SetKeep(int days) {
  const int keep = clampKeep(days);
  const base::Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (keep == keep_) return;
  keep_ = keep;
  prune(now);
}

void History::prune(base::Time now) {
  const std::string cutoff = dayfile::DateText(dayfile::LocalDay(now) - keep_);
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() >= 5 && name.substr(name.size() - 5) == ".json") {
        name.remove_suffix(5);
      }
      if (name.size() == 10 && name < cutoff) {
        std::string path = dir_ + "/" + e->d_name;
        ::remove(path.c_str());
      }
    }
    ::closedir(d);
  }
  sums_.erase(sums_.begin(), sums_.lower_bound(cutoff));
}

std::pair<base::Time, base::Time> History::Clamp(base::Time from, base::Time to) const {
  const base::Time now = clock_.Now();
  int keep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keep = keep_;
  }
  const base::Time floor = now.AddLocalDays(-(keep + 1));
  const base::Time ceiling = now.Add(std::chrono::hours(24));
  if (from.Before(floor)) from = floor;
  if (to.After(ceiling)) to = ceiling;
  if (to.Before(from)) to = from;
  return {from, to};
}

size_t History::CachedDays() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sums_.size();
}

}  // namespace rr::core
