// Usage history: per-app traffic per minute (last 24 hours, in memory), per
// hour and per day (one JSON file per local calendar day), and per day a
// table of the remote endpoints each app talked to. The store lives in
// store.cc, its queries (Series, Connections) in query.cc.
//
// This is the module's one public header. The day-file codec (codec.h),
// the derived endpoint tables (endpoints.h), the query tables and helpers
// (tables.h), the endpoint merge (merge.h) and the mapping allocator
// (big_alloc.h) are internal: only the module's sources and tests include
// them.
//
// Thread safety: every public method of History is safe to call from any
// thread. Add/AddConn/AddConns/OpenDay/Today are called by the engine's tick
// with the engine's state lock held; the store's own lock is always taken
// after it and the store never calls out nor touches a file while holding
// it (only its constructor reads the open day's file under it, before any
// other call). Those calls never touch a file at all: a day's rollover
// happens in memory, and Flush, called by the engine's disk task, writes and
// reads what it left. Queries hold the lock only for short copies and read
// closed-day files without it.
//
// Time: nothing here reads the system clock on its own. Instants come from
// the caller, and the operations that need "now" (OpenHistory, Clamp,
// Series, Connections) ask the Clock handed to OpenHistory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file_version.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "base/hash_tables.h"

namespace rr::history {

// Received and sent byte counts.
struct Bytes {
  uint64_t in = 0;
  uint64_t out = 0;

  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("in", &Bytes::in), j::Field("out", &Bytes::out));
  }
};

// Byte counts stop at 2^64 - 1 instead of wrapping round to small numbers.
inline uint64_t AddSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline void AddSat(Bytes& dst, uint64_t in, uint64_t out) {
  dst.in = AddSat(dst.in, in);
  dst.out = AddSat(dst.out, out);
}

// One remote endpoint of one app on one day.
struct ConnAgg {
  std::string app;     // app key
  std::string remote;  // remote address, without port and brackets
  std::string domain;  // last known domain name of the address
  std::string proto;   // "tcp" or "udp"
  uint64_t in = 0;
  uint64_t out = 0;
  base::Time first;  // first byte counted
  base::Time last;   // last byte counted

  static constexpr auto JsonFields() {
    using F = ConnAgg;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("app", &F::app), j::Field("remote", &F::remote),
                           j::Field("domain", &F::domain, j::kOmitEmpty),
                           j::Field("proto", &F::proto), j::Field("in", &F::in),
                           j::Field("out", &F::out), j::Field("first", &F::first),
                           j::Field("last", &F::last));
  }
};

// One local calendar day as stored in "<history>/<date>.json".
struct DayFile {
  static constexpr int kHours = 24;

  std::string date;                                  // YYYY-MM-DD, local
  std::vector<std::map<std::string, Bytes, std::less<>>> hours;  // kHours: app key -> bytes
  std::map<std::string, ConnAgg, std::less<>> conns;  // connection key -> endpoint
  std::map<std::string, std::string> names;          // app key -> display name

  static constexpr auto JsonFields() {
    using F = DayFile;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("date", &F::date), j::Field("hours", &F::hours),
                           j::Field("conns", &F::conns), j::Field("names", &F::names));
  }
};

// One sample of a usage series: the bucket's start in Unix milliseconds.
struct Point {
  int64_t t = 0;
  uint64_t in = 0;
  uint64_t out = 0;

  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("t", &Point::t), j::Field("in", &Point::in),
                           j::Field("out", &Point::out));
  }
};

// One app's total over a queried range.
struct AppTotal {
  std::string key;
  std::string name;
  uint64_t in = 0;
  uint64_t out = 0;

  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("key", &AppTotal::key), j::Field("name", &AppTotal::name),
                           j::Field("in", &AppTotal::in), j::Field("out", &AppTotal::out));
  }
};

// What History::Series returns.
struct SeriesResult {
  std::vector<Point> points;    // time order
  std::vector<AppTotal> apps;   // largest in+out first
  std::string step;             // "minute", "5min", "hour", "day" or "week"
};

// Hash and equality that let maps keyed by std::string be searched with a
// string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct TextEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};


// A flow's reference to its endpoint entry, kept by the caller between
// calls so that counting the endpoint again needs neither its texts nor a
// search. The store checks it on every use: a handle of an entry it no
// longer holds is never trusted (the entry is then found again from the
// texts, or reported missing). The caller must reset it (to {}) whenever
// the flow's app key, remote endpoint or protocol changes. A handle stays
// good across the opening of a new day: the new day's entry is made from
// the old one when the flow next counts.
struct EntryHandle {
  uint32_t index = 0;
  uint32_t gen = 0;  // 0: no entry yet

  bool empty() const { return gen == 0; }
};

// One flow's bytes of one tick, for History::AddConns. The texts must stay
// valid for the call. An entry whose handle is of the open day may leave
// key, remote and proto empty, and domain empty when the domain did not
// change.
struct ConnDelta {
  std::string_view key;     // app key
  std::string_view remote;  // remote endpoint, with port
  std::string_view domain;
  std::string_view proto;
  uint64_t in = 0;
  uint64_t out = 0;
  EntryHandle* handle = nullptr;  // optional; used and refreshed
};

class ConnMerge;
struct ConnFilter;
namespace endpoints {
struct Source;
class Table;
}

class History {
 public:
  static constexpr int kDefaultKeep = 400;
  static constexpr int kMaxKeep = 3660;
  static constexpr size_t kMaxDayConns = 50000;
  static constexpr int kMinuteWindow = 1440;
  // Endpoint queries running at once; further ones wait for a place, so
  // however many clients ask, memory stays bounded.
  static constexpr int kHeavyQueries = 2;
  // A query over more days than this gives the memory it used back to the
  // system when it ends.
  static constexpr size_t kSmallQueryDays = 7;
  // Folded endpoint states kept on disk (see Connections).
  static constexpr size_t kFoldFiles = 4;

  // Use OpenHistory. Files are written through `fs`, which must outlive
  // the history.
  History(std::string dir, int keep, const base::Clock& clock, base::FileSystem& fs = base::OSFileSystem());
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Counts one app's traffic at instant `t`. Rolls the open day over when
  // `t` falls on another local date than the open day: in memory only, the
  // closed day waits for the next Flush to be written, and the new day's
  // file (if any, as after a restart or a clock set back) is read and added
  // in by that Flush.
  void Add(base::Time t, std::string_view key, std::string_view name, uint64_t in,
           uint64_t out);

  // Counts one flow's traffic per remote endpoint in the open day. Does not
  // roll the day over nor mark it changed: the caller calls Add first with
  // the same instant.
  void AddConn(base::Time t, std::string_view key, std::string_view remote,
               std::string_view domain, std::string_view proto, uint64_t in, uint64_t out);

  // Rolls the open day over when `t` falls on another local date and
  // returns the open day's number (it changes with every day opened).
  uint64_t OpenDay(base::Time t);

  // AddConn for many flows under one lock. Rolls the open day over first
  // when `t` falls on another local date, so the endpoints land in the day
  // of `t` whatever the order of the calls. Entries with a handle use and
  // refresh it. An entry whose handle is not of the open day (handle.gen
  // differs from what OpenDay returned) must bring its texts: the store
  // follows a handle of the day before when it still can, and otherwise
  // finds the entry from the texts; one with neither is not counted.
  void AddConns(base::Time t, std::span<const ConnDelta> conns);

  // The app's bytes over the 24 hours of the open day.
  Bytes Today(std::string_view key) const;

  // Finishes the rollovers since the last call (writes the closed days,
  // adds the new day's file in, prunes days past the keep) and writes the
  // open day when it has unsaved changes. Files are read and written with
  // no lock held but writeMu_, so the tick and queries go on meanwhile;
  // one Flush runs at a time. A failed write is tried again by the next
  // Flush.
  void Flush();

  int Keep() const;
  // Clamps like OpenHistory; when the value changed, prunes at once.
  void SetKeep(int days);

  // Limits [from, to] to what the store can hold.
  std::pair<base::Time, base::Time> Clamp(base::Time from, base::Time to) const;

  // Usage series and per-app totals over [from, to], for one app key or all
  // (empty `app`).
  SeriesResult Series(base::Time from, base::Time to, std::string_view app);

  // The remote endpoints seen in [from, to], merged over the days, largest
  // first; at most `limit` entries when `limit` > 0. The merged state of
  // more than kSmallQueryDays closed days is kept beside their derived
  // tables (at most kFoldFiles of them), so a later query over the same
  // closed days folds only today on top of it; the answer is the same.
  std::vector<ConnAgg> Connections(base::Time from, base::Time to, std::string_view app,
                                   int limit);

  const std::string& dir() const { return dir_; }

  // Cached closed-day summaries (for tests and diagnostics).
  size_t CachedDays() const;

  // The endpoint merge's trim (ConnMerge): tests make it small. Call before
  // any query.
  void SetEndpointTrimForTesting(size_t above, size_t to);

  static int clampKeep(int days);

 private:
  // The totals of one closed day, with the file version they were read from.
  struct DaySum {
    base::FileVersion version;
    std::vector<std::pair<std::string_view, Bytes>> apps;  // keys point into keys_
  };
  struct DayHours {
    std::vector<std::unordered_map<std::string, Bytes>> hours;  // DayFile::kHours maps
    std::map<std::string, std::string> names;
  };
  // One day's endpoints as a query reads them (query.cc).
  struct DayEndpoints;
  // Derived tables already checked, and folded states being written
  // (query.cc).
  struct EndpointState;
  // Where the folded state of a query's closed days is kept.
  struct FoldKey;
  // A day of a query and the version of its file that was read.
  struct DayVersion;
  static std::shared_ptr<EndpointState> newEndpointState();
  void forgetChecked() REQUIRES(mu_);
  // A place among the kHeavyQueries endpoint queries allowed at once.
  class HeavyPermit {
   public:
    explicit HeavyPermit(History& h);
    ~HeavyPermit();
    HeavyPermit(const HeavyPermit&) = delete;
    HeavyPermit& operator=(const HeavyPermit&) = delete;

   private:
    History& h_;
  };

  std::string pathOf(std::string_view date) const;
  // Reads the day file of `date` (an empty day when missing or damaged).
  DayFile readDay(const std::string& date) const;
  // Makes `d` the open day: today_, connIndex_ and the names follow it.
  // `sameDay`: `d` is the open day with entries added (its entries stay
  // put), so the handles of the day stay good and new entries are
  // numbered after the old ones.
  void setOpenDay(DayFile d, bool sameDay = false) REQUIRES(mu_);
  void load(const std::string& date) REQUIRES(mu_);  // reads the file
  void rollover(base::Time t) REQUIRES(mu_);  // no file
  void addConn(base::Time t, const ConnDelta& d) REQUIRES(mu_);
  // The entry of a handle of the day before the open one (prev_), when
  // that day's entries are still at hand: counts it in the open day, or
  // carries the count until the open day's entry is made. False when the
  // handle cannot be followed.
  bool addCarried(base::Time t, const ConnDelta& d) REQUIRES(mu_);
  // Makes the open day's entry of the carried entry `i` of prev_ (or adds
  // the carried counts to the entry the day already has); its index.
  uint32_t settleCarry(uint32_t i) REQUIRES(mu_);
  // Settles up to `count` carried entries (all when 0), oldest first.
  void settleCarries(size_t count) REQUIRES(mu_);
  // A new entry of the open day from its key text and texts.
  uint32_t newEntry(std::string_view key, ConnAgg&& fresh) REQUIRES(mu_);
  // Removes the files of days before the keep (no lock held), then forgets
  // what was cached of them.
  void prune(base::Time now);

  // Queries (query.cc).
  DayHours hoursOf(const std::string& date);
  std::shared_ptr<const DaySum> daySums(const std::string& date);
  bool summed(const std::string& date) const;
  std::string nameOf(std::string_view key) const REQUIRES(mu_);
  // The endpoints of one day: the open day's from memory, a closed day's
  // (`closed`: before the open day and today) from its derived table, made
  // again from the day file when missing, stale or damaged.
  void endpointsOf(const std::string& date, bool closed, DayEndpoints& out);
  // Reads the derived table mapped in `out`, made from the version in
  // out.src, checking its bytes only when this version of the table's file
  // was not checked before.
  bool openDerived(const std::string& path, DayEndpoints& out);
  // Maps the derived table at `path` made from `src` into `out` and reads
  // it with openDerived; false (nothing mapped) when it is missing or not
  // current.
  bool readDerived(const std::string& path, const endpoints::Source& src, DayEndpoints& out);
  // Folds the days `dates` into `merge`, reading them in parallel batches;
  // the versions read are appended to `read` (false in `complete` when a
  // day file could not be read).
  void foldDays(ConnMerge& merge, std::span<const std::string> dates, const std::string& open,
                const ConnFilter& filter, std::vector<DayVersion>& read, bool& complete);
  // The key of the folded state of closed days read at `versions`: every
  // day's version and, for a day the range cuts into, which of its entries
  // count; false when a day was not checked yet.
  bool foldKeyOf(const std::vector<DayVersion>& versions, const ConnFilter& filter, FoldKey& key);
  // Whether a state just folded is worth keeping: always when the range
  // takes its days whole; when it cuts into one (the key then moves with
  // the clock), only once the same key was missed twice in a row, so that
  // a range asked for again before it moves is kept, and one that moves on
  // between queries writes nothing.
  bool keepFold(const FoldKey& key);
  void writeFold(const FoldKey& key, const ConnMerge& merge);
  // The answer from the folded state of the closed days (`state`) and the
  // days after them (`rest`): the days folded on top of the state
  // (StateFold) when that gives the merge's answer, else the merge itself
  // from the state on.
  std::vector<ConnAgg> finishFold(const endpoints::Table& state, std::span<const std::string> rest,
                                  const std::string& open, const ConnFilter& filter, size_t want);
  // The days `rest` folded on top of `state`; none when a trim the merge
  // would make changes the answer.
  std::optional<std::vector<ConnAgg>> foldOnState(const endpoints::Table& state,
                                                  std::span<const std::string> rest, const std::string& open,
                                                  const ConnFilter& filter, size_t want);
  // The merge of `state` and then the days `rest`.
  std::vector<ConnAgg> mergeFromState(const endpoints::Table& state, std::span<const std::string> rest,
                                      const std::string& open, const ConnFilter& filter, size_t want);
  // The first day that is not over: today, or the open day when the store
  // has not rolled over to today yet.
  std::string openDate(base::Time now) EXCLUDES(mu_);
  // Series in steps (query.cc): the sums being made, those of the minutes
  // (steps of a minute or five), those of the hours and days, and the
  // totals per app, largest first.
  struct SeriesSums;
  void sumMinutes(base::Time from, base::Time to, int64_t width, SeriesSums& sums) EXCLUDES(mu_);
  void sumHoursAndDays(base::Time from, base::Time to, base::Time now, const std::string& step, SeriesSums& sums);
  std::vector<AppTotal> appTotals(const SeriesSums& sums) EXCLUDES(mu_);
  // Names of apps not yet known, or known without a name, are taken.
  void mergeNames(const std::map<std::string, std::string>& names);
  void addNames(const std::map<std::string, std::string>& names) REQUIRES(mu_);

  std::string dir_;
  const base::Clock& clock_;
  base::FileSystem& fs_;

  // Lock order: before mu_; never taken while holding mu_ nor the engine's
  // locks. Held by Flush while it reads and writes day files, so that they
  // are written one at a time and in order.
  base::Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  // Lock order: after the engine's state lock and writeMu_; a leaf (nothing
  // is called out and no file touched while holding it).
  mutable base::Mutex mu_;
  // Days closed by a rollover and not written yet, oldest first; `load`:
  // the day's own file still has to be added in before it is written.
  struct ClosedDay {
    std::shared_ptr<DayFile> day;  // shared with prev_ while its entries are carried
    bool load = false;
  };
  std::vector<ClosedDay> closed_ GUARDED_BY(mu_);
  bool loadOpen_ GUARDED_BY(mu_) = false;  // the open day's file is still to be added in
  bool pruneDue_ GUARDED_BY(mu_) = false;  // a rollover happened since the last prune
  base::Time pruneAt_ GUARDED_BY(mu_);  // the instant of that rollover
  // Flushes when a rollover left work (closed_, loadOpen_), so that a query
  // reads the closed days' files as they end.
  void settle();
  int keep_ GUARDED_BY(mu_);
  std::map<int64_t, std::unordered_map<std::string, Bytes, TextHash, TextEq>> minutes_ GUARDED_BY(mu_);
  uint64_t minuteGen_ GUARDED_BY(mu_) = 0;  // grows with every minute added to minutes_ (and old ones dropped)
  DayFile day_ GUARDED_BY(mu_);
  // The open day's bytes per app over its hours; kept with day_.hours.
  std::unordered_map<std::string, Bytes, TextHash, TextEq> today_ GUARDED_BY(mu_);
  // Where Add counts an app, so that a tick finds each app with one search
  // and allocates nothing while the day, the hour and the minute stay: the
  // entries of the app in minutes_, day_.hours, today_ and the names (map
  // nodes, which stay put while their map holds them). Taken again when
  // placeGen_ (the open day's maps were replaced) or the minute or hour
  // moved.
  struct AppPlace {
    uint64_t gen = 0;  // placeGen_ when the pointers were taken; 0: none yet
    int hour = -1;
    int64_t minute = 0;
    uint64_t minuteGen = 0;
    Bytes* minuteBytes = nullptr;
    Bytes* hourBytes = nullptr;
    Bytes* today = nullptr;
    std::string* name = nullptr;     // in names_
    std::string* dayName = nullptr;  // in day_.names
  };
  absl::flat_hash_map<std::string, AppPlace, TextHash, TextEq> places_ GUARDED_BY(mu_);  // the open day's apps
  uint64_t placeGen_ GUARDED_BY(mu_) = 1;
  // The local date and hour of the last instant counted: the tick passes
  // one instant to OpenDay, every Add and AddConns.
  int64_t localSec_ GUARDED_BY(mu_) = INT64_MIN;
  std::string localDate_ GUARDED_BY(mu_);
  int localHour_ GUARDED_BY(mu_) = 0;
  void localOf(base::Time t) REQUIRES(mu_);
  uint32_t dayGen_ GUARDED_BY(mu_) = 0;  // unique per loaded day, never 0
  // The open day's entries, numbered: a handle {index, dayGen_} names
  // slots_[index], whose key text is slotKeys_[index] (a view into
  // day_.conns' keys, whose nodes stay put while the day is open). The
  // entries apart from their keys: the tick reads only them, 8 bytes per
  // flow.
  static constexpr uint32_t kRefused = UINT32_MAX;  // a handle's index: the day's table was full
  std::vector<ConnAgg*> slots_ GUARDED_BY(mu_);
  std::vector<std::string_view> slotKeys_ GUARDED_BY(mu_);
  absl::flat_hash_map<std::string_view, uint32_t, TextHash, TextEq> connIndex_ GUARDED_BY(mu_);  // key -> index
  // The day closed by the last rollover, as its entries' handles need it.
  // At midnight every flow still holds a handle of that day: following it
  // costs no texts and no search, and its count is carried (no allocation)
  // until the open day's entry is made, a share of them after every
  // AddConns (kSettlePerCall) and all of them before anything reads the
  // open day's entries (a query, the day's write, the next rollover).
  // Answers are the same as if each entry had been made at once: the
  // carried counts come first, and a carried entry counts toward the
  // day's table limit from its first count.
  struct Carry {
    uint64_t in = 0;
    uint64_t out = 0;
    base::Time first;
    base::Time last;
    std::string domain;
    bool pending = false;
  };
  struct Prev {
    uint32_t gen = 0;
    // The closed day, kept until its carried entries are settled (Flush
    // writes it meanwhile: the texts read here are never changed).
    std::shared_ptr<DayFile> day;
    std::vector<ConnAgg*> slots;                           // as slots_ was
    std::vector<std::string_view> keys;                    // as slotKeys_ was
    absl::flat_hash_map<std::string_view, uint32_t, TextHash, TextEq> index;  // as connIndex_ was
    std::vector<uint32_t> remap;                           // index -> open day's index, or kNone
    std::vector<Carry> carry;                              // by index, sized on first use
    std::vector<uint32_t> order;                           // carried indexes, first carried first
    size_t next = 0;                                       // position in order to settle from
    size_t pending = 0;                                    // carries not settled
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kSettlePerCall = 4096;
  std::unique_ptr<Prev> prev_ GUARDED_BY(mu_);
  // Days' states no longer needed, freed by Flush off the tick.
  std::vector<std::unique_ptr<Prev>> retired_ GUARDED_BY(mu_);
  bool carryStalled_ GUARDED_BY(mu_) = false;  // no AddConns since the last Flush
  std::map<std::string, std::string, std::less<>> names_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<const DaySum>, std::less<>> sums_ GUARDED_BY(mu_);
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);  // shared key texts, never shrinks
  // Its contents guarded by mu_ (clang 14 checks that only for plain
  // pointers); the pointer never changes.
  std::shared_ptr<EndpointState> endpoints_;
  size_t trimAbove_;  // set before queries
  size_t trimTo_;

  // Lock order: a leaf, held only to take or give back a permit; a query
  // holds its permit (not the lock) while it runs and takes mu_ meanwhile.
  base::Mutex heavyMu_;
  base::CondVar heavyCv_;
  int heavyRunning_ GUARDED_BY(heavyMu_) = 0;
};

// Opens the store in `dir` (created with mode 0700), keeping `keep` days
// (0 or less: 400; above 3660: 3660), and loads today's file as the open day.
// Never fails: an unreadable folder or file gives an empty store.
std::unique_ptr<History> OpenHistory(const std::string& dir, int keep, const base::Clock& clock,
                                     base::FileSystem& fs = base::OSFileSystem());

}  // namespace rr::history
