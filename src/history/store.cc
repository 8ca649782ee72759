#include "base/mutex.h"
#include "history/history.h"
#include "history/tables.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/atomic_file.h"
#include "history/codec.h"
#include "history/endpoints.h"
#include "history/merge.h"

namespace rr::history {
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
  base::MutexLock lock(mu_);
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

void History::setOpenDay(DayFile d, bool sameDay) {
  day_ = std::move(d);
  day_.hours.resize(DayFile::kHours);
  for (const auto& [key, name] : day_.names) {
    if (!name.empty()) names_.try_emplace(key, name);
  }
  today_.clear();
  ++placeGen_;
  if (!sameDay) places_.clear();  // the apps of the day before go with it
  for (const auto& hour : day_.hours) {
    for (const auto& [key, b] : hour) {
      Bytes& sum = today_[key];
      AddSat(sum, b.in, b.out);
    }
  }
  if (sameDay) {
    // The entries already numbered stay put; the ones added get numbers
    // after them.
    for (auto& [key, c] : day_.conns) {
      auto [it, added] = connIndex_.try_emplace(std::string_view(key), static_cast<uint32_t>(slots_.size()));
      if (added) {
        slots_.push_back(&c);
        slotKeys_.push_back(it->first);
      }
    }
    return;
  }
  // Handles taken from an earlier day (of any store) never match this one.
  static std::atomic<uint32_t> generations{0};
  do {
    dayGen_ = ++generations;
  } while (dayGen_ == 0);
  slots_.clear();
  slotKeys_.clear();
  connIndex_.clear();
  slots_.reserve(day_.conns.size());
  slotKeys_.reserve(day_.conns.size());
  connIndex_.reserve(day_.conns.size());
  for (auto& [key, c] : day_.conns) {
    connIndex_.emplace(std::string_view(key), static_cast<uint32_t>(slots_.size()));
    slots_.push_back(&c);
    slotKeys_.push_back(key);
  }
}

void History::load(const std::string& date) { setOpenDay(readDay(date)); }

void History::localOf(base::Time t) {
  if (t.sec == localSec_) return;
  localDate_ = t.LocalDateString();
  localHour_ = t.Local().Calendar().hour;
  if (localHour_ < 0 || localHour_ >= DayFile::kHours) localHour_ = 0;
  localSec_ = t.sec;
}

void History::rollover(base::Time t) {
  localOf(t);
  if (localDate_ == day_.date) return;
  const std::string date = localDate_;
  // The day before keeps nothing open once this one closes.
  if (prev_) {
    settleCarries(0);
    retired_.push_back(std::move(prev_));
  }
  // The closed day waits in memory for Flush, dirty or not: a Flush writing
  // it right now may still fail. Its entries stay where they are (the map
  // is moved, not copied), so the flows' handles of it can still be
  // followed through prev_.
  auto closing = std::make_shared<DayFile>(std::move(day_));
  closed_.push_back(ClosedDay{closing, loadOpen_});
  prev_ = std::make_unique<Prev>();
  prev_->gen = dayGen_;
  prev_->day = std::move(closing);
  prev_->slots = std::move(slots_);
  prev_->keys = std::move(slotKeys_);
  prev_->remap.assign(prev_->slots.size(), kNone);
  slots_ = {};
  slotKeys_ = {};
  prev_->index = std::move(connIndex_);
  connIndex_ = {};
  // A day closed earlier and not written yet (the clock went back) is
  // continued as it is; any other starts empty, its file added in by Flush.
  DayFile next;
  next.date = date;
  loadOpen_ = true;
  for (auto it = closed_.begin(); it != closed_.end(); ++it) {
    if (it->day->date == date) {
      next = std::move(*it->day);
      loadOpen_ = it->load;
      closed_.erase(it);
      break;
    }
  }
  // A continued day holds counts no file has yet.
  const bool continued = !loadOpen_;
  setOpenDay(std::move(next));
  dirty_ = continued;
  pruneDue_ = true;
  pruneAt_ = t;
}

void History::Add(base::Time t, std::string_view key, std::string_view name, uint64_t in,
                  uint64_t out) {
  base::MutexLock lock(mu_);
  rollover(t);

  auto pit = places_.find(key);
  if (pit == places_.end()) pit = places_.try_emplace(std::string(key)).first;
  const std::string& k = pit->first;
  AppPlace& a = pit->second;
  if (a.gen != placeGen_) {
    a = AppPlace{};
    a.gen = placeGen_;
    a.today = &today_[k];
  }
  const int64_t minute = t.Unix() / 60;
  if (a.minuteBytes == nullptr || a.minute != minute || a.minuteGen != minuteGen_) {
    auto it = minutes_.find(minute);
    if (it == minutes_.end()) {
      it = minutes_.try_emplace(minute).first;
      minutes_.erase(minutes_.begin(), minutes_.lower_bound(minute - kMinuteWindow));
      ++minuteGen_;
    }
    a.minuteBytes = &it->second[k];
    a.minute = minute;
    a.minuteGen = minuteGen_;
  }
  if (a.hour != localHour_) {
    a.hourBytes = &day_.hours[static_cast<size_t>(localHour_)][k];
    a.hour = localHour_;
  }
  AddSat(*a.minuteBytes, in, out);
  AddSat(*a.hourBytes, in, out);
  AddSat(*a.today, in, out);

  if (!name.empty()) {
    if (a.name == nullptr || *a.name != name) {
      std::string& n = names_[k];
      if (n != name) n.assign(name);
      a.name = &n;
    }
    // Each day file carries the names of its apps, also when the name was
    // already known from an earlier day.
    if (a.dayName == nullptr || *a.dayName != name) {
      std::string& n = day_.names[k];
      if (n != name) n.assign(name);
      a.dayName = &n;
    }
  }
  dirty_ = true;
}

void History::AddConn(base::Time t, std::string_view key, std::string_view remote,
                      std::string_view domain, std::string_view proto, uint64_t in,
                      uint64_t out) {
  ConnDelta d{key, remote, domain, proto, in, out, nullptr};
  base::MutexLock lock(mu_);
  addConn(t, d);
}

uint64_t History::OpenDay(base::Time t) {
  base::MutexLock lock(mu_);
  rollover(t);
  return dayGen_;
}

void History::AddConns(base::Time t, std::span<const ConnDelta> conns) {
  base::MutexLock lock(mu_);
  rollover(t);
  // The aggregates are scattered over the heap: ask for the slot of the
  // entry kFar ahead, and for the aggregate of the one kNear ahead (its
  // slot then mostly in the cache), while counting this one.
  constexpr size_t kFar = 16, kNear = 8;
  const size_t n = conns.size();
  const size_t count = slots_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i + kFar < n) {
      const EntryHandle* h = conns[i + kFar].handle;
      if (h && h->gen == dayGen_ && h->index < count) __builtin_prefetch(&slots_[h->index]);
    }
    if (i + kNear < n) {
      const EntryHandle* h = conns[i + kNear].handle;
      if (h && h->gen == dayGen_ && h->index < count) __builtin_prefetch(slots_[h->index], 1);
    }
    addConn(t, conns[i]);
  }
  if (prev_ && prev_->pending > 0) {
    settleCarries(kSettlePerCall);
    carryStalled_ = false;
  }
}

namespace {

// Counts one flow's bytes of instant `t` in an endpoint entry.
template <class Entry>
void countIn(Entry& c, base::Time t, uint64_t in, uint64_t out, std::string_view domain) {
  c.in = AddSat(c.in, in);
  c.out = AddSat(c.out, out);
  c.last = t;
  if (!domain.empty() && c.domain != domain) c.domain.assign(domain);
}

}  // namespace

uint32_t History::newEntry(std::string_view key, ConnAgg&& fresh) {
  auto [mit, added] = day_.conns.emplace(std::string(key), std::move(fresh));
  const auto idx = static_cast<uint32_t>(slots_.size());
  slots_.push_back(&mit->second);
  slotKeys_.push_back(mit->first);
  connIndex_.emplace(std::string_view(mit->first), idx);
  return idx;
}

uint32_t History::settleCarry(uint32_t i) {
  Prev& p = *prev_;
  Carry& k = p.carry[i];
  k.pending = false;
  --p.pending;
  const ConnAgg& old = *p.slots[i];
  const std::string_view oldKey = p.keys[i];
  uint32_t idx;
  auto it = connIndex_.find(oldKey);
  if (it != connIndex_.end()) {
    // Made meanwhile only by adding the day's file in: the carried counts
    // join it as the live entry joins the file's.
    idx = it->second;
    ConnAgg& c = *slots_[idx];
    c.in = AddSat(c.in, k.in);
    c.out = AddSat(c.out, k.out);
    if (!k.first.IsZero() && (c.first.IsZero() || k.first.Before(c.first))) c.first = k.first;
    if (k.last.After(c.last)) c.last = k.last;
    if (!k.domain.empty()) c.domain = std::move(k.domain);
  } else {
    ConnAgg fresh;
    fresh.app = old.app;
    fresh.remote = old.remote;
    fresh.proto = old.proto;
    fresh.domain = std::move(k.domain);
    fresh.in = k.in;
    fresh.out = k.out;
    fresh.first = k.first;
    fresh.last = k.last;
    idx = newEntry(oldKey, std::move(fresh));
  }
  p.remap[i] = idx;
  k = Carry{};
  return idx;
}

void History::settleCarries(size_t count) {
  if (!prev_) return;
  Prev& p = *prev_;
  size_t done = 0;
  while (p.pending > 0 && p.next < p.order.size() && (count == 0 || done < count)) {
    const uint32_t i = p.order[p.next++];
    if (!p.carry[i].pending) continue;  // settled out of turn
    settleCarry(i);
    ++done;
  }
}

bool History::addCarried(base::Time t, const ConnDelta& d) {
  Prev& p = *prev_;
  EntryHandle& h = *d.handle;
  const uint32_t i = h.index;
  if (i >= p.remap.size()) return false;
  uint32_t idx = p.remap[i];
  if (idx == kNone) {
    if (i >= p.slots.size() || !p.day) return false;  // its day is gone
    const bool carried = !p.carry.empty() && p.carry[i].pending;
    auto it = connIndex_.find(p.keys[i]);
    if (it != connIndex_.end()) {
      idx = carried ? settleCarry(i) : it->second;
      p.remap[i] = idx;
    } else if (carried || day_.conns.size() + p.pending <= kMaxDayConns) {
      if (p.carry.empty()) p.carry.resize(p.slots.size());
      Carry& k = p.carry[i];
      if (!k.pending) {
        k.pending = true;
        k.first = t;
        p.order.push_back(i);
        ++p.pending;
      }
      countIn(k, t, d.in, d.out, d.domain);
      return true;
    } else {
      // The bytes still count in Add.
      h = EntryHandle{kRefused, dayGen_};
      return true;
    }
  }
  h = EntryHandle{idx, dayGen_};
  countIn(*slots_[idx], t, d.in, d.out, d.domain);
  return true;
}

void History::addConn(base::Time t, const ConnDelta& d) {
  if (d.handle && !d.handle->empty()) {
    const EntryHandle h = *d.handle;
    if (h.gen == dayGen_) {
      // The table only grows within a day: a refused endpoint stays refused.
      if (h.index == kRefused) return;
      if (h.index < slots_.size()) {
        countIn(*slots_[h.index], t, d.in, d.out, d.domain);
        return;
      }
    } else if (prev_ && h.gen == prev_->gen && addCarried(t, d)) {
      return;
    }
  }
  // Without its texts an entry can only be counted through its handle.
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

  uint32_t idx = kNone;
  auto it = connIndex_.find(ckey);
  if (it != connIndex_.end()) {
    idx = it->second;
  } else {
    // An entry of the day before carried under this key is made first, so
    // its earlier counts come first.
    const size_t carried = prev_ ? prev_->pending : 0;
    if (carried > 0) {
      // Searched among the day before's entries only while some are
      // carried, so it costs nothing on other days.
      auto pit = prev_->index.find(ckey);
      if (pit != prev_->index.end() && prev_->carry[pit->second].pending) idx = settleCarry(pit->second);
    }
    if (idx == kNone) {
      if (day_.conns.size() + carried > kMaxDayConns) {
        // The bytes still count in Add.
        if (d.handle) *d.handle = EntryHandle{kRefused, dayGen_};
        return;
      }
      ConnAgg fresh;
      fresh.app = std::string(d.key);
      fresh.remote = std::string(host);
      fresh.proto = std::string(d.proto);
      fresh.first = t;
      idx = newEntry(ckey, std::move(fresh));
    }
  }
  if (d.handle) *d.handle = EntryHandle{idx, dayGen_};
  countIn(*slots_[idx], t, d.in, d.out, d.domain);
}

Bytes History::Today(std::string_view key) const {
  base::MutexLock lock(mu_);
  auto it = today_.find(key);
  return it != today_.end() ? it->second : Bytes{};
}

void History::Flush() {
  base::MutexLock writing(writeMu_);
  // What the tick let go of is freed here, with no lock held: the day
  // before's entries once none is carried any more (a handle of that day
  // is then found again from the flow's texts).
  {
    std::vector<std::unique_ptr<Prev>> retired;
    Prev done;
    {
      base::MutexLock lock(mu_);
      retired.swap(retired_);
      if (prev_ && prev_->pending == 0 && prev_->day) {
        done.day = std::move(prev_->day);
        done.slots = std::move(prev_->slots);
        done.keys = std::move(prev_->keys);
        done.index = std::move(prev_->index);
        done.carry = std::move(prev_->carry);
        done.order = std::move(prev_->order);
        prev_->next = 0;
      }
    }
  }
  // One temporary name for every day: a write killed half-way leaves a file
  // the next one truncates, whichever day that is.
  auto write = [&](const DayFile& d) -> bool {
    auto encoded = base::json::Encode(d);
    return encoded.ok() && !base::WriteFileAtomic(fs_, pathOf(d.date), *encoded, 0600, false, kDayTempFile);
  };

  // The days closed by rollovers; one that fails waits for the next Flush.
  std::vector<ClosedDay> closed;
  {
    base::MutexLock lock(mu_);
    closed.swap(closed_);
  }
  std::vector<ClosedDay> failed;
  for (ClosedDay& c : closed) {
    if (c.load) {
      DayFile file = readDay(c.day->date);
      mergeDay(*c.day, file);
      c.load = false;
    }
    if (!write(*c.day)) failed.push_back(std::move(c));
  }

  // The open day's file, once after a rollover: read without the lock,
  // added in with it (the handles of the day stay good: its entries stay
  // put and the day keeps its number).
  std::string date;
  {
    base::MutexLock lock(mu_);
    if (!failed.empty()) {
      for (ClosedDay& c : closed_) failed.push_back(std::move(c));
      closed_ = std::move(failed);
    }
    if (loadOpen_) date = day_.date;
  }
  if (!date.empty()) {
    DayFile file = readDay(date);
    base::MutexLock lock(mu_);
    if (loadOpen_ && day_.date == date) {
      DayFile open = std::move(day_);
      mergeDay(open, file);
      setOpenDay(std::move(open), true);
      loadOpen_ = false;
    }
  }

  bool pruning = false;
  base::Time pruneAt;
  {
    base::MutexLock lock(mu_);
    std::swap(pruning, pruneDue_);
    pruneAt = pruneAt_;
  }
  if (pruning) prune(pruneAt);

  // The open day. A failed write keeps the day dirty, so the next Flush
  // tries again even when nothing else changes that day (the last counts of
  // a quiet evening are not lost).
  std::string text;
  {
    base::MutexLock lock(mu_);
    if (!dirty_ || loadOpen_) return;
    if (prev_ && prev_->pending > 0) {
      // The ticks settle the carried entries; the day is written once they
      // are, or at once when no tick came since the last Flush.
      if (!carryStalled_) {
        carryStalled_ = true;
        return;
      }
      settleCarries(0);
    }
    auto encoded = base::json::Encode(day_);
    if (!encoded.ok()) return;  // stays dirty; retried with the next flush
    text = std::move(*encoded);
    date = day_.date;
    dirty_ = false;
  }
  if (base::WriteFileAtomic(fs_, pathOf(date), text, 0600, false, kDayTempFile)) {
    base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
    if (closed_.empty() && !loadOpen_) return;
  }
  Flush();
}

int History::Keep() const {
  base::MutexLock lock(mu_);
  return keep_;
}

void History::SetKeep(int days) {
  const int keep = clampKeep(days);
  {
    base::MutexLock lock(mu_);
    if (keep == keep_) return;
    keep_ = keep;
  }
  prune(clock_.Now());
}

void History::prune(base::Time now) {
  int keep;
  {
    base::MutexLock lock(mu_);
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
  base::MutexLock lock(mu_);
  sums_.erase(sums_.begin(), sums_.lower_bound(cutoff));
  forgetChecked();
}

std::pair<base::Time, base::Time> History::Clamp(base::Time from, base::Time to) const {
  const base::Time now = clock_.Now();
  int keep;
  {
    base::MutexLock lock(mu_);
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
  base::MutexLock lock(mu_);
  return sums_.size();
}

}  // namespace rr::history
