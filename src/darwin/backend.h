// The macOS backend: watches every socket with nettop (lsof at start-up and
// while nettop is down), resolves processes, tracks flows into the engine's
// Sink, asks about new connections, and enforces the engine's Policy through
// the pf anchor and dummynet pipes of the enforcer.
//
//   auto b = darwin::newBackend({.dataDir = dir, .log = log});
//   b->Start(ctx, &engine);       // two tasks: the nettop reader, the main loop
//   b->Apply(policy);             // render, plan pipes, reconcile
//   ...
//   b->Close();                   // stop the tasks, remove what was installed
//
// Without root the backend only monitors: it never runs pfctl or dnctl, and
// a Policy with Enforce fails with ErrNeedRoot. A second engine on the same
// data folder (the single-instance lock "darwin-pf.lock") never touches pf
// or dummynet: Start, Apply and every reconciliation return the lock error.
//
// The loop steps (nettopLoop, runNettop, mainLoop, seed, process,
// housekeeping, fallbackPoll, maybeReconcile) live in loops.cc; they are
// public so tests can drive one step at a time on a fake clock.
//
// Thread safety: every public member may be called from any thread. Locks,
// taken in this order when nested: enfMu_ (serialises every use of the
// enforcer, held while pfctl and dnctl run), then mu_ (the state, held only
// for short sections without a tool), then the resolver's own lock and
// logMu_ (leaves). The Sink is called without any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/sync.h"
#include "base/wait_clock.h"
#include "core/records.h"
#include "darwin/cleanup.h"
#include "darwin/enforce.h"
#include "darwin/exempt.h"
#include "darwin/ifaces.h"
#include "darwin/nettop.h"
#include "darwin/procs.h"
#include "darwin/runner.h"
#include "monitor/ask.h"
#include "monitor/tracker.h"

namespace rr::darwin {

// "darwin: backend closed"
extern const base::Error ErrClosed;

// What tests substitute; the defaults are the real ones.
struct Hooks {
  const base::WaitClock* clock = nullptr;            // null: the system clock
  std::optional<bool> root;                          // null: the effective user id is 0
  std::function<std::vector<std::string>()> listIfaces;  // null: physicalIfaces
  ProcResolver::ExecPathFunc execPath;               // null: sysExecPath
};

// One entry of the queue between the nettop reader and the main loop.
struct Observation {
  std::vector<monitor::SockRow> rows;
  std::vector<OwnerLine> owners;  // nettop's lines that decide the rows' owners
  bool counters = false;  // rows carry byte counters
  bool newRun = false;    // first sample of a nettop run
  bool initial = false;   // the start-up listing
};

// The queue between the reader and the main loop: the reader waits when it
// is full; every push wakes the main loop. Observations are exchanged, not
// moved: a push leaves the pusher holding the storage of an observation the
// main loop is done with, and a pop leaves the popped one's place holding
// the popper's previous observation, so in steady state the rows and their
// strings circulate between the parser and the main loop and nothing is
// allocated per sample.
//
// Thread safety: every member may be called from any thread; mu_ is a leaf
// (a context's callback takes it with no other lock held).
class ObservationQueue {
 public:
  explicit ObservationQueue(size_t capacity = 4);
  ObservationQueue(const ObservationQueue&) = delete;
  ObservationQueue& operator=(const ObservationQueue&) = delete;

  // Waits for room, then queues `o`'s contents and leaves in `o` (flags
  // reset) the storage of an earlier observation. False when ctx ended
  // first (`o` is then left as it was).
  bool Push(Observation& o, const base::ContextPtr& ctx) EXCLUDES(mu_);
  // Takes the oldest observation into `out`, whose previous contents keep
  // the freed place's storage; false when there is none. Never waits.
  bool TryPop(Observation& out) EXCLUDES(mu_);
  // Everything queued right now, oldest first.
  std::vector<Observation> PopAll() EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

  base::WakeSignal wake;

 private:
  // Queues `o`'s contents at the tail; `o` takes the place's old storage.
  void place(Observation& o) REQUIRES(mu_);

  mutable base::Mutex mu_;
  base::CondVar notFull_;
  std::vector<Observation> ring_ GUARDED_BY(mu_);  // capacity places
  size_t head_ GUARDED_BY(mu_) = 0;   // the oldest queued
  size_t count_ GUARDED_BY(mu_) = 0;  // queued
};

// The ten notes of Caps, in order.
const std::vector<std::string>& capsNotes();
// The two nettop command lines, the first tried first.
const std::vector<std::vector<std::string>>& nettopForms();
// A deep copy of a policy whose app sets hold the lower-cased keys of their
// set members only.
core::Policy clonePolicy(const core::Policy& p);

class Backend final : public core::Backend {
 public:
  // Fixed durations.
  static constexpr base::Duration kDebounce = std::chrono::seconds(1);
  static constexpr base::Duration kTick = std::chrono::milliseconds(250);
  static constexpr base::Duration kFallbackAfter = std::chrono::seconds(5);
  static constexpr base::Duration kFallbackEvery = std::chrono::seconds(5);
  static constexpr base::Duration kStallAfter = std::chrono::seconds(60);
  static constexpr base::Duration kOpTimeout = std::chrono::seconds(30);
  static constexpr base::Duration kCheckEvery = std::chrono::seconds(5);
  static constexpr base::Duration kSweepEvery = std::chrono::seconds(60);
  static constexpr base::Duration kSweepAge = std::chrono::minutes(10);
  static constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);
  static constexpr base::Duration kLongRun = std::chrono::seconds(60);
  static constexpr base::Duration kBurstGap = std::chrono::milliseconds(200);
  static constexpr base::Duration kLogEvery = std::chrono::seconds(60);
  static constexpr base::Duration kCloseWait = std::chrono::seconds(5);

  explicit Backend(Options opts, Hooks hooks = {});
  // Closes the backend, then waits for its tasks without a bound.
  ~Backend() override;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  base::Error Apply(const core::Policy& policy) override;
  core::Caps Caps() override;
  base::Error Close() override;
  base::Error Decide(uint64_t id, bool allow) override;
  base::Error Kill(const core::FlowKey& key) override;
  std::string Name() override;
  base::Error Start(const base::ContextPtr& ctx, core::Sink* sink) override;

  // Brings pf and dummynet in line with the policy and the current sockets.
  // Takes enfMu_, then mu_ briefly; runs tools only as root.
  base::Error reconcile(const base::ContextPtr& ctx);

  // Loop steps (loops.cc). Call without any lock held.
  void nettopLoop(const base::ContextPtr& ctx, ObservationQueue& queue);
  // One nettop run: the header lines it printed and how it ended.
  std::pair<int, base::Error> runNettop(const base::ContextPtr& ctx, size_t form, ObservationQueue& queue);
  void mainLoop(const base::ContextPtr& ctx, ObservationQueue& queue);
  void seed(const base::ContextPtr& ctx);
  // Settles the owners of a nettop sample's rows with the process table
  // (resolving the ids its lines name first); rows whose owner stays in
  // doubt are dropped and logged.
  void settle(const base::ContextPtr& ctx, Observation& o);
  void process(const base::ContextPtr& ctx, const std::vector<monitor::SockRow>& rows, bool counters, bool newRun,
               bool initial);
  void housekeeping(const base::ContextPtr& ctx);
  void fallbackPoll(const base::ContextPtr& ctx);
  void maybeReconcile(const base::ContextPtr& ctx);

  template <class... Args>
  void logf(std::string_view level, fmt::format_string<Args...> f, Args&&... args) {
    emit(level, fmt::format(f, std::forward<Args>(args)...));
  }
  // logf, at most once per kLogEvery per key.
  template <class... Args>
  void logLimited(const std::string& key, std::string_view level, fmt::format_string<Args...> f, Args&&... args) {
    if (allowLog(key)) emit(level, fmt::format(f, std::forward<Args>(args)...));
  }

  // For tests.
  void setSinkForTest(core::Sink* sink) { sink_.store(sink); }
  bool root() const { return root_; }
  const base::WaitClock& clock() const { return clock_; }
  const Enforcer& enforcerForTest() const { return enf_; }  // hold no lock; tests only, tasks idle
  bool portsDirtyForTest();
  std::vector<std::string> ifacesForTest();
  ProcResolver& resolver() { return procs_; }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  void init();
  // Takes the single-instance lock: the held lock (not held when it could
  // not be taken for a reason other than another engine), or the error
  // naming another engine.
  base::Result<FileLock> lock();
  void recoverInstalled();
  base::Error initError();
  void cancelTasks();
  bool urgentFor(const std::vector<monitor::Flow*>& created) REQUIRES(mu_);
  void emit(std::string_view level, std::string message);
  bool allowLog(const std::string& key);
  base::Error closeOnce();
  // Whether at least d passed since t (a never-set t counts as long ago).
  bool since(const std::optional<SteadyTime>& t, base::Duration d) const;

  const Options opts_;
  const std::shared_ptr<base::Runner> run_;
  const base::WaitClock& clock_;
  const bool userRoot_;  // the effective user id is 0
  const bool root_;      // may enforce: userRoot_ and not monitor-only
  const int self_;
  const std::vector<std::vector<std::string>> nettopArgs_;
  const std::function<std::vector<std::string>()> listIfaces_;

  std::atomic<core::Sink*> sink_{nullptr};
  std::atomic<int64_t> lastData_{0};  // clock_.Mono() of the last nettop line, in ns

  // Lock order: enfMu_ first. Held while pfctl and dnctl run.
  base::Mutex enfMu_ ACQUIRED_BEFORE(mu_);
  Enforcer enf_ GUARDED_BY(enfMu_);

  // Lock order: after enfMu_, before the resolver's lock and logMu_; never
  // held while a tool runs.
  base::Mutex mu_;
  core::Policy policy_ GUARDED_BY(mu_);
  monitor::Tracker tracker_ GUARDED_BY(mu_);
  monitor::AskState asks_ GUARDED_BY(mu_){macExemptions()};
  bool portsDirty_ GUARDED_BY(mu_) = false;
  std::optional<SteadyTime> lastRules_ GUARDED_BY(mu_);
  bool nettopUp_ GUARDED_BY(mu_) = false;
  SteadyTime nettopDown_ GUARDED_BY(mu_){};
  std::optional<SteadyTime> lastPoll_ GUARDED_BY(mu_);
  bool fellBack_ GUARDED_BY(mu_) = false;
  std::optional<SteadyTime> lastSweep_ GUARDED_BY(mu_);
  std::optional<SteadyTime> lastCheck_ GUARDED_BY(mu_);
  std::vector<std::string> ifaces_ GUARDED_BY(mu_);
  base::Error initErr_ GUARDED_BY(mu_);
  FileLock lock_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool applied_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  base::CancelFunc cancel_ GUARDED_BY(mu_);

  // Owned by the thread running process() (the main loop); swapped with
  // the tracker's sample buffer under mu_ so both keep their storage.
  std::vector<core::FlowSample> batch_;

  // The tasks still running; each notifies tasksDone_ when it ends, so
  // Close waits for them on the backend's clock.
  std::atomic<int> running_{0};
  base::WakeSignal tasksDone_;
  std::thread reader_;  // started by Start, joined by the destructor
  std::thread main_;
  std::shared_ptr<ObservationQueue> queue_;

  ProcResolver procs_;

  std::once_flag initOnce_;
  std::once_flag closeOnce_;
  base::Error closeErr_;

  // Lock order: a leaf.
  base::Mutex logMu_;
  std::unordered_map<std::string, SteadyTime> logLast_ GUARDED_BY(logMu_);
};

// The backend with the defaults of Options filled in.
std::unique_ptr<Backend> newBackend(Options opts, Hooks hooks = {});

}  // namespace rr::darwin
