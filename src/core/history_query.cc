// Queries over the usage history: series, per-app totals and endpoints.

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "base/atomic_file.h"

#include "core/history.h"
#include "core/history_codec.h"
#include "core/history_endpoints.h"
#include "core/history_merge.h"

namespace rr::core {
namespace {

using namespace std::chrono_literals;

// TextHash and TextEq let find() take a string_view, so looking up a key that is already present
// builds no std::string.
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, TextEq>;

// Days read ahead of the endpoint merge: about this many entries (their
// tables are held in memory until folded), and at most this many days.
constexpr size_t kBatchEntries = 160000;
// Must not fall below four times the largest result of Workers(), which is 4 * 8 = 32: Connections
// passes both numbers to std::clamp, whose lower bound may not exceed the upper.
constexpr size_t kBatchDays = 128;

int64_t UnixMilli(base::Time t) { return t.Unix() * 1000 + t.Nanosecond() / 1000000; }

// Processors this process may run on, clamped to 1..8.
size_t Workers() {
  // May be 0 when the number is unknown; the clamp below turns that into 1.
  size_t n = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can hold fewer processors than the machine has. When the call fails, the
  // hardware count stands.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
#endif
  if (n < 1) n = 1;
  if (n > 8) n = 8;
  return n;
}

// Modification time of a stat record.
struct timespec ModOf(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// Tests equality and not order, so a file put back with an older time also counts as changed.
bool SameMod(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Point sums: in and out of a bucket grow by one app's bytes.
void addPoint(uint64_t& in, uint64_t& out, const Bytes& b) {
  in = AddSat(in, b.in);
  out = AddSat(out, b.out);
}

void AddTo(Bytes& dst, const Bytes& src) {
  AddSat(dst, src.in, src.out);
}

// The local days whose midnight lies in [midnight of from's date, to).
struct Day {
  int64_t num;         // day number
  std::string date;    // YYYY-MM-DD
  base::Time midnight;
  base::Time next;     // midnight of the following day
};

// Steps by day number instead of adding 24 hours, so days of 23 or 25 hours at a clock change
// still end at the right midnight. From 10:30 on the 3rd to 00:00 on the 5th gives the 3rd and the
// 4th; the midnight of the 5th is not before `to`.
std::vector<Day> LocalDays(base::Time from, base::Time to) {
  std::vector<Day> days;
  int64_t d = dayfile::LocalDay(from);
  base::Time midnight = dayfile::LocalAt(d, 0);
  while (midnight.Before(to)) {
    base::Time next = dayfile::LocalAt(d + 1, 0);
    days.push_back(Day{d, dayfile::DateText(d), midnight, next});
    ++d;
    midnight = next;
  }
  return days;
}

}  // namespace

// Chooses the width of a point. Three hours that began this morning give "5min", the same three
// hours a week ago give "hour", 30 days give "day" and 421 days give "week".
std::string historyStep(base::Time from, base::Time to, base::Time now) {
  const base::Duration span = to.Sub(from);
  // The start must be recent as well as the span short, because Series takes minute steps from
  // minutes_ in memory and not from the day files.
  if (span <= base::Duration(6h) && now.Sub(from) <= base::Duration(24h)) {
    return span <= base::Duration(1h) ? "minute" : "5min";
  }
  if (span <= base::Duration(96h)) return "hour";
  if (span > base::Duration(420 * 24h)) return "week";
  return "day";
}

// Runs fn(0) to fn(count - 1) and returns when they are done. With several workers fn is called
// from several threads at once, so it may write only to what belongs to its index or is locked. An
// exception there does not stop the other indexes, and the first one caught is rethrown at the
// end; with one worker it ends the loop at once.
void inParallel(size_t count, const std::function<void(size_t)>& fn) {
  const size_t workers = std::min(Workers(), count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::mutex err_mu;  // guards first_error; a leaf
  std::exception_ptr first_error;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      dayfile::KeepParserBuffers();
      // fetch_add hands each index to exactly one thread, and a slow item holds up only the thread
      // that took it.
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        try {
          fn(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(err_mu);
          // An exception leaving a thread function would terminate the process, so it is carried
          // over to the calling thread.
          if (!first_error) first_error = std::current_exception();
        }
      }
    });
  }
  // The threads use next, err_mu and first_error by reference, so they must all have ended before
  // this function returns or throws.
  for (auto& t : threads) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

// Hours and names of one day: the day in memory is copied under mu_, and another day is read from
// its file without the lock. Takes mu_ itself, so the caller must not hold it.
History::DayHours History::hoursOf(const std::string& date) {
  DayHours out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (date == day_.date) {
      // Sized to the full day even if day_ holds fewer hours, because Series indexes by hour
      // without a check.
      out.hours.resize(DayFile::kHours);
      for (size_t h = 0; h < out.hours.size() && h < day_.hours.size(); ++h) {
        out.hours[h].insert(day_.hours[h].begin(), day_.hours[h].end());
      }
      out.names = day_.names;
      return out;
    }
  }
  (void)dayfile::ReadHours(pathOf(date), out.hours, out.names);
  return out;
}

// Adds names without replacing a known one: the first name that is not empty stays. Takes mu_,
// which is why daySums, already holding it, repeats the rule inline.
void History::mergeNames(const std::map<std::string, std::string>& names) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, name] : names) {
    if (name.empty()) continue;
    auto it = names_.find(key);
    if (it == names_.end()) {
      names_.emplace(key, name);
    } else if (it->second.empty()) {
      it->second = name;
    }
  }
}

// Per-app totals of one day file, cached in sums_ and good as long as the size and modification
// time of the file match. Returns null when the file cannot be looked at. Two threads may compute
// the same day at once; the later result replaces the earlier one.
std::shared_ptr<const History::DaySum> History::daySums(const std::string& date) {
  const std::string path = pathOf(date);
  struct stat st;
  // Taken before the file is read: if the file is replaced in between, the sum is stored under the
  // old version and the next call computes it again.
  if (::stat(path.c_str(), &st) != 0) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sums_.find(date);
    if (it != sums_.end()) sums_.erase(it);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sums_.find(date);
    if (it != sums_.end() && it->second->size == st.st_size && SameMod(it->second->mod, ModOf(st))) {
      return it->second;
    }
  }
  // Read with mu_ released, since hoursOf locks it and a long read would hold up other users of
  // the history.
  DayHours dh = hoursOf(date);
  TextMap<Bytes> totals;
  for (const auto& hour : dh.hours) {
    for (const auto& [key, b] : hour) AddTo(totals[key], b);
  }
  auto sum = std::make_shared<DaySum>();
  sum->size = st.st_size;
  sum->mod = ModOf(st);
  sum->apps.reserve(totals.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [key, b] : totals) {
      // The sum keeps views into the strings of keys_, so a day's totals do not each carry their
      // own copy of the key. A string in keys_ must therefore stay in place while any DaySum
      // refers to it.
      const std::string& shared = *keys_.insert(key).first;
      sum->apps.emplace_back(std::string_view(shared), b);
    }
    for (const auto& [key, name] : dh.names) {
      if (name.empty()) continue;
      auto it = names_.find(key);
      if (it == names_.end()) {
        names_.emplace(key, name);
      } else if (it->second.empty()) {
        it->second = name;
      }
    }
    sums_[date] = sum;
  }
  return sum;
}

// Tells whether a sum is cached, not whether it is current; daySums makes that check.
bool History::summed(const std::string& date) const {
  std::lock_guard<std::mutex> lock(mu_);
  return sums_.count(date) != 0;
}

// Reads names_ without locking, so the caller holds mu_. Without a stored name it derives one from
// the key: "name:foo" gives "foo", "/usr/bin/curl" gives "curl", "/a/b/" gives "b" and an empty
// key gives ".".
std::string History::nameOf(std::string_view key) const {
  auto it = names_.find(key);
  if (it != names_.end() && !it->second.empty()) return it->second;
  if (key.substr(0, 5) == "name:") return std::string(key.substr(5));
  // Last element of the path.
  std::string_view p = key;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  // Keys made of slashes alone end here; cutting after the last slash would leave an empty name.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// Builds the points and the per-app totals in one pass, so both count the same bytes. Short recent
// ranges come from minutes_; longer ones go day by day, using cached day sums where a day counts
// in full and its hours where it does not.
SeriesResult History::Series(base::Time from, base::Time to, std::string_view app) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    flushLocked();
  }
  const base::Time now = clock_.Now();
  std::tie(from, to) = Clamp(from, to);
  SeriesResult res;
  res.step = historyStep(from, to, now);

  TextMap<Bytes> totals;
  auto counts = [&](std::string_view key) { return app.empty() || key == app; };
  // The returned reference is used at once. The key is copied into a string only when an app is
  // first seen.
  auto total = [&](std::string_view key) -> Bytes& {
    auto it = totals.find(key);
    if (it == totals.end()) it = totals.emplace(std::string(key), Bytes{}).first;
    return it->second;
  };

  if (res.step == "minute" || res.step == "5min") {
    const int64_t width = res.step == "minute" ? 1 : 5;
    const int64_t last = to.Unix() / 60;
    std::lock_guard<std::mutex> lock(mu_);
    // Buckets are counted from the minute of `from`, not from round times: with a width of 5 and a
    // start of 10:03 they begin at 10:03, 10:08 and so on. A bucket without traffic still gives a
    // zero point.
    for (int64_t m = from.Unix() / 60; m <= last; m += width) {
      Point p{m * 60000, 0, 0};
      for (auto it = minutes_.lower_bound(m); it != minutes_.end() && it->first < m + width; ++it) {
        for (const auto& [key, b] : it->second) {
          if (!counts(key)) continue;
          addPoint(p.in, p.out, b);
          AddTo(total(key), b);
        }
      }
      res.points.push_back(p);
    }
  } else {
    std::string open = now.LocalDateString();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Just after midnight day_ may still be yesterday. Taking the earlier date keeps that day
      // out of the cached sums; YYYY-MM-DD texts compare in date order.
      if (day_.date < open) open = day_.date;
    }
    const base::Time lf = from.Local();
    const base::Civil fc = lf.Calendar();
    base::Time hourStart = lf;
    // Day files hold whole hours, so the start moves back to the full hour: 10:37:20 loses 37 * 60
    // + 20 = 2240 seconds and becomes 10:00:00.
    hourStart.sec -= fc.minute * 60 + fc.second;
    hourStart.nsec = 0;

    std::vector<Day> days = LocalDays(from, to);
    std::vector<char> whole(days.size(), 0);
    std::vector<std::string> missing;
    for (size_t i = 0; i < days.size(); ++i) {
      const Day& d = days[i];
      // A day's sum may stand in for its hours only if the day is over and lies wholly within the
      // range. With `to` at 15:00 the last day fails the test and is added up hour by hour.
      whole[i] = res.step != "hour" && d.date < open && !d.midnight.Before(hourStart) &&
                 !d.next.After(to);
      if (whole[i] && !summed(d.date)) missing.push_back(d.date);
    }
    // Fills the cache in parallel; the results are dropped here because the loop below asks
    // daySums again and finds them.
    inParallel(missing.size(), [&](size_t i) { (void)daySums(missing[i]); });

    bool have_bucket = false;
    Point bucket;
    for (size_t i = 0; i < days.size(); ++i) {
      const Day& d = days[i];
      // A week bucket opens on the first day of the range, whatever weekday that is, and then on
      // each day with weekday 1, so the first one may cover fewer than seven days. With step
      // "hour" no bucket opens.
      const bool starts = res.step == "day" ||
                          (res.step == "week" && (i == 0 || d.midnight.Calendar().weekday == 1));
      if (starts) {
        // A bucket is stored when the next one opens; the last is stored after the loop.
        if (have_bucket) res.points.push_back(bucket);
        bucket = Point{UnixMilli(d.midnight), 0, 0};
        have_bucket = true;
      }
      if (whole[i]) {
        // A null sum means the day has no readable file. It adds nothing, but its bucket is still
        // returned.
        if (auto sum = daySums(d.date)) {
          for (const auto& [key, b] : sum->apps) {
            if (!counts(key)) continue;
            addPoint(bucket.in, bucket.out, b);
            AddTo(total(key), b);
          }
        }
        continue;
      }
      DayHours dh = hoursOf(d.date);
      for (int h = 0; h < DayFile::kHours; ++h) {
        bool exact = false;
        base::Time at = dayfile::LocalAt(d.num, h, &exact);
        if (!exact) continue;  // an hour the clock skipped
        // An hour belongs to the range by its start and then counts in full: with `to` at 14:20
        // the hour from 14:00 is included, with `to` at 14:00 it is not.
        if (at.Before(hourStart) || !at.Before(to)) continue;
        Point p{UnixMilli(at), 0, 0};
        for (const auto& [key, b] : dh.hours[static_cast<size_t>(h)]) {
          if (!counts(key)) continue;
          addPoint(p.in, p.out, b);
          AddTo(total(key), b);
        }
        if (res.step == "hour") {
          res.points.push_back(p);
        } else {
          bucket.in = AddSat(bucket.in, p.in);
          bucket.out = AddSat(bucket.out, p.out);
        }
      }
      // Days taken from a sum skip this, as daySums has already stored their names.
      mergeNames(dh.names);
    }
    if (have_bucket) res.points.push_back(bucket);
  }

  {
    // Held over the whole loop because nameOf reads names_ without locking.
    std::lock_guard<std::mutex> lock(mu_);
    res.apps.reserve(totals.size());
    for (const auto& [key, b] : totals) {
      res.apps.push_back(AppTotal{key, nameOf(key), b.in, b.out});
    }
  }
  std::sort(res.apps.begin(), res.apps.end(), [](const AppTotal& a, const AppTotal& b) {
    // A saturated sum stays at the top of the list, where a wrapped one would drop to the bottom.
    const uint64_t ta = AddSat(a.in, a.out);
    const uint64_t tb = AddSat(b.in, b.out);
    if (ta != tb) return ta > tb;
    return a.key < b.key;  // stable output for equal totals
  });
  return res;
}

// Mixes the three texts so that their order matters. Different keys may share a hash; Merge
// compares the texts as well.
uint64_t ConnTable::HashOf(std::string_view app, std::string_view remote, std::string_view proto) {
  std::hash<std::string_view> h;
  uint64_t x = h(app);
  x ^= h(remote) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
  x ^= h(proto) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
  return x;
}

ConnTable::ConnTable() = default;
ConnTable::~ConnTable() = default;

// Copies a text into block storage and returns a view of the copy. Adding blocks never moves the
// characters of older ones, so the view holds until the blocks are freed.
std::string_view TextBlocks::Keep(std::string_view s) {
  if (s.empty()) return {};
  if (blocks_.empty() || used_ + s.size() > cap_) {
    // A text longer than kBlock gets a block of exactly its own size. What was left of the
    // previous block stays unused.
    cap_ = std::max(kBlock, s.size());
    blocks_.emplace_back(new char[cap_]);
    used_ = 0;
  }
  char* p = blocks_.back().get() + used_;
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
  return {p, s.size()};
}

// Hands the blocks over and leaves this object empty and usable. Views into them stay good while
// the returned object lives.
TextBlocks TextBlocks::Release() {
  TextBlocks out;
  out.blocks_.swap(blocks_);
  out.used_ = std::exchange(used_, 0);
  out.cap_ = std::exchange(cap_, 0);
  return out;
}

std::string_view ConnTable::keepShared(std::string_view s) {
  if (s.empty()) return {};
  auto it = shared_.find(s);
  if (it != shared_.end()) return *it;
  std::string_view kept = keep(s);
  // The set must hold the view of the kept copy, not `s`, whose memory belongs to the caller. So
  // shared_ has to be emptied whenever the blocks go.
  shared_.insert(kept);
  return kept;
}

// Refills the open-addressing index from the stored hashes. A slot holds the entry's index plus
// one, 0 meaning free. `slots` must be a power of two for the mask to work, and larger than the
// number of entries or the probe would not end: with 1024 slots, hash 5000 starts at slot 904.
void ConnTable::rebuild(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t idx = 0; idx < entries_.size(); ++idx) {
    size_t i = entries_[idx].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<uint32_t>(idx + 1);
  }
}

// `hash` must come from the same function for every entry of the table, or equal keys end up as
// separate entries. The texts are copied by the view overload and not moved out of `e`.
void ConnTable::Merge(ConnAgg&& e, uint64_t hash) {
  Merge(ConnView{e.app, e.remote, e.domain, e.proto, e.in, e.out, e.first, e.last, hash});
}

void ConnTable::Merge(const ConnView& e) {
  // Keeps the index at most half full, so a probe always meets a free slot. With 1024 slots the
  // 513th entry needs 1026 and doubles it to 2048; an empty table starts at 1024.
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    rebuild(std::max<size_t>(1024, slots_.size() * 2));
  }
  const size_t mask = slots_.size() - 1;
  size_t i = e.hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    Entry& c = entries_[slots_[i] - 1];
    if (c.hash != e.hash || c.app != e.app || c.remote != e.remote || c.proto != e.proto) continue;
    c.in = AddSat(c.in, e.in);
    c.out = AddSat(c.out, e.out);
    if (e.first.Before(c.first)) c.first = e.first;
    // The domain seen last wins, but a later entry without one does not erase it, and an earlier
    // entry only fills a gap. A replaced text stays in its block until Trim or clear.
    if (e.last.After(c.last)) {
      c.last = e.last;
      if (!e.domain.empty() && c.domain != e.domain) c.domain = keep(e.domain);
    } else if (c.domain.empty() && !e.domain.empty()) {
      c.domain = keep(e.domain);
    }
    return;
  }
  entries_.push_back(Entry{e.hash, keepShared(e.app), keep(e.remote), keepShared(e.proto), keep(e.domain), e.in,
                           e.out, e.first, e.last});
  // The probe stopped at free slot i. After the push, the size is the new entry's index plus one,
  // just the form a slot holds.
  slots_[i] = static_cast<uint32_t>(entries_.size());
}

// Keeps the `count` entries with the most bytes, in their present order, without a full sort. For
// totals 9, 5, 5, 5, 1 and a count of 3 the threshold is 5: the 9 stays, then the first two 5s
// fill the remaining places.
void ConnTable::Trim(size_t count) {
  if (entries_.size() <= count) return;
  std::vector<char> keepIt(entries_.size(), 0);
  if (count > 0) {
    std::vector<uint64_t> totals;
    totals.reserve(entries_.size());
    for (const Entry& c : entries_) totals.push_back(AddSat(c.in, c.out));
    // Reorders its input, hence the separate vector of totals; the entries must keep their places
    // for keepIt.
    std::nth_element(totals.begin(), totals.begin() + static_cast<ptrdiff_t>(count - 1),
                     totals.end(), std::greater<>());
    const uint64_t threshold = totals[count - 1];
    size_t kept = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (AddSat(entries_[i].in, entries_[i].out) > threshold) {
        keepIt[i] = 1;
        ++kept;
      }
    }
    for (size_t i = 0; i < entries_.size() && kept < count; ++i) {
      if (!keepIt[i] && AddSat(entries_[i].in, entries_[i].out) == threshold) {
        keepIt[i] = 1;
        ++kept;
      }
    }
  }
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (!keepIt[i]) continue;
    if (out != i) entries_[out] = entries_[i];
    ++out;
  }
  entries_.resize(out);
  entries_.shrink_to_fit();
  // The texts of the entries that went are given back: the survivors'
  // texts move to fresh storage.
  const TextBlocks old = texts_.Release();
  // Its views point into the old blocks. Left in place, keepShared would return texts that are
  // freed when this function ends.
  shared_.clear();
  for (Entry& c : entries_) {
    c.app = keepShared(c.app);
    c.remote = keep(c.remote);
    c.proto = keepShared(c.proto);
    c.domain = keep(c.domain);
  }
  // Same half-full rule as in Merge: 600 survivors need 1202 slots and get 2048.
  size_t slots = 1024;
  while (slots < out * 2 + 2) slots *= 2;
  rebuild(slots);
}

ConnAgg ConnTable::aggOf(const Entry& c) {
  ConnAgg a;
  a.app.assign(c.app);
  a.remote.assign(c.remote);
  a.domain.assign(c.domain);
  a.proto.assign(c.proto);
  a.in = c.in;
  a.out = c.out;
  a.first = c.first;
  a.last = c.last;
  return a;
}

void ConnTable::clear() {
  // Swapping with an empty container frees the memory, which clear() on the container would keep
  // as capacity.
  std::vector<Entry>().swap(entries_);
  std::vector<uint32_t>().swap(slots_);
  texts_.Clear();
  std::unordered_set<std::string_view>().swap(shared_);
}

std::vector<ConnAgg> ConnTable::Take() {
  std::vector<ConnAgg> out;
  out.reserve(entries_.size());
  for (const Entry& c : entries_) out.push_back(aggOf(c));
  clear();
  return out;
}

// Sorts indexes, which are cheaper to move than entries. Equal totals are ordered by app, remote
// and proto, which together are unique in the table, so the result does not depend on the order of
// merging. The table is empty afterwards.
std::vector<ConnAgg> ConnTable::TakeLargest(size_t limit) {
  std::vector<uint32_t> order(entries_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto larger = [this](uint32_t x, uint32_t y) {
    const Entry& a = entries_[x];
    const Entry& b = entries_[y];
    const uint64_t ta = AddSat(a.in, a.out);
    const uint64_t tb = AddSat(b.in, b.out);
    if (ta != tb) return ta > tb;
    if (a.app != b.app) return a.app < b.app;
    if (a.remote != b.remote) return a.remote < b.remote;
    return a.proto < b.proto;
  };
  SortFirst(order, limit, larger);
  std::vector<ConnAgg> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(aggOf(entries_[i]));
  clear();
  return out;
}

void trimConns(ConnTable& table, size_t count) { table.Trim(count); }

namespace {

// Gives the memory a large query freed back to the system: the allocator
// keeps freed pages in its arenas otherwise (one per thread that ever read
// day files), and the resident size would stay at its peak.
void GiveMemoryBack() {
#if defined(__APPLE__)
  (void)::malloc_zone_pressure_relief(nullptr, 0);
#elif defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

// Waits, without a time limit, until fewer than kHeavyQueries permits are held. A thread must not
// take a second permit while it holds one, as it could wait for itself.
History::HeavyPermit::HeavyPermit(History& h) : h_(h) {
  std::unique_lock<std::mutex> lock(h_.heavyMu_);
  h_.heavyCv_.wait(lock, [&] { return h_.heavyRunning_ < kHeavyQueries; });
  ++h_.heavyRunning_;
}

History::HeavyPermit::~HeavyPermit() {
  {
    std::lock_guard<std::mutex> lock(h_.heavyMu_);
    --h_.heavyRunning_;
  }
  // One place became free, so one waiter is enough. It is woken after the unlock and need not wait
  // for the mutex.
  h_.heavyCv_.notify_one();
}

// A table read in place from either the mapped derived file or a table
// made in memory.
struct History::DayEndpoints {
  endpoints::Mapped mapped;
  std::string buffer;
  // Points into `mapped` or `buffer` and is good only while that one is unchanged, so they are
  // reset together.
  endpoints::Table table;

  // Makes the table of `conns` in memory.
  void make(const std::vector<ConnAgg>& conns, const endpoints::Source& src) {
    buffer = endpoints::Encode(conns, src);
    (void)endpoints::Open(buffer, src, table);
  }
};

// Fills `out` with the table of one day. The day in memory and days not yet closed are encoded
// afresh and never saved, since they can still change; a closed day uses its derived file. `out`
// keeps an empty table when the day file is missing or cannot be read.
void History::endpointsOf(const std::string& date, bool closed, DayEndpoints& out) {
  std::vector<ConnAgg> owned;
  bool openDay = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (date == day_.date) {
      openDay = true;
      owned.reserve(day_.conns.size());
      for (const auto& [key, c] : day_.conns) owned.push_back(c);
    }
  }
  if (openDay) {
    out.make(owned, endpoints::Source{});
    return;
  }
  const std::string path = pathOf(date);
  if (!closed) {
    (void)dayfile::ReadConns(path, owned);
    out.make(owned, endpoints::Source{});
    return;
  }
  // A closed day: its derived table when it is current, else the day file,
  // from which the table is made again. The version is taken before the
  // file is read, so a file replaced meanwhile only makes a table that the
  // next query finds out of date.
  const std::string derived = endpoints::PathOf(dir_, date);
  endpoints::Source src;
  if (!endpoints::SourceOf(path, src)) {
    (void)::unlink(derived.c_str());  // gone with its day
    return;
  }
  if (out.mapped.Map(derived)) {
    if (endpoints::Open(out.mapped.bytes(), src, out.table)) return;
    out.mapped.reset();
  }
  if (!dayfile::ReadConns(path, owned)) return;
  // From here `out` can answer the query, whether or not the table is then saved.
  out.make(owned, src);
  (void)base::MakeDirs(dir_ + "/" + std::string(endpoints::kFolder), 0700);
  // A table that cannot be written is made again by the next query.
  (void)base::WriteFileAtomic(derived, out.buffer, 0600, false);
}

std::vector<ConnAgg> History::Connections(base::Time from, base::Time to, std::string_view app,
                                          int limit) {
  std::tie(from, to) = Clamp(from, to);
  std::vector<Day> days = LocalDays(from, to);
  // Days before this one are over: their files no longer change.
  std::string open = clock_.Now().LocalDateString();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (day_.date < open) open = day_.date;
  }

  // Taken before any day is read, so waiting queries hold no tables in memory.
  HeavyPermit permit(*this);
  std::vector<ConnAgg> out;
  {
    // Days are read in batches, in parallel, then folded in day order by
    // the merge's workers, each over the keys of its own part. A batch holds
    // about kBatchEntries entries (at least 4 days per worker).
    const size_t workers = Workers();
    const size_t fewest = 4 * workers;
    const ConnFilter filter{app, from, to};
    ConnMerge merge(workers);
    std::vector<DayEndpoints> slots;
    std::vector<endpoints::Table> tables;
    // The size of the days is unknown at first, so the first batch is the smallest one.
    size_t batch = fewest;
    for (size_t start = 0, n = 0; start < days.size(); start += n) {
      n = std::min(batch, days.size() - start);
      if (slots.size() < n) slots.resize(n);
      inParallel(n, [&](size_t i) {
        const std::string& date = days[start + i].date;
        // Each call writes only its own slot, so the slots need no lock.
        endpointsOf(date, date < open, slots[i]);
      });
      tables.clear();
      size_t entries = 0;
      for (size_t i = 0; i < n; ++i) {
        tables.push_back(slots[i].table);
        entries += slots[i].table.size();
      }
      // The copies in `tables` still refer to the buffers and mappings in `slots`, which may be
      // released only after this returns.
      merge.Fold(tables, filter);
      // The batch's tables go before the next are read.
      for (DayEndpoints& d : slots) {
        d.mapped.reset();  // keeps a small file's buffer
        std::string().swap(d.buffer);
        d.table = endpoints::Table();
      }
      const size_t perDay = std::max<size_t>(entries / n, 1);
      // Sizes the next batch by the days just read. At 2000 entries a day it takes 80 days; at
      // 10000 the 16 days are raised to the minimum (32 with eight workers), and at 100 the 1600
      // are cut to 128.
      batch = std::clamp(kBatchEntries / perDay, fewest, kBatchDays);
    }
    slots.clear();
    out = merge.TakeLargest(limit > 0 ? static_cast<size_t>(limit) : 0);
  }
  // Comes after the inner block, so the slots and the merge are already destroyed and their memory
  // can go back.
  if (days.size() > kSmallQueryDays) GiveMemoryBack();
  return out;
}

}  // namespace rr::core
