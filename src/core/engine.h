// The limiter engine: the one object that owns the live state (settings,
// flows, per-app aggregates, pending questions, the last Policy, totals and
// smoothed rates), folds the backend's samples into it, runs the one-second
// tick, computes and applies the Policy, and serves the client methods.
//
//   auto eng = Engine::New(backend, dir, emit, logf);   // loads the settings
//   eng->Register(server);                              // client methods
//   eng->Start(ctx);                                    // backend + loops
//   ...
//   cancel(); eng->Wait(); eng->Flush();
//
// Time: every time-dependent step reads the one Clock given in the options
// (the system clock by default), so tests drive the tick, rule expiry,
// schedules and quota periods by calling Tick / Maintain with a FakeClock.
//
// Thread safety: every public method may be called from any thread. Lock
// order: applyMu_ first, then mu_; the history store's, quota tracker's,
// domain map's and connection log's own locks are taken after mu_ and never
// the other way round. Events are broadcast and the backend's Apply, Decide
// and Kill are called without mu_ held. The backend's Name and Caps are
// called with mu_ held. logf may be called with mu_ held, so it must never
// call into the engine. The tick touches no file and calls no backend
// method but Name and Caps. No file is written with mu_ or applyMu_ held: the
// settings' changes queue for their save (commitSettings) under saveMu_, a
// leaf lock held only around the queue itself. applierMu_ (the applier
// task's requests) is a leaf as well, never held while applying.
//
// Applications of the policy: while the loops run, one applier task carries
// them all out, always with the latest settings; requests made while an
// application runs merge into the next one. A client's change is answered
// once an application that started after its commit has finished (or the
// request's context or the engine's loops have ended). Without the loops an
// application runs on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/wait_clock.h"
#include "core/app_index.h"
#include "core/connlog.h"
#include "core/dns_map.h"
#include "base/hash_tables.h"
#include "history/history.h"
#include "core/netaddr.h"
#include "core/quota.h"
#include "core/records.h"
#include "core/settings.h"

namespace rr::rpc {
class Server;
}

namespace rr::core {

// The history's records and store, as the engine and its clients name them.
using history::Bytes;
using history::ConnAgg;
using history::ConnDelta;
using history::EntryHandle;
using history::History;
using history::OpenHistory;
using history::SeriesResult;

// The engine's record of one connection. What the tick reads every second
// (bytes of the second, rates, app number, history slot) lives in the
// flow's FlowTick entry instead, so the tick walks one dense array; the
// rates here are brought up to date when the record is copied for a view.
struct Flow {
  FlowKey key;
  std::string id;         // "f<seq>"
  std::string app;        // app key; "system" when no process was resolved
  int pid = 0;
  std::string_view proto;      // "tcp" / "udp" (static text)
  std::string local;
  std::string remote;
  std::string domain;
  std::string_view zone;       // "loopback" / "lan" / "internet" (static text)
  std::string_view direction;  // "in" / "out" (static text)
  std::string state;
  uint64_t in = 0;
  uint64_t out = 0;
  double rateIn = 0;
  double rateOut = 0;
  base::Time first;
  base::Time last;
  bool closed = false;

  // Not serialised.
  std::shared_ptr<const Proc> proc;  // owning process, one copy for all its flows
  std::string display;  // display name of proc, kept with it
  uint64_t lastIn = 0;
  uint64_t lastOut = 0;
  base::Time closedAt;
  uint32_t tick = 0;  // index of the flow's FlowTick entry
  // The name map's generation when an empty domain was last looked up: the
  // map's answer for an address changes only with its generation.
  uint64_t dnsGen = UINT64_MAX;
};
void ToJson(base::json::Writer& w, const Flow& f);

// Per-app aggregate, rebuilt every tick.
struct App {
  std::string key;
  std::string name;
  std::string path;
  std::vector<int> pids;
  int flows = 0;
  double rateIn = 0;
  double rateOut = 0;
  uint64_t in = 0;
  uint64_t out = 0;
  uint64_t todayIn = 0;
  uint64_t todayOut = 0;
  bool limited = false;
  bool blocked = false;
  uint64_t limitIn = 0;
  uint64_t limitOut = 0;
  int priority = 0;
  std::string bundle;
  std::string service;
  bool ignored = false;

  static constexpr auto JsonFields() {
    using F = App;
    namespace j = rr::base::json;
    return std::make_tuple(
        j::Field("key", &F::key), j::Field("name", &F::name), j::Field("path", &F::path),
        j::Field("pids", &F::pids), j::Field("flows", &F::flows), j::Field("rateIn", &F::rateIn),
        j::Field("rateOut", &F::rateOut), j::Field("in", &F::in), j::Field("out", &F::out),
        j::Field("todayIn", &F::todayIn), j::Field("todayOut", &F::todayOut),
        j::Field("limited", &F::limited), j::Field("blocked", &F::blocked),
        j::Field("limitIn", &F::limitIn, j::kOmitEmpty), j::Field("limitOut", &F::limitOut, j::kOmitEmpty),
        j::Field("priority", &F::priority, j::kOmitEmpty), j::Field("bundle", &F::bundle, j::kOmitEmpty),
        j::Field("service", &F::service, j::kOmitEmpty), j::Field("ignored", &F::ignored, j::kOmitEmpty));
  }
};

// Enforcement status of one rule.
struct RuleStatus {
  std::string id;
  std::string state;  // "active", "partial", "waiting", "invalid", "inactive"
  std::vector<std::string> waiting;
  std::string message;

  friend bool operator==(const RuleStatus&, const RuleStatus&) = default;

  static constexpr auto JsonFields() {
    using F = RuleStatus;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("id", &F::id), j::Field("state", &F::state),
                           j::Field("waiting", &F::waiting, j::kOmitEmpty),
                           j::Field("message", &F::message, j::kOmitEmpty));
  }
};

// Broadcasts one event to every client: (event name, encoded JSON data).
using EmitFunc = std::function<void(std::string_view event, std::string data)>;
// Resolves a host name to its addresses (both families) with the system
// resolver; should give up when the context ends.
using LookupFunc = std::function<base::Result<std::vector<Addr>>(const base::ContextPtr&, const std::string&)>;

struct EngineOptions {
  // Source of every instant the engine uses; the system clock when null.
  const base::Clock* clock = nullptr;
  // What the loops wait on: the one-second beat and the resolver's period
  // (base::SystemWaitClock when null). Tests give a FakeWaitClock and
  // advance it.
  const base::WaitClock* pace = nullptr;
  // What the settings, history and quota files are saved through;
  // base::OSFileSystem() when null. It must outlive the engine.
  base::FileSystem* fs = nullptr;
  // Name resolution for rule domains; the system resolver when empty.
  LookupFunc lookupIP;
  // Time limit of one name lookup.
  base::Duration lookupTimeout = std::chrono::seconds(5);
  // Whether Start runs the one-second loop and the resolver task (tests
  // drive Tick/Maintain by hand and turn them off).
  bool runLoops = true;
  // Events the connection log keeps (its ring is allocated whole at
  // creation; short-lived engines in tests and fuzzing keep fewer).
  size_t connLogSize = ConnLog::kCapacity;
};

// The import request.
struct ImportRequest {
  std::vector<Rule> rules;
  std::vector<Profile> profiles;
  bool replace = false;

  static constexpr auto JsonFields() {
    using F = ImportRequest;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("rules", &F::rules), j::Field("profiles", &F::profiles),
                           j::Field("replace", &F::replace));
  }
};

struct ImportResult {
  int rules = 0;
  std::vector<std::string> skipped;
};

class Engine : public Sink {
 public:
  static constexpr size_t kMaxRules = 10000;
  static constexpr size_t kMaxProcsPerApp = 32;
  static constexpr int kMaintainEvery = 15;
  static constexpr int kFlushEvery = 60;

  // Creates the data folder and the engine, loads the settings, opens the
  // history store and the quota tracker.
  static base::Result<std::unique_ptr<Engine>> New(Backend* be, std::string dir, EmitFunc emit,
                                                   base::LogFunc logf, EngineOptions opts = {});
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers the client methods on the server. Call once, before Start.
  // `owner` must keep this engine alive: the server holds it as long as the
  // methods stay registered (and while a call runs), so the engine lives
  // until server.Unhandle(owner.get()) or the server's end and no longer.
  // Without an owner the caller keeps the engine alive while the server may
  // call it.
  void Register(rpc::Server& server, std::shared_ptr<const void> owner = nullptr);

  // Starts the backend, applies the policy once and starts the loops.
  base::Error Start(const base::ContextPtr& ctx);
  // Waits until the loops started by Start have ended (after its context).
  void Wait();
  // Writes the history's and quota usage's unsaved data, finishing the
  // history's day rollovers. While the loops run the engine's disk task
  // calls it every kFlushEvery beats and after a rollover; it holds no
  // engine lock.
  void Flush();

  // Sink.
  void Ask(const AskRequest& req) override;
  void DNS(const std::string& domain, const std::vector<Addr>& addrs) override;
  void Log(std::string_view level, std::string_view text) override;
  void Samples(const std::vector<FlowSample>& batch) override;

  // The one-second fold for the instant `now`. Writes no file.
  void Tick(base::Time now);
  // The 15-second step: expired rules go, the policy is applied. While the
  // loops run, both are handed to the engine's tasks and not waited for.
  void Maintain(base::Time now);

  // Views, encoded as JSON objects.
  std::string Snapshot(bool withFlows);
  std::string Status();

  // Settings.
  Config GetConfig();
  // "config.set": `params` is the request's JSON object of settings members.
  // The changes below are answered once the policy they give is applied
  // (see above); `ctx` (may be null) bounds that wait, not the change.
  base::Result<Config> SetSettings(std::string_view params, const base::ContextPtr& ctx = nullptr);
  base::Result<Config> SetProfiles(std::vector<Profile> profiles, std::string active, bool autoProfile,
                                   const base::ContextPtr& ctx = nullptr);

  // Rules.
  base::Result<Rule> AddRule(Rule r, const base::ContextPtr& ctx = nullptr);
  base::Result<Rule> UpdateRule(Rule r, const base::ContextPtr& ctx = nullptr);
  base::Error RemoveRules(const std::vector<std::string>& ids, const base::ContextPtr& ctx = nullptr);
  void PruneExpiredRules(base::Time now);
  base::Result<ImportResult> Import(ImportRequest req, const base::ContextPtr& ctx = nullptr);
  std::string Export();
  std::vector<RuleStatus> RuleStatuses();

  // Profiles and network.
  void SetNetwork(std::string ssid, std::string gateway, std::string iface, std::string kind, bool vpn);
  std::string ActiveProfile();

  // Questions.
  std::vector<AskRequest> Pending();
  base::Error Decide(uint64_t id, bool allow, const std::string& remember, int minutes);
  base::Error Kill(const std::string& flowId);

  // Applies the policy on the caller's thread; returns whether the active
  // profile changed. The loops and the client changes go through the
  // applier task instead while the loops run (requestApply, applyForChange).
  bool ApplyPolicy(bool force);
  // One pass of the domain resolver.
  void ResolveDomains(const base::ContextPtr& ctx);

  // Quotas.
  std::map<std::string, QuotaState> QuotaStatus();
  base::Error QuotaReset(const std::string& ruleId, const base::ContextPtr& ctx = nullptr);

  // Read-only helpers for tests and benches.
  History& history() { return *hist_; }
  ConnLog& connLog() { return *clog_; }
  DnsMap& dns() { return dns_; }
  Policy CurrentPolicy();
  std::string ConfigError();
  // Settings changes queued for their save, the one being written included.
  size_t SettingsChangesQueued();
  // Requests for an application that the applier task has not taken up yet.
  uint64_t ApplyRequestsWaiting();
  const std::string& dir() const { return dir_; }
  base::Time Now() const { return clock_->Now(); }

 private:
  Engine(Backend* be, std::string dir, EmitFunc emit, base::LogFunc logf, EngineOptions opts);

  struct ProfileCache {
    base::Time at;
    uint64_t gen = 0;
    std::string id;
    bool ok = false;
  };

  // Events and log.
  void emitRaw(std::string_view name, std::string data);
  template <class T>
  void emit(std::string_view name, const T& data);
  void logf(std::string_view level, std::string_view text) const;

  // Settings (engine_settings.cc).
  // One change of the settings: edits `next`, a copy of the settings with
  // every change queued before it, and is called with mu_ held. A step that
  // fails must leave `next` as it was; its error is the change's answer.
  using SettingsStep = std::function<base::Error(Config& next)>;
  // Whether a change stays in memory when its save fails.
  enum class OnSaveFailure {
    kPutBack,  // a client's change: answered with the error, cfg_ unchanged
    kKeep,     // the engine's own (expired rules): kept, written by the next save
  };
  // Queues a change behind those in flight and returns once it is decided
  // and, when it changed something, its bytes are stored (or failed). The
  // changes are written one at a time and in order: the change at the head of
  // the queue decides itself and the changes queued behind it on a copy of
  // cfg_ (under mu_), writes that copy with no engine lock held, then puts it
  // in place under mu_ (moving gen_ on). Readers and the tick thus never wait
  // for the disk, and what they see is what is stored. Failures are logged
  // ("save settings: ..."); the error is returned as it is when it carries a
  // code (settings too large to read back), else as "INTERNAL" "could not
  // save the settings: ...". Call without mu_ held.
  base::Error commitSettings(SettingsStep step, OnSaveFailure onFailure = OnSaveFailure::kPutBack);
  // A rule id "r<unix seconds>-<seq>" that no rule in `taken` (or in
  // `rules` when null) carries; moves seq_ on.
  std::string newRuleId(base::Time now, const std::vector<Rule>& rules,
                              const std::unordered_set<std::string>* taken = nullptr) REQUIRES(mu_);

  // Samples and tick (engine.cc).
  void attachProc(Flow& f, const Proc& p) REQUIRES(mu_);
  // The positions in cfg_.rules of the rules whose app selector covers one
  // of the app's processes in procSet_ (or, when it has none there, its
  // procs_ entry), ascending; kept until the settings or the app's processes
  // change.
  const std::vector<uint32_t>& rulesOfApp(uint32_t app) REQUIRES(mu_);
  void mainLoop(base::ContextPtr ctx);

  // Rules (engine_rules.cc).
  // AddRule that also adds `knownApp` (when not empty) to the known apps,
  // in the same save.
  base::Result<Rule> addRule(Rule r, const std::string& knownApp, const base::ContextPtr& ctx);
  base::Error validateRule(Rule& r) const;
  // Whether the profiles of `c` hold what `r` refers to.
  static base::Error checkRefs(const Config& c, const Rule& r);
  void rulesChanged(const base::ContextPtr& ctx);
  // Logs that a quota rule that throttles without a speed got the default
  // one, when `noted`.
  void noteDefaultThrottle(const Rule& stored, bool noted) const;
  base::Error mergeProfiles(const std::vector<Profile>& imported, const base::ContextPtr& ctx);
  base::Result<ImportResult> importRules(std::vector<Rule> rules, bool replace, const base::ContextPtr& ctx);

  // Policy (engine_policy.cc).
  bool ruleActive(base::Time now, const Rule& r) REQUIRES(mu_);
  // ruleActive of the rules in cfg_.rules at one instant, each asked once.
  struct ActiveRules {
    base::Time now;
    std::vector<int8_t> known;  // by rule position: -1 not asked yet, 0 inactive, 1 active
  };
  ActiveRules activeRules(base::Time now) const REQUIRES(mu_);
  bool isActive(ActiveRules& a, uint32_t pos) REQUIRES(mu_);
  // The policy and the status of each rule in force, in rule order.
  std::pair<Policy, std::vector<RuleStatus>> computePolicy(base::Time now) REQUIRES(mu_);
  std::unordered_set<std::string> ignoredApps(ActiveRules& active) REQUIRES(mu_);
  std::vector<QuotaRule> quotaRules(base::Time now);
  std::vector<QuotaRule> quotaRulesOf(ActiveRules& active) REQUIRES(mu_);
  void markRules(uint32_t app, ActiveRules& active) REQUIRES(mu_);
  std::vector<std::string> statusNotes(const std::vector<RuleStatus>& next) REQUIRES(mu_);

  // Profiles (engine_profiles.cc).
  std::string activeProfile(base::Time now) REQUIRES(mu_);
  std::string computeProfile(base::Time now) REQUIRES(mu_);
  bool profileMatches(base::Time now, const Profile& p) const REQUIRES(mu_);

  // Questions (engine_ask.cc).
  std::pair<std::vector<uint64_t>, std::vector<uint64_t>> prunePending(base::Time now, const Policy& p) REQUIRES(mu_);

  // Resolver (engine_resolve.cc).
  void resolveLoop(base::ContextPtr ctx);

  // What a computation from the rules was based on (engine_policy.cc), so
  // that the tick and the 15-second step compute again only when something
  // it depends on may have changed: the settings, rules, profiles or network
  // (gen_), the apps' processes, the used-up quotas, the resolved addresses,
  // the pending questions, or the clock passing a schedule edge, the end of
  // a rule or a midnight. The idle engine's cost thus follows what changed,
  // not the number of rules.
  struct Basis {
    bool valid = false;
    base::Time at;
    uint64_t gen = 0;
    size_t rules = 0;
    uint64_t quota = 0;
    uint64_t dns = 0;
    uint64_t apps = 0;
    uint64_t asks = 0;
  };
  Basis basis(base::Time at) const REQUIRES(mu_);
  // Whether a computation based on `b` may give another result at `now`;
  // `apps` says whether the apps' processes count.
  bool changedSince(const Basis& b, base::Time now, bool apps) REQUIRES(mu_);
  // The instants at which the rules in force can change by the clock alone,
  // for the settings generation `gen` holding `rules` rules: the minutes of
  // the day at which a schedule window of a rule or profile opens or closes
  // (besides midnight) and the ends of rules, both ascending.
  struct Edges {
    uint64_t gen = UINT64_MAX;
    size_t rules = SIZE_MAX;
    std::vector<int> minutes;
    std::vector<base::Time> untils;
    bool ignore = false;  // an "ignore" rule exists
  };
  void refreshEdges() REQUIRES(mu_);
  // Whether the clock passed an edge in (from, to]: a rule or profile may be
  // in force at one of the instants and not at the other.
  bool edgePassed(base::Time from, base::Time to) REQUIRES(mu_);

  Backend* const be_;
  const std::string dir_;
  const EmitFunc emit_;
  const base::LogFunc logf_;
  const base::Clock* const clock_;
  const base::WaitClock* const pace_;
  base::FileSystem& fs_;
  const EngineOptions opts_;

  // The queue of settings changes (commitSettings). Lock order: a leaf,
  // never held while taking another lock or writing; taken without mu_.
  struct SettingsWriter;
  base::Mutex saveMu_;
  std::deque<SettingsWriter*> saveQueue_ GUARDED_BY(saveMu_);  // the head writes

  // Lock order: applyMu_ before mu_; never taken while holding mu_.
  base::Mutex applyMu_ ACQUIRED_BEFORE(mu_);
  // Lock order: after applyMu_; before the locks of hist_, quota_, dns_ and
  // clog_.
  mutable base::Mutex mu_;

  // Written only by the head of saveQueue_, with mu_ held; so the head may
  // read it without mu_.
  Config cfg_ GUARDED_BY(mu_);
  // The part of a flow that every tick reads and writes, one entry per
  // flow in flowTicks_ (whose order is not the flows' order).
  struct FlowTick {
    uint64_t secIn = 0;  // bytes since the last tick
    uint64_t secOut = 0;
    double rateIn = 0;  // smoothed rates; Flow::rateIn/rateOut are copies
    double rateOut = 0;
    EntryHandle slot;       // the flow's endpoint entry in the history
    Flow* flow = nullptr;   // its record, a node of flows_
    uint32_t app = 0;       // index in apps_
    int pid = 0;
    bool loop = false;      // zone "loopback"
    bool closed = false;
    bool domainChanged = false;  // the history has not seen the flow's domain yet
  };
  // One app key seen since start, numbered on first sight. Numbers are never
  // reused: apps stay listed until the engine ends.
  struct AppEntry {
    App app;                  // the aggregate; app.key is set on creation
    std::string display;      // display name of the last process attached under the key
    bool listed = false;      // had a flow at a tick: shown in the views
    bool procChanged = true;  // procs_ changed for the key since app copied it
    bool rulesStale = true;   // rules needs computing again (rulesOfApp)
    std::vector<uint32_t> rules;
    // Scratch of one tick.
    bool hadFlow = false;
    bool counted = false;
    uint64_t secIn = 0;
    uint64_t secOut = 0;
  };

  // The settings as the head of saveQueue_ reads them. Only that head
  // writes cfg_ (holding mu_ as well), so it may read it without mu_; the
  // analysis cannot know which writer is the head.
  const Config& headCfg() const NO_THREAD_SAFETY_ANALYSIS { return cfg_; }
  // The last policy as an application hands it to the backend: policy_ is
  // written with both applyMu_ and mu_ held, so either one is enough to
  // read it, which the analysis cannot express.
  const Policy& appliedPolicy() const REQUIRES(applyMu_) NO_THREAD_SAFETY_ANALYSIS { return policy_; }

  uint32_t appId(const std::string& key) REQUIRES(mu_);
  // The shared copy of a process (by pid, path and name) for flows to hold.
  std::shared_ptr<const Proc> internProc(const Proc& p) REQUIRES(mu_);

  // Nodes stay put (FlowTick points at them); the index over them is flat.
  absl::node_hash_map<FlowKey, Flow, std::hash<FlowKey>> flows_ GUARDED_BY(mu_);
  std::vector<FlowTick> flowTicks_ GUARDED_BY(mu_);
  std::vector<AppEntry> apps_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint32_t> appIds_ GUARDED_BY(mu_);  // app key -> index in apps_
  size_t appsListed_ GUARDED_BY(mu_) = 0;
  // Processes held by flows, by "<pid>\0<path>\0<name>". Entries whose flows
  // are all gone are swept when the table has doubled since the last sweep.
  std::unordered_map<std::string, std::weak_ptr<const Proc>> procIntern_ GUARDED_BY(mu_);
  size_t procInternSwept_ GUARDED_BY(mu_) = 0;
  // The app selectors of cfg_.rules by rule position, for rulesOfApp;
  // built for the settings generation ruleIndexGen_ (every change of the
  // rules saves, and every save moves gen_ on) holding ruleIndexCount_ rules.
  AppMatchIndex ruleIndex_ GUARDED_BY(mu_);
  uint64_t ruleIndexGen_ GUARDED_BY(mu_) = UINT64_MAX;
  size_t ruleIndexCount_ GUARDED_BY(mu_) = 0;
  // Scratch of Tick, kept to reuse its room; empty between ticks.
  std::vector<ConnDelta> tickConns_ GUARDED_BY(mu_);
  std::vector<uint32_t> tickExpired_ GUARDED_BY(mu_);
  ActiveRules tickActive_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Proc> procs_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::vector<Proc>> procSet_ GUARDED_BY(mu_);
  std::map<uint64_t, AskRequest> pending_ GUARDED_BY(mu_);
  std::map<uint64_t, uint64_t> askAlias_ GUARDED_BY(mu_);
  std::map<uint64_t, std::vector<uint64_t>> askOlder_ GUARDED_BY(mu_);
  DnsMap dns_;                       // own lock
  std::unique_ptr<History> hist_;    // own lock
  std::unique_ptr<ConnLog> clog_;    // own lock
  std::unique_ptr<QuotaTracker> quota_;  // own lock
  Policy policy_ GUARDED_BY(mu_);  // written with both applyMu_ and mu_ held; read under either
  bool stale_ GUARDED_BY(mu_) = false;
  std::string applyErr_ GUARDED_BY(mu_);
  NetworkInfo network_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  uint64_t totalIn_ GUARDED_BY(mu_) = 0;
  uint64_t totalOut_ GUARDED_BY(mu_) = 0;
  double rateIn_ GUARDED_BY(mu_) = 0;
  double rateOut_ GUARDED_BY(mu_) = 0;
  base::Time started_ GUARDED_BY(mu_);
  bool baselined_ GUARDED_BY(mu_) = false;
  std::string lastProfile_ GUARDED_BY(mu_);
  uint64_t gen_ GUARDED_BY(mu_) = 0;
  ProfileCache prof_ GUARDED_BY(mu_);
  std::vector<RuleStatus> ruleStatus_ GUARDED_BY(mu_);  // of the rules in force, in rule order
  Basis applied_ GUARDED_BY(mu_);      // of the last policy computation
  Basis quotaBasis_ GUARDED_BY(mu_);   // of the quota rules the tracker holds
  Edges edges_ GUARDED_BY(mu_);
  uint64_t histDay_ GUARDED_BY(mu_) = 0;  // the history's open day at the last tick
  uint64_t appsGen_ GUARDED_BY(mu_) = 0;  // moves on when an app appears or its processes change
  uint64_t asksGen_ GUARDED_BY(mu_) = 0;  // moves on when a question is filed
  std::set<std::string> noted_ GUARDED_BY(mu_);
  std::string configErr_ GUARDED_BY(mu_);

  // Asks for a policy application without waiting for it: while the loops
  // run the applier task carries it out (requests made meanwhile merge into
  // one), so the loop never waits for the backend; otherwise (tests driving
  // the engine by hand) it is done at once.
  void requestApply();
  // The application after a client's change, made after its commit: while
  // the loops run, asks the applier task and waits until an application
  // that started after this call has finished, or `ctx` (may be null) or the
  // loops end; otherwise applies at once. Returns whether an application
  // since the call changed the active profile (its "profile" event is out).
  // Call with no engine lock held.
  bool applyForChange(const base::ContextPtr& ctx);
  // The applier task: one application at a time, each of the latest policy.
  void applyLoop();
  // Asks the disk task for a Flush (nothing without the loops: their owner
  // calls Flush).
  void requestFlush();
  // The disk task: what the loop hands off so that it never waits for a
  // file: the removal of expired rules (whose save queues behind the
  // settings changes in flight) and the periodic flush of the history and
  // quota usage.
  void diskLoop(base::ContextPtr ctx);
  // Whether the policy needs applying again at `now` (a failed application
  // is retried; otherwise only a change can give another policy).
  bool policyDue(base::Time now);

  // Wake-ups of the resolver task: one pending signal at most, and whether
  // it asks for a resolution pass (a wake-up without one only looks again).
  base::WakeSignal kick_;  // own lock
  std::atomic<bool> resolveWanted_{false};

  // The applier task's requests and progress. Requests are counted; each
  // application covers every request made before it started. Applications
  // are numbered from 1 in the order they start, and one runs at a time.
  // Lock order: a leaf, never held while applying or taking another lock.
  base::Mutex applierMu_;
  base::CondVar applierCv_;
  uint64_t applyRequested_ GUARDED_BY(applierMu_) = 0;    // requests made
  uint64_t applyCovered_ GUARDED_BY(applierMu_) = 0;      // requests covered by the applications started
  uint64_t appliesStarted_ GUARDED_BY(applierMu_) = 0;    // number of the last application started
  uint64_t appliesDone_ GUARDED_BY(applierMu_) = 0;       // number of the last application finished
  uint64_t profileChangedBy_ GUARDED_BY(applierMu_) = 0;  // the last application that changed the profile
  bool applierStopped_ GUARDED_BY(applierMu_) = false;    // the loops' context ended
  // Sets applierStopped_ when the loops' context ends; reset before the
  // fields above go.
  base::DoneRegistration applierStop_;
  // Set once Start has started the loops.
  std::atomic<bool> loopsRunning_{false};
  // Wake-ups of the disk task and what they ask for.
  base::WakeSignal diskKick_;  // own lock
  std::atomic<bool> pruneWanted_{false};
  std::atomic<bool> flushWanted_{false};

  // Loop threads, started by Start and joined by Wait / the destructor.
  base::Mutex threadsMu_;  // Lock order: a leaf, only around the thread list and stopLoops_.
  std::vector<std::thread> threads_ GUARDED_BY(threadsMu_);
  base::CancelFunc stopLoops_ GUARDED_BY(threadsMu_);
};

template <class T>
void Engine::emit(std::string_view name, const T& data) {
  auto enc = base::json::Encode(data);
  if (!enc.ok()) {
    logf("error", fmt::format("event {}: {}", name, enc.error().message()));
    return;
  }
  emitRaw(name, std::move(enc).value());
}

// Methods registered on the server, in registration order.
std::vector<std::string> EngineMethodNames();

// The report of a failed policy application, whose message holds one line
// per failed tool run: the lines themselves when there are at most three,
// else how many there were and the first three ("N tool runs failed, the
// first 3: a; b; c"), each cut at 300 bytes; one line in any case.
std::string ApplyFailureSummary(std::string_view message);

// Whether an allow entry for `allow` must go because a used-up quota blocks
// one of `blocked`.
bool coveredByQuotaBlock(const AppMatch& allow, const std::vector<AppMatch>& blocked);

// The system resolver for both address families; gives up (leaving the
// lookup running on a helper thread) when the context ends.
base::Result<std::vector<Addr>> SystemLookupIP(const base::ContextPtr& ctx, const std::string& name);

}  // namespace rr::core
