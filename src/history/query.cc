// Queries over the usage history: series, per-app totals and endpoints.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/atomic_file.h"
#include "base/file_version.h"
#include "base/memory.h"
#include "base/mutex.h"
#include "history/history.h"
#include "history/tables.h"
#include "history/codec.h"
#include "history/endpoints.h"
#include "history/merge.h"

namespace rr::history {
namespace {

using namespace std::chrono_literals;

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, TextEq>;

// Days read ahead of the endpoint merge: about this many entries (their
// tables are held in memory until folded), and at most this many days.
constexpr size_t kBatchEntries = 80000;
constexpr size_t kBatchDays = 128;

int64_t UnixMilli(base::Time t) { return t.Unix() * 1000 + t.Nanosecond() / 1000000; }

// Processors this process may run on, clamped to 1..8.
size_t Workers() {
  size_t n = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
#endif
  if (n < 1) n = 1;
  if (n > 8) n = 8;
  return n;
}

// Whether a day's totals read from file version `a` still hold for `b`.
bool SameContents(const base::FileVersion& a, const base::FileVersion& b) {
  return a.size == b.size && a.modSec == b.modSec && a.modNsec == b.modNsec;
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

// The start of the local hour `t` falls in.
base::Time HourStart(base::Time t) {
  base::Time start = t.Local();
  const base::Civil c = start.Calendar();
  start.sec -= c.minute * 60 + c.second;
  start.nsec = 0;
  return start;
}

// Whether day `i` of a series in steps of `step` starts a point: every day
// in steps of a day, the first day and every Monday in steps of a week.
bool StartsPoint(const std::string& step, size_t i, const Day& d) {
  return step == "day" || (step == "week" && (i == 0 || d.midnight.Calendar().weekday == 1));
}

}  // namespace

std::string historyStep(base::Time from, base::Time to, base::Time now) {
  const base::Duration span = to.Sub(from);
  if (span <= base::Duration(6h) && now.Sub(from) <= base::Duration(24h)) {
    return span <= base::Duration(1h) ? "minute" : "5min";
  }
  if (span <= base::Duration(96h)) return "hour";
  if (span > base::Duration(420 * 24h)) return "week";
  return "day";
}

void inParallel(size_t count, const std::function<void(size_t)>& fn) {
  const size_t workers = std::min(Workers(), count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  base::Mutex err_mu;  // guards first_error; a leaf
  std::exception_ptr first_error;
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      dayfile::KeepParserBuffers();
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
        try {
          fn(i);
        } catch (...) {
          base::MutexLock lock(err_mu);
          if (!first_error) first_error = std::current_exception();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

History::DayHours History::hoursOf(const std::string& date) {
  DayHours out;
  {
    base::MutexLock lock(mu_);
    if (date == day_.date) {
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

void History::mergeNames(const std::map<std::string, std::string>& names) {
  base::MutexLock lock(mu_);
  addNames(names);
}

void History::addNames(const std::map<std::string, std::string>& names) {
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

std::shared_ptr<const History::DaySum> History::daySums(const std::string& date) {
  const std::string path = pathOf(date);
  const std::optional<base::FileVersion> version = base::FileVersionOf(path);
  if (!version) {
    base::MutexLock lock(mu_);
    auto it = sums_.find(date);
    if (it != sums_.end()) sums_.erase(it);
    return nullptr;
  }
  {
    base::MutexLock lock(mu_);
    auto it = sums_.find(date);
    if (it != sums_.end() && SameContents(it->second->version, *version)) return it->second;
  }
  DayHours dh = hoursOf(date);
  TextMap<Bytes> totals;
  for (const auto& hour : dh.hours) {
    for (const auto& [key, b] : hour) AddTo(totals[key], b);
  }
  auto sum = std::make_shared<DaySum>();
  sum->version = *version;
  sum->apps.reserve(totals.size());
  {
    base::MutexLock lock(mu_);
    for (const auto& [key, b] : totals) {
      const std::string& shared = *keys_.insert(key).first;
      sum->apps.emplace_back(std::string_view(shared), b);
    }
    addNames(dh.names);
    sums_[date] = sum;
  }
  return sum;
}

bool History::summed(const std::string& date) const {
  base::MutexLock lock(mu_);
  return sums_.count(date) != 0;
}

std::string History::nameOf(std::string_view key) const {
  auto it = names_.find(key);
  if (it != names_.end() && !it->second.empty()) return it->second;
  if (key.substr(0, 5) == "name:") return std::string(key.substr(5));
  // Last element of the path.
  std::string_view p = key;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

// The points of a series and the totals per app they count, for one app
// key or all (empty `app`).
struct History::SeriesSums {
  std::string_view app;
  std::vector<Point> points;
  TextMap<Bytes> totals;

  // Counts one app's bytes in point `p` and in the app's total.
  void add(Point& p, std::string_view key, const Bytes& b) {
    if (!app.empty() && key != app) return;
    addPoint(p.in, p.out, b);
    auto it = totals.find(key);
    if (it == totals.end()) it = totals.emplace(std::string(key), Bytes{}).first;
    AddTo(it->second, b);
  }
};

std::string History::openDate(base::Time now) {
  std::string open = now.LocalDateString();
  base::MutexLock lock(mu_);
  if (day_.date < open) open = day_.date;
  return open;
}

SeriesResult History::Series(base::Time from, base::Time to, std::string_view app) {
  Flush();
  const base::Time now = clock_.Now();
  std::tie(from, to) = Clamp(from, to);
  SeriesResult res;
  res.step = historyStep(from, to, now);
  SeriesSums sums;
  sums.app = app;
  if (res.step == "minute" || res.step == "5min") {
    sumMinutes(from, to, res.step == "minute" ? 1 : 5, sums);
  } else {
    sumHoursAndDays(from, to, now, res.step, sums);
  }
  res.points = std::move(sums.points);
  res.apps = appTotals(sums);
  return res;
}

void History::sumMinutes(base::Time from, base::Time to, int64_t width, SeriesSums& sums) {
  const int64_t last = to.Unix() / 60;
  base::MutexLock lock(mu_);
  for (int64_t m = from.Unix() / 60; m <= last; m += width) {
    Point p{m * 60000, 0, 0};
    for (auto it = minutes_.lower_bound(m); it != minutes_.end() && it->first < m + width; ++it) {
      for (const auto& [key, b] : it->second) sums.add(p, key, b);
    }
    sums.points.push_back(p);
  }
}

void History::sumHoursAndDays(base::Time from, base::Time to, base::Time now, const std::string& step,
                              SeriesSums& sums) {
  const std::string open = openDate(now);
  const base::Time hourStart = HourStart(from);
  const std::vector<Day> days = LocalDays(from, to);

  // Closed days the range holds whole count from their day's totals (kept
  // per file version); those not summed yet are read in parallel first.
  std::vector<char> whole(days.size(), 0);
  std::vector<std::string> missing;
  for (size_t i = 0; i < days.size(); ++i) {
    const Day& d = days[i];
    whole[i] = step != "hour" && d.date < open && !d.midnight.Before(hourStart) && !d.next.After(to);
    if (whole[i] && !summed(d.date)) missing.push_back(d.date);
  }
  inParallel(missing.size(), [&](size_t i) { (void)daySums(missing[i]); });

  // The other days count hour by hour: each hour a point of its own, or
  // summed into the day's or week's point (`into`).
  auto sumHours = [&](const Day& d, Point* into) {
    const DayHours dh = hoursOf(d.date);
    for (int h = 0; h < DayFile::kHours; ++h) {
      bool exact = false;
      const base::Time at = dayfile::LocalAt(d.num, h, &exact);
      if (!exact) continue;  // an hour the clock skipped
      if (at.Before(hourStart) || !at.Before(to)) continue;
      Point p{UnixMilli(at), 0, 0};
      for (const auto& [key, b] : dh.hours[static_cast<size_t>(h)]) sums.add(p, key, b);
      if (into == nullptr) {
        sums.points.push_back(p);
      } else {
        into->in = AddSat(into->in, p.in);
        into->out = AddSat(into->out, p.out);
      }
    }
    mergeNames(dh.names);
  };

  std::optional<Point> bucket;  // the day's or week's point being summed
  for (size_t i = 0; i < days.size(); ++i) {
    const Day& d = days[i];
    if (StartsPoint(step, i, d)) {
      if (bucket) sums.points.push_back(*bucket);
      bucket = Point{UnixMilli(d.midnight), 0, 0};
    }
    if (!whole[i]) {
      sumHours(d, step == "hour" ? nullptr : &*bucket);
    } else if (auto sum = daySums(d.date)) {
      for (const auto& [key, b] : sum->apps) sums.add(*bucket, key, b);
    }
  }
  if (bucket) sums.points.push_back(*bucket);
}

std::vector<AppTotal> History::appTotals(const SeriesSums& sums) {
  std::vector<AppTotal> apps;
  {
    base::MutexLock lock(mu_);
    apps.reserve(sums.totals.size());
    for (const auto& [key, b] : sums.totals) apps.push_back(AppTotal{key, nameOf(key), b.in, b.out});
  }
  std::sort(apps.begin(), apps.end(), [](const AppTotal& a, const AppTotal& b) {
    const uint64_t ta = AddSat(a.in, a.out);
    const uint64_t tb = AddSat(b.in, b.out);
    if (ta != tb) return ta > tb;
    return a.key < b.key;  // stable output for equal totals
  });
  return apps;
}

uint64_t KeyHash(std::string_view app, std::string_view remote, std::string_view proto) {
  std::hash<std::string_view> h;
  uint64_t x = h(app);
  x ^= h(remote) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
  x ^= h(proto) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
  return x;
}

TextBlocks::~TextBlocks() {
  for (const Block& b : blocks_) BigAlloc<char>().deallocate(b.data, b.size);
}

TextBlocks::TextBlocks(TextBlocks&& o) noexcept
    : blocks_(std::move(o.blocks_)), used_(std::exchange(o.used_, 0)), cap_(std::exchange(o.cap_, 0)) {
  o.blocks_.clear();
}

TextBlocks& TextBlocks::operator=(TextBlocks&& o) noexcept {
  if (this != &o) {
    TextBlocks gone(std::move(*this));
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
    used_ = std::exchange(o.used_, 0);
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

std::string_view TextBlocks::Keep(std::string_view s) {
  if (s.empty()) return {};
  if (blocks_.empty() || used_ + s.size() > cap_) {
    const size_t next = blocks_.empty() ? kFirst : std::min(kMost, blocks_.back().size * 2);
    blocks_.reserve(blocks_.size() + 1);
    cap_ = std::max(next, s.size());
    blocks_.push_back(Block{BigAlloc<char>().allocate(cap_), cap_});
    used_ = 0;
  }
  char* p = blocks_.back().data + used_;
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
  return {p, s.size()};
}

TextBlocks TextBlocks::Release() {
  TextBlocks out;
  out.blocks_.swap(blocks_);
  out.used_ = std::exchange(used_, 0);
  out.cap_ = std::exchange(cap_, 0);
  return out;
}

ConnAgg AggOf(const ConnView& v) {
  ConnAgg a;
  a.app.assign(v.app);
  a.remote.assign(v.remote);
  a.domain.assign(v.domain);
  a.proto.assign(v.proto);
  a.in = v.in;
  a.out = v.out;
  a.first = v.first;
  a.last = v.last;
  return a;
}

History::HeavyPermit::HeavyPermit(History& h) : h_(h) {
  base::MutexLock lock(h_.heavyMu_);
  while (h_.heavyRunning_ >= kHeavyQueries) h_.heavyCv_.Wait(h_.heavyMu_);
  ++h_.heavyRunning_;
}

History::HeavyPermit::~HeavyPermit() {
  {
    base::MutexLock lock(h_.heavyMu_);
    --h_.heavyRunning_;
  }
  h_.heavyCv_.Signal();
}

// A table read in place from either the mapped derived file or a table
// made in memory.
struct History::DayEndpoints {
  endpoints::Mapped mapped;
  endpoints::TableBuffer buffer;
  endpoints::Table table;
  std::optional<endpoints::Source> src;  // the day file's version read, if it existed
  bool failed = false;                    // the day file could not be read

  // Makes the table of `conns` in memory.
  void make(const std::vector<ConnAgg>& conns, const endpoints::Source& from) {
    buffer = endpoints::Encode(conns, from);
    (void)endpoints::Open(buffer, from, table);
  }
  // Forgets the table (a small file's buffer stays for reuse).
  void clear() {
    mapped.reset();
    endpoints::TableBuffer().swap(buffer);
    table = endpoints::Table();
    src.reset();
    failed = false;
  }
};

struct History::EndpointState {
  // A derived table (a day's or a folded state) that Open accepted: the
  // version of its file, the version of what it was made from, and what
  // Open found of its entries.
  struct Checked {
    endpoints::FileId file;  // zero when it was made in memory
    endpoints::Source src;
    endpoints::Bounds bounds;
    size_t count = 0;
  };
  std::map<std::string, Checked, std::less<>> checked;  // by the derived table's path
  std::set<std::string, std::less<>> folding;          // paths of folded states being written
  std::string lastMovingMiss;                          // path of the last moving key not found
};

struct History::FoldKey {
  endpoints::Source src;
  std::string path;
  // The range cuts into a day, so the key moves with the clock.
  bool moving = false;
};

struct History::DayVersion {
  std::string date;
  std::optional<endpoints::Source> src;  // none: the file did not exist
};

std::shared_ptr<History::EndpointState> History::newEndpointState() { return std::make_shared<EndpointState>(); }

void History::forgetChecked() { endpoints_->checked.clear(); }

void History::SetEndpointTrimForTesting(size_t above, size_t to) {
  trimAbove_ = above;
  trimTo_ = to;
}

bool History::openDerived(const std::string& path, DayEndpoints& out) {
  const endpoints::Source& src = *out.src;
  EndpointState::Checked known;
  bool have = false;
  {
    base::MutexLock lock(mu_);
    auto it = endpoints_->checked.find(path);
    if (it != endpoints_->checked.end() && it->second.file == out.mapped.file() && it->second.src == src) {
      known = it->second;
      have = true;
    }
  }
  if (have && endpoints::OpenChecked(out.mapped.bytes(), src, known.bounds, out.table)) return true;
  if (!endpoints::Open(out.mapped.bytes(), src, out.table)) return false;
  base::MutexLock lock(mu_);
  endpoints_->checked[path] = EndpointState::Checked{out.mapped.file(), src, out.table.bounds(), out.table.size()};
  return true;
}

bool History::readDerived(const std::string& path, const endpoints::Source& src, DayEndpoints& out) {
  out.src = src;
  if (!out.mapped.Map(path)) return false;
  if (openDerived(path, out)) return true;
  out.mapped.reset();
  return false;
}

void History::endpointsOf(const std::string& date, bool closed, DayEndpoints& out) {
  out.clear();
  bool openDay = false;
  {
    // The open day's entries are copied under the lock straight into a
    // table, the one copy made of them.
    base::MutexLock lock(mu_);
    if (date == day_.date) {
      openDay = true;
      settleCarries(0);
      std::vector<const ConnAgg*> conns;
      conns.reserve(day_.conns.size());
      for (const auto& [key, c] : day_.conns) conns.push_back(&c);
      out.buffer = endpoints::Encode(
          conns.size(),
          [&](size_t i) {
            const ConnAgg& c = *conns[i];
            return ConnView{c.app, c.remote, c.domain, c.proto, c.in, c.out, c.first, c.last, 0};
          },
          endpoints::Source{});
    }
  }
  if (openDay) {
    (void)endpoints::Open(out.buffer, endpoints::Source{}, out.table);
    return;
  }
  std::vector<ConnAgg> owned;
  const std::string path = pathOf(date);
  if (!closed) {
    out.failed = !dayfile::ReadConns(path, owned) && ::access(path.c_str(), F_OK) == 0;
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
  if (readDerived(derived, src, out)) return;
  if (!dayfile::ReadConns(path, owned)) {
    out.failed = true;
    return;
  }
  out.make(owned, src);
  {
    base::MutexLock lock(mu_);
    endpoints_->checked[derived] =
        EndpointState::Checked{endpoints::FileId{}, src, out.table.bounds(), out.table.size()};
  }
  (void)base::MakeDirs(dir_ + "/" + std::string(endpoints::kFolder), 0700);
  // A table that cannot be written is made again by the next query.
  (void)base::WriteFileAtomic(fs_, derived, out.buffer, 0600, false);
}

void History::foldDays(ConnMerge& merge, std::span<const std::string> dates, const std::string& open,
                       const ConnFilter& filter, std::vector<DayVersion>& read, bool& complete) {
  // Days are read in batches, in parallel, then folded in day order by the
  // merge's workers, each over the keys of its own part. A batch holds
  // about kBatchEntries entries (at least 2 days per worker).
  const size_t fewest = 2 * Workers();
  std::vector<DayEndpoints> slots;
  std::vector<endpoints::Table> tables;
  size_t batch = fewest;
  for (size_t start = 0, n = 0; start < dates.size(); start += n) {
    n = std::min(batch, dates.size() - start);
    if (slots.size() < n) slots.resize(n);
    inParallel(n, [&](size_t i) {
      const std::string& date = dates[start + i];
      endpointsOf(date, date < open, slots[i]);
    });
    tables.clear();
    size_t entries = 0;
    for (size_t i = 0; i < n; ++i) {
      tables.push_back(slots[i].table);
      entries += slots[i].table.size();
      read.push_back(DayVersion{dates[start + i], slots[i].src});
      if (slots[i].failed) complete = false;
    }
    merge.Fold(tables, filter);
    // The batch's tables go before the next are read.
    for (DayEndpoints& d : slots) d.clear();
    const size_t perDay = std::max<size_t>(entries / n, 1);
    batch = std::clamp(kBatchEntries / perDay, fewest, kBatchDays);
  }
}

bool History::foldKeyOf(const std::vector<DayVersion>& versions, const ConnFilter& filter, FoldKey& key) {
  if (versions.empty()) return false;
  std::string text = "endpoint fold 1\napp ";
  text += std::to_string(filter.app.size());
  text += ' ';
  text += filter.app;
  text += "\ntrim ";
  text += std::to_string(trimAbove_);
  text += ' ';
  text += std::to_string(trimTo_);
  text += '\n';
  key.moving = false;
  for (const DayVersion& v : versions) {
    text += v.date;
    if (!v.src) {
      text += " none\n";
      continue;
    }
    EndpointState::Checked c;
    {
      base::MutexLock lock(mu_);
      auto it = endpoints_->checked.find(endpoints::PathOf(dir_, v.date));
      if (it == endpoints_->checked.end() || it->second.src != *v.src) return false;
      c = it->second;
    }
    for (const uint64_t n : {v.src->size, v.src->inode, static_cast<uint64_t>(v.src->modSec),
                             static_cast<uint64_t>(v.src->modNsec)}) {
      text += ' ';
      text += std::to_string(n);
    }
    // A range that cuts into the day: which of its entries count is told by
    // how many end before the range and how many start after it.
    if (c.count > 0 && (c.bounds.minLast.Before(filter.from) || !c.bounds.maxFirst.Before(filter.to))) {
      DayEndpoints day;
      endpointsOf(v.date, true, day);
      if (day.src != v.src) return false;  // changed meanwhile
      size_t before = 0, after = 0;
      for (size_t i = 0; i < day.table.size(); ++i) {
        const endpoints::Rec& r = day.table.rec(i);
        before += r.last().Before(filter.from) ? 1 : 0;
        after += r.first().Before(filter.to) ? 0 : 1;
      }
      text += " cut " + std::to_string(before) + ' ' + std::to_string(after);
      key.moving = true;
    }
    text += '\n';
  }
  key.src = endpoints::FoldSourceOf(text);
  key.path = endpoints::FoldPathOf(dir_, versions.front().date, key.src);
  return true;
}

bool History::keepFold(const FoldKey& key) {
  if (!key.moving) return true;
  base::MutexLock lock(mu_);
  if (endpoints_->lastMovingMiss == key.path) return true;
  endpoints_->lastMovingMiss = key.path;
  return false;
}

void History::writeFold(const FoldKey& key, const ConnMerge& merge) {
  {
    base::MutexLock lock(mu_);
    if (!endpoints_->folding.insert(key.path).second) return;  // another query writes it
  }
  try {
    // One kept already (by an earlier run of the engine) is not written
    // again.
    DayEndpoints kept;
    const bool have = readDerived(key.path, key.src, kept);
    kept.clear();
    if (!have) {
      const ConnMerge::StateList state = merge.State();
      const endpoints::TableBuffer bytes = endpoints::Encode(
          state.size(), [&](size_t i) { return state[i]; }, key.src);
      (void)base::MakeDirs(dir_ + "/" + std::string(endpoints::kFolder), 0700);
      // A state that cannot be written is folded again by the next query.
      if (base::WriteFileAtomic(fs_, key.path, bytes, 0600, false).ok()) endpoints::PruneFolds(dir_, kFoldFiles);
    }
  } catch (const std::exception&) {
    // Keeping the state is only a shortcut; the answer does not need it.
  }
  base::MutexLock lock(mu_);
  endpoints_->folding.erase(key.path);
}

std::vector<ConnAgg> History::finishFold(const endpoints::Table& state, std::span<const std::string> rest,
                                         const std::string& open, const ConnFilter& filter, size_t want) {
  if (auto out = foldOnState(state, rest, open, filter, want)) return std::move(*out);
  // A trim the merge makes changes the answer (rare: the days after the
  // state brought more keys than the merge keeps).
  return mergeFromState(state, rest, open, filter, want);
}

std::optional<std::vector<ConnAgg>> History::foldOnState(const endpoints::Table& state,
                                                         std::span<const std::string> rest, const std::string& open,
                                                         const ConnFilter& filter, size_t want) {
  StateFold fold(state, Workers(), trimAbove_, trimTo_);
  DayEndpoints day;
  for (const std::string& date : rest) {
    endpointsOf(date, date < open, day);
    if (!fold.Fold(day.table, filter)) return std::nullopt;
  }
  return fold.TakeLargest(want);
}

std::vector<ConnAgg> History::mergeFromState(const endpoints::Table& state, std::span<const std::string> rest,
                                             const std::string& open, const ConnFilter& filter, size_t want) {
  ConnMerge merge(Workers(), trimAbove_, trimTo_);
  // The state's entries all count: it was folded with the same filter.
  base::Time earliest, latest;
  earliest.sec = INT64_MIN;
  latest.sec = INT64_MAX;
  const endpoints::Table tables[] = {state};
  merge.Fold(tables, ConnFilter{{}, earliest, latest});
  std::vector<DayVersion> read;
  bool complete = true;
  foldDays(merge, rest, open, filter, read, complete);
  return merge.TakeLargest(want);
}

std::vector<ConnAgg> History::Connections(base::Time from, base::Time to, std::string_view app,
                                          int limit) {
  settle();
  std::tie(from, to) = Clamp(from, to);
  std::vector<std::string> dates;
  for (const Day& d : LocalDays(from, to)) dates.push_back(d.date);
  // Days before this one are over: their files no longer change.
  const std::string open = openDate(clock_.Now());
  size_t closed = 0;
  while (closed < dates.size() && dates[closed] < open) ++closed;
  const std::span<const std::string> closedDays(dates.data(), closed);
  const std::span<const std::string> rest(dates.data() + closed, dates.size() - closed);

  HeavyPermit permit(*this);
  const ConnFilter filter{app, from, to};
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : 0;
  std::vector<ConnAgg> out;
  // The fold of many closed days, which never change, is kept on disk by
  // the versions of their files and read back by later queries over the
  // same days; only the days after them are folded on top.
  const bool foldable = closed > kSmallQueryDays;
  FoldKey key;
  bool answered = false;
  if (foldable) {
    std::vector<DayVersion> now;
    now.reserve(closed);
    for (const std::string& date : closedDays) {
      endpoints::Source src;
      now.push_back(DayVersion{date, endpoints::SourceOf(pathOf(date), src) ? std::optional(src) : std::nullopt});
    }
    DayEndpoints state;
    if (foldKeyOf(now, filter, key) && readDerived(key.path, key.src, state)) {
      out = finishFold(state.table, rest, open, filter, want);
      answered = true;
    }
  }
  if (!answered) {
    ConnMerge merge(Workers(), trimAbove_, trimTo_);
    std::vector<DayVersion> read;
    bool complete = true;
    foldDays(merge, closedDays, open, filter, read, complete);
    // The key of the versions actually read, so that the state kept is the
    // one folded.
    if (foldable && complete && foldKeyOf(read, filter, key) && keepFold(key)) writeFold(key, merge);
    foldDays(merge, rest, open, filter, read, complete);
    out = merge.TakeLargest(want);
  }
  if (dates.size() > kSmallQueryDays) base::GiveFreedMemoryBack();
  return out;
}

}  // namespace rr::history
