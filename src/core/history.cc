#include "core/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/atomic_file.h"
#include "core/history_codec.h"
#include "core/history_endpoints.h"
#include "core/history_merge.h"

namespace rr::core {
namespace {

// The temporary name of every day file write. It does not end in ".json",
// so no listing of the folder mistakes it for a day.
constexpr std::string_view kDayTempFile = "day.json.tmp";

// Creates `dir` and its missing parents with mode 0700, then forces 0700 on
// `dir` itself. Failures are left for the file operations to meet.
void MakeFolder(const std::string& dir) {
  if (dir.empty()) return;
  (void)base::MakeDirs(dir, 0700);
  (void)::chmod(dir.c_str(), 0700);
}

}  // namespace

std::string remoteHost(std::string_view endpoint) { return std::string(remoteHostView(endpoint)); }

std::string_view remoteHostView(std::string_view endpoint) {
  std::string_view host = endpoint;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon != 0) host = host.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

int History::clampKeep(int days) {
  if (days <= 0) return kDefaultKeep;
  if (days > kMaxKeep) return kMaxKeep;
  return days;
}

History::History(std::string dir, int keep, const base::Clock& clock, base::FileSystem& fs)
    : dir_(std::move(dir)),
      clock_(clock),
      fs_(fs),
      keep_(clampKeep(keep)),
      endpoints_(newEndpointState()),
      trimAbove_(ConnMerge::kTrimAbove),
      trimTo_(ConnMerge::kTrimTo) {
  MakeFolder(dir_);
  std::lock_guard<std::mutex> lock(mu_);
  load(clock_.Now().LocalDateString());
}

std::unique_ptr<History> OpenHistory(const std::string& dir, int keep, const base::Clock& clock,
                                     base::FileSystem& fs) {
  return std::make_unique<History>(dir, keep, clock, fs);
}

std::string History::pathOf(std::string_view date) const {
  std::string p = dir_;
  p += '/';
  p += date;
  p += ".json";
  return p;
}

namespace {

// Adds the counts of `from` to `into` (both of one date): bytes add up,
// endpoints take the earliest first and latest last byte, and names or
// domains already in `into` stay.
void mergeDay(DayFile& into, DayFile& from) {
  into.hours.resize(DayFile::kHours);
  for (size_t h = 0; h < from.hours.size() && h < into.hours.size(); ++h) {
    for (const auto& [key, b] : from.hours[h]) AddSat(into.hours[h][key], b.in, b.out);
  }
  for (auto& [key, c] : from.conns) {
    auto [it, added] = into.conns.try_emplace(key, c);
    if (added) continue;
    ConnAgg& d = it->second;
    d.in = AddSat(d.in, c.in);
    d.out = AddSat(d.out, c.out);
    if (!c.first.IsZero() && (d.first.IsZero() || c.first.Before(d.first))) d.first = c.first;
    if (c.last.After(d.last)) d.last = c.last;
    if (d.domain.empty()) d.domain = c.domain;
  }
  for (auto& [key, name] : from.names) into.names.try_emplace(key, name);
}

}  // namespace

DayFile History::readDay(const std::string& date) const {
  DayFile d;
  d.date = date;
  if (auto text = dayfile::Read(pathOf(date))) {
    // A damaged file keeps whatever could be decoded.
    (void)dayfile::DecodeDay(*text, d);
  }
  // The file name decides the day, whatever the file claims.
  d.date = date;
  d.hours.resize(DayFile::kHours);
  return d;
}

void History::openLocked(DayFile d) {
  day_ = std::move(d);
  day_.hours.resize(DayFile::kHours);
  for (const auto& [key, name] : day_.names) {
    if (!name.empty()) names_.try_emplace(key, name);
  }
  today_.clear();
  for (const auto& hour : day_.hours) {
    for (const auto& [key, b] : hour) {
      Bytes& sum = today_[key];
      AddSat(sum, b.in, b.out);
    }
  }
  // Slots taken from an earlier day (of any store) never match this one.
  static std::atomic<uint64_t> generations{0};
  dayGen_ = ++generations;
  connIndex_.clear();
  connIndex_.reserve(day_.conns.size());
  for (auto& [key, c] : day_.conns) connIndex_.emplace(std::string_view(key), &c);
}

void History::load(const std::string& date) { openLocked(readDay(date)); }

void History::rollover(base::Time t) {
  std::string date = t.LocalDateString();
  if (date == day_.date) return;
  // The closed day waits in memory for Flush, dirty or not: a Flush writing
  // it right now may still fail.
  closed_.push_back(ClosedDay{std::move(day_), loadOpen_});
  // A day closed earlier and not written yet (the clock went back) is
  // continued as it is; any other starts empty, its file added in by Flush.
  DayFile next;
  next.date = date;
  loadOpen_ = true;
  for (auto it = closed_.begin(); it != closed_.end(); ++it) {
    if (it->day.date == date) {
      next = std::move(it->day);
      loadOpen_ = it->load;
      closed_.erase(it);
      break;
    }
  }
  // A continued day holds counts no file has yet.
  const bool continued = !loadOpen_;
  openLocked(std::move(next));
  dirty_ = continued;
  pruneDue_ = true;
  pruneAt_ = t;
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
  AddSat(mb, in, out);

  int hour = t.Local().Calendar().hour;
  if (hour < 0 || hour >= DayFile::kHours) hour = 0;
  Bytes& hb = day_.hours[static_cast<size_t>(hour)][k];
  AddSat(hb, in, out);
  Bytes& tb = today_[k];
  AddSat(tb, in, out);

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
  ConnDelta d{key, remote, domain, proto, in, out, nullptr};
  std::lock_guard<std::mutex> lock(mu_);
  addConnLocked(t, d);
}

uint64_t History::OpenDay(base::Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  rollover(t);
  return dayGen_;
}

void History::AddConns(base::Time t, std::span<const ConnDelta> conns) {
  std::lock_guard<std::mutex> lock(mu_);
  rollover(t);
  // The aggregates are scattered over the heap: ask for the ones a few
  // entries ahead while counting this one.
  constexpr size_t kAhead = 8;
  const size_t n = conns.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const ConnSlot* s = conns[i + kAhead].slot;
      if (s && s->agg) __builtin_prefetch(s->agg, 1);
    }
    addConnLocked(t, conns[i]);
  }
}

void History::addConnLocked(base::Time t, const ConnDelta& d) {
  ConnAgg* c = nullptr;
  if (d.slot && d.slot->day == dayGen_) {
    // The table only grows within a day: a refused endpoint stays refused.
    if (!d.slot->agg) return;
    c = d.slot->agg;
  } else {
    // Without its texts an entry can only be counted through its slot.
    if (d.key.empty()) return;
    const std::string_view host = remoteHostView(d.remote);
    // The key text "<app>|<host>|<proto>", built on the stack when it fits.
    char buf[256];
    std::string big;
    const size_t len = d.key.size() + host.size() + d.proto.size() + 2;
    char* p = buf;
    if (len > sizeof buf) {
      big.resize(len);
      p = big.data();
    }
    char* w = p;
    w = std::copy(d.key.begin(), d.key.end(), w);
    *w++ = '|';
    w = std::copy(host.begin(), host.end(), w);
    *w++ = '|';
    std::copy(d.proto.begin(), d.proto.end(), w);
    const std::string_view ckey(p, len);

    auto it = connIndex_.find(ckey);
    if (it != connIndex_.end()) {
      c = it->second;
    } else if (day_.conns.size() > kMaxDayConns) {
      // The bytes still count in Add.
      if (d.slot) *d.slot = ConnSlot{dayGen_, nullptr};
      return;
    } else {
      ConnAgg fresh;
      fresh.app = std::string(d.key);
      fresh.remote = std::string(host);
      fresh.proto = std::string(d.proto);
      fresh.first = t;
      auto [mit, added] = day_.conns.emplace(std::string(ckey), std::move(fresh));
      c = &mit->second;
      connIndex_.emplace(std::string_view(mit->first), c);
    }
    if (d.slot) *d.slot = ConnSlot{dayGen_, c};
  }
  c->in = AddSat(c->in, d.in);
  c->out = AddSat(c->out, d.out);
  c->last = t;
  if (!d.domain.empty() && c->domain != d.domain) c->domain.assign(d.domain);
}

Bytes History::Today(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = today_.find(key);
  return it != today_.end() ? it->second : Bytes{};
}

void History::Flush() {
  std::lock_guard<std::mutex> writing(writeMu_);
  // One temporary name for every day: a write killed half-way leaves a file
  // the next one truncates, whichever day that is.
  auto write = [&](const DayFile& d) -> bool {
    auto encoded = base::json::Encode(d);
    return encoded.ok() && !base::WriteFileAtomic(fs_, pathOf(d.date), *encoded, 0600, false, kDayTempFile);
  };

  // The days closed by rollovers; one that fails waits for the next Flush.
  std::vector<ClosedDay> closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed.swap(closed_);
  }
  std::vector<ClosedDay> failed;
  for (ClosedDay& c : closed) {
    if (c.load) {
      DayFile file = readDay(c.day.date);
      mergeDay(c.day, file);
      c.load = false;
    }
    if (!write(c.day)) failed.push_back(std::move(c));
  }

  // The open day's file, once after a rollover: read without the lock,
  // added in with it (the slots of the day stay valid: its entries stay
  // put and the day keeps its number).
  std::string date;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!failed.empty()) {
      for (ClosedDay& c : closed_) failed.push_back(std::move(c));
      closed_ = std::move(failed);
    }
    if (loadOpen_) date = day_.date;
  }
  if (!date.empty()) {
    DayFile file = readDay(date);
    std::lock_guard<std::mutex> lock(mu_);
    if (loadOpen_ && day_.date == date) {
      const uint64_t gen = dayGen_;
      DayFile open = std::move(day_);
      mergeDay(open, file);
      openLocked(std::move(open));
      dayGen_ = gen;
      loadOpen_ = false;
    }
  }

  bool pruning = false;
  base::Time pruneAt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(pruning, pruneDue_);
    pruneAt = pruneAt_;
  }
  if (pruning) prune(pruneAt);

  // The open day. A failed write keeps the day dirty, so the next Flush
  // tries again even when nothing else changes that day (the last counts of
  // a quiet evening are not lost).
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dirty_ || loadOpen_) return;
    auto encoded = base::json::Encode(day_);
    if (!encoded.ok()) return;  // stays dirty; retried with the next flush
    text = std::move(*encoded);
    date = day_.date;
    dirty_ = false;
  }
  if (base::WriteFileAtomic(fs_, pathOf(date), text, 0600, false, kDayTempFile)) {
    std::lock_guard<std::mutex> lock(mu_);
    if (day_.date == date) {
      dirty_ = true;
    } else {
      // Closed meanwhile: it waits in closed_ with all it holds, so its
      // next write carries these counts too.
    }
  }
}

void History::settle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.empty() && !loadOpen_) return;
  }
  Flush();
}

int History::Keep() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keep_;
}

void History::SetKeep(int days) {
  const int keep = clampKeep(days);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keep == keep_) return;
    keep_ = keep;
  }
  prune(clock_.Now());
}

void History::prune(base::Time now) {
  int keep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    keep = keep_;
  }
  const std::string cutoff = dayfile::DateText(dayfile::LocalDay(now) - keep);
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
  endpoints::PruneBefore(dir_, cutoff);
  std::lock_guard<std::mutex> lock(mu_);
  sums_.erase(sums_.begin(), sums_.lower_bound(cutoff));
  forgetChecked();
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
