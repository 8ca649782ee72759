// Engine state, lifecycle, sample ingestion, the one-second tick and the two
// read-only views (snapshot and status).
#include "core/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/atomic_file.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/engine_internal.h"
#include "core/match.h"
#include "core/settings_file.h"

namespace rr::core {

namespace j = base::json;

namespace {

// The encoded text of the last instant written, so that a view of many
// flows, whose instants are mostly the same few seconds, formats each once.
class TimeCache {
 public:
  // Encodes into a writer of its own first, so that the text can be kept and repeated for the next
  // equal instant. A failed encoding leaves the kept text as it was.
  void Write(j::Writer& w, const base::Time& t) {
    if (!valid_ || !(t == at_)) {
      j::Writer one;
      j::WriteTime(one, t);
      if (one.error()) {
        j::WriteTime(w, t);  // the writer records the failure itself
        return;
      }
      text_ = one.take();
      at_ = t;
      valid_ = true;
    }
    w.RawValue(text_);
  }

 private:
  bool valid_ = false;
  base::Time at_;
  std::string text_;
};

// Writes one flow, leaving out an empty domain, an empty state and a false closed flag. The rates
// come from the flow itself, so a caller that wants current ones must copy them there from the
// flow's tick entry first, as Snapshot does. Null caches mean each instant is formatted directly.
void writeFlow(j::Writer& w, const Flow& f, TimeCache* firstCache, TimeCache* lastCache) {
  w.BeginObject();
  w.Key("id");
  w.String(f.id);
  w.Key("app");
  w.String(f.app);
  w.Key("pid");
  w.Int(f.pid);
  w.Key("proto");
  w.String(f.proto);
  w.Key("local");
  w.String(f.local);
  w.Key("remote");
  w.String(f.remote);
  if (!f.domain.empty()) {
    w.Key("domain");
    w.String(f.domain);
  }
  w.Key("zone");
  w.String(f.zone);
  w.Key("direction");
  w.String(f.direction);
  if (!f.state.empty()) {
    w.Key("state");
    w.String(f.state);
  }
  w.Key("in");
  w.Uint(f.in);
  w.Key("out");
  w.Uint(f.out);
  w.Key("rateIn");
  w.Double(f.rateIn);
  w.Key("rateOut");
  w.Double(f.rateOut);
  w.Key("first");
  if (firstCache != nullptr) {
    firstCache->Write(w, f.first);
  } else {
    j::WriteTime(w, f.first);
  }
  w.Key("last");
  if (lastCache != nullptr) {
    lastCache->Write(w, f.last);
  } else {
    j::WriteTime(w, f.last);
  }
  if (f.closed) {
    w.Key("closed");
    w.Bool(true);
  }
  w.EndObject();
}

}  // namespace

void ToJson(j::Writer& w, const Flow& f) { writeFlow(w, f, nullptr, nullptr); }

// ---------------------------------------------------------------------------
// Creation and lifecycle

Engine::Engine(Backend* be, std::string dir, EmitFunc emit, base::LogFunc logf, EngineOptions opts)
    : be_(be),
      dir_(std::move(dir)),
      emit_(std::move(emit)),
      logf_(std::move(logf)),
      clock_(opts.clock ? opts.clock : &base::SystemClock()),
      pace_(opts.pace ? opts.pace : &base::SystemWaitClock()),
      fs_(opts.fs ? *opts.fs : base::OSFileSystem()),
      opts_(std::move(opts)),
      dns_(DnsMap::kMaxPairs) {}

base::Result<std::unique_ptr<Engine>> Engine::New(Backend* be, std::string dir, EmitFunc emit,
                                                  base::LogFunc logf, EngineOptions opts) {
  if (be == nullptr) return base::Error::New("engine: no backend");
  if (base::Error err = base::MakeDirs(dir, 0755)) return base::Errorf("create data folder {}: {}", dir, err.message());

  std::unique_ptr<Engine> e(new Engine(be, std::move(dir), std::move(emit), std::move(logf), std::move(opts)));
  // From here on the engine's own members are used, because the parameters were moved into it
  // above.
  LoadedSettings loaded = LoadSettings(e->dir_, e->logf_, *e->clock_);
  int keepDays;
  {
    // Nobody else sees the engine yet; the lock only keeps the rule that
    // these fields are written under it.
    base::MutexLock lk(e->mu_);
    e->started_ = e->clock_->Now();
    e->cfg_ = std::move(loaded.config);
    e->configErr_ = std::move(loaded.configErr);
    if (e->cfg_.profiles.empty()) e->cfg_.profiles.push_back(DefaultProfile());
    // Copied out so that the history is opened without holding mu_.
    keepDays = e->cfg_.keepDays;
  }
  e->hist_ = OpenHistory(e->dir_ + "/history", keepDays, *e->clock_, e->fs_);
  e->clog_ = std::make_unique<ConnLog>(e->opts_.connLogSize);
  e->quota_ = std::make_unique<QuotaTracker>(e->dir_ + "/quotas.json", e->fs_);
  return e;
}

Engine::~Engine() {
  base::CancelFunc stop;
  {
    base::MutexLock lk(threadsMu_);
    // The function is copied so that it is called without threadsMu_ held. It is empty if the
    // loops were never started, and then Wait has nothing to join.
    stop = stopLoops_;
  }
  if (stop) stop();
  Wait();
  // The registration is released only after the threads are joined, because its callback is what
  // tells applyLoop to return.
  applierStop_.Reset();
}

base::Error Engine::Start(const base::ContextPtr& ctx) {
  // The backend comes first, so that when it fails no policy is applied and no thread is started.
  if (base::Error err = be_->Start(ctx, this)) return err;
  std::string cerr = ConfigError();
  if (!cerr.empty()) emit("error", engine_internal::Message{"Settings: " + cerr});
  // Applied on the calling thread, before the loops exist, so the first policy does not depend on
  // the applier.
  ApplyPolicy(true);
  if (!opts_.runLoops) return {};
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  // Once the loops end, the applier stops and no client waits for it.
  applierStop_ = loopCtx->OnDone([this] {
    {
      // The flag changes under the lock, so a waiter cannot test it, miss the change and then
      // sleep through the signal.
      base::MutexLock lk(applierMu_);
      applierStopped_ = true;
    }
    applierCv_.SignalAll();
  });
  base::MutexLock lk(threadsMu_);
  stopLoops_ = cancel;
  threads_.emplace_back([this, c = loopCtx] { mainLoop(c); });
  threads_.emplace_back([this, c = loopCtx] { resolveLoop(c); });
  threads_.emplace_back([this, c = loopCtx] { diskLoop(c); });
  threads_.emplace_back([this] { applyLoop(); });
  // Set after all threads exist. Until then requestApply and Maintain do their work on the calling
  // thread instead of handing it over.
  loopsRunning_.store(true);
  return {};
}

void Engine::Wait() {
  std::vector<std::thread> ts;
  {
    base::MutexLock lk(threadsMu_);
    // The threads are taken out under the lock and joined without it. A second call finds an empty
    // list and returns at once.
    ts.swap(threads_);
  }
  for (auto& t : ts) {
    if (t.joinable()) t.join();
  }
}

void Engine::Flush() {
  hist_->Flush();
  // The usage stays in memory; the next save after a change writes it.
  if (base::Error err = quota_->Save()) logf("warn", "save quota usage: " + err.message());
}

void Engine::mainLoop(base::ContextPtr ctx) {
  constexpr base::Duration kBeat = std::chrono::seconds(1);
  base::SteadyTime next = pace_->Mono() + kBeat;
  uint64_t n = 0;
  while (pace_->WaitUntil(ctx, next, nullptr) != base::WaitResult::kDone) {
    const base::SteadyTime at = pace_->Mono();
    // The next beat is counted from the planned time, so small delays do not add up: due at 10,
    // woken at 10.3, next at 11. If it wakes at 12.5 instead, 11 has passed and the next beat is
    // 13.5.
    next += kBeat;
    if (next <= at) next = at + kBeat;  // fell behind: skip the missed beats
    ++n;
    base::Time now = clock_->Now();
    Tick(now);
    if (n % kMaintainEvery == 0) Maintain(now);
    if (n % kFlushEvery == 0) requestFlush();
  }
}

void Engine::diskLoop(base::ContextPtr ctx) {
  while (diskKick_.Wait(ctx)) {
    // The flag is cleared before the work, so a request that arrives during it sets the flag again
    // and is not lost.
    if (pruneWanted_.exchange(false)) {
      PruneExpiredRules(clock_->Now());
      // Tested after the pruning, so that rules it has just removed are taken into account.
      if (policyDue(clock_->Now())) requestApply();
    }
    if (flushWanted_.exchange(false)) Flush();
  }
  // The last flush, once the loops are told to end.
  Flush();
}

bool Engine::policyDue(base::Time now) {
  base::MutexLock lk(mu_);
  return stale_ || changedSince(applied_, now, false);
}

void Engine::requestFlush() {
  // Without the loops the owner flushes (Flush), and history queries finish
  // a rollover themselves.
  if (!loopsRunning_.load()) return;
  flushWanted_.store(true);
  diskKick_.Notify();
}

void Engine::requestApply() {
  // Without the applier thread the policy is applied before this returns; with it, only a request
  // is counted. Callers must not hold a lock that ApplyPolicy needs.
  if (!loopsRunning_.load()) {
    ApplyPolicy(false);
    return;
  }
  {
    base::MutexLock lk(applierMu_);
    ++applyRequested_;
  }
  applierCv_.SignalAll();
}

// Asks for an application and waits for one that began after the call, then tells whether the
// profile changed. The wait also ends when the request's context is done or the applier stops, and
// the answer may then be false although the change is committed.
bool Engine::applyForChange(const base::ContextPtr& ctx) {
  if (!loopsRunning_.load()) return ApplyPolicy(false);
  // The request's end wakes the wait below; the registration goes before
  // the wait's lock is taken again (its callback takes that lock).
  base::DoneRegistration woken;
  if (ctx) {
    woken = ctx->OnDone([this] {
      { base::MutexLock lk(applierMu_); }
      // The lock was taken and released just before, so the waiter is either already asleep or has
      // yet to test the context. Either way this signal is not missed.
      applierCv_.SignalAll();
    });
  }
  base::MutexLock lk(applierMu_);
  // The next application to start starts after this change was committed.
  const uint64_t mine = appliesStarted_ + 1;
  // If application 4 is running now, it may have read the settings before this change, so `mine`
  // is 5 and the end of 4 does not finish the wait.
  ++applyRequested_;
  applierCv_.SignalAll();
  while (appliesDone_ < mine && !applierStopped_ && !(ctx && ctx->Done())) applierCv_.Wait(applierMu_);
  // Compared with >= because a later application may have recorded its own number before this
  // thread woke.
  const bool changed = profileChangedBy_ >= mine;
  lk.Unlock();
  return changed;
}

uint64_t Engine::ApplyRequestsWaiting() {
  base::MutexLock lk(applierMu_);
  // Requests the running application has taken over are already counted as covered, so this gives
  // only those that still need another one.
  return applyRequested_ - applyCovered_;
}

// Applies the policy one application at a time, with any number of requests sharing one. The lock
// is held except during ApplyPolicy, so callers can add requests and start waiting meanwhile.
void Engine::applyLoop() {
  base::MutexLock lk(applierMu_);
  for (;;) {
    while (!applierStopped_ && applyRequested_ <= applyCovered_) applierCv_.Wait(applierMu_);
    if (applierStopped_) return;
    // Taken before the lock is released: if three requests are covered and a fourth arrives during
    // ApplyPolicy, 4 is above 3 and the loop runs again.
    applyCovered_ = applyRequested_;
    const uint64_t n = ++appliesStarted_;
    lk.Unlock();
    const bool profileChanged = ApplyPolicy(false);
    lk.Lock();
    appliesDone_ = n;
    if (profileChanged) profileChangedBy_ = n;
    applierCv_.SignalAll();
  }
}

void Engine::Maintain(base::Time now) {
  if (loopsRunning_.load()) {
    pruneWanted_.store(true);
    diskKick_.Notify();
  } else {
    PruneExpiredRules(now);
  }
  // Also tested when the pruning was handed to the disk task, since the clock alone can make a
  // policy due. The disk task tests again once it has pruned.
  if (policyDue(now)) requestApply();
}

// ---------------------------------------------------------------------------
// Events and log

void Engine::emitRaw(std::string_view name, std::string data) {
  if (emit_) emit_(name, std::move(data));
}

void Engine::logf(std::string_view level, std::string_view text) const {
  if (logf_) logf_(level, text);
}

void Engine::Log(std::string_view level, std::string_view text) { logf(level, text); }

void Engine::DNS(const std::string& domain, const std::vector<Addr>& addrs) {
  bool watched = false;
  // The call stands left of ||, so each address is stored even after one has already answered
  // true.
  for (const Addr& a : addrs) watched = dns_.add(a, domain) || watched;
  // Without the loops the owner applies the policy when it sees fit.
  if (watched && loopsRunning_.load()) requestApply();
}

// ---------------------------------------------------------------------------
// Samples

namespace {

std::string_view zoneOf(const FlowKey& k) {
  Addr local = k.local.Address().Unmap();
  Addr remote = k.remote.Address().Unmap();
  // Equal ends count as loopback whatever the address, so a program that connects to its own
  // machine's LAN address is not taken for network traffic.
  if (local.IsValid() && local == remote) return kZoneLoopback;
  return Zone(k.remote.Address());
}

// A connection log entry about the flow, with what every kind carries.
ConnEvent flowEvent(const Flow& f, base::Time now, std::string_view kind) {
  ConnEvent ev;
  ev.time = now;
  ev.event = std::string(kind);
  ev.app = f.display;
  ev.pid = f.pid;
  ev.proto = std::string(f.proto);
  ev.local = f.local;
  ev.remote = f.remote;
  ev.domain = f.domain;
  return ev;
}

}  // namespace

uint32_t Engine::appId(const std::string& key) {
  // The number is the entry's place in apps_, and each FlowTick keeps it, so entries must not be
  // removed or reordered.
  auto [it, added] = appIds_.try_emplace(key, static_cast<uint32_t>(apps_.size()));
  if (added) {
    AppEntry& e = apps_.emplace_back();
    e.app.key = key;
    ++appsGen_;
  }
  return it->second;
}

// Gives flows of the same process one shared copy. The table holds weak references only, so a copy
// dies with its last user and leaves an expired entry behind.
std::shared_ptr<const Proc> Engine::internProc(const Proc& p) {
  std::string key = fmt::format("{}", p.pid);
  // The zero bytes keep the parts apart, so that different paths and names cannot run together
  // into the same key.
  key.push_back('\0');
  key += p.path;
  key.push_back('\0');
  key += p.name;
  std::weak_ptr<const Proc>& slot = procIntern_[key];
  std::shared_ptr<const Proc> proc = slot.lock();
  if (!proc) {
    proc = std::make_shared<const Proc>(p);
    slot = proc;
  }
  // Sweeps only once the table has grown past twice what the last sweep left, with a floor of
  // 1024, which spreads the cost. The first sweep comes above 2048 entries; if 3000 survive, the
  // next comes above 6000.
  if (procIntern_.size() > 2 * std::max<size_t>(procInternSwept_, 1024)) {
    std::erase_if(procIntern_, [](const auto& kv) { return kv.second.expired(); });
    procInternSwept_ = procIntern_.size();
  }
  return proc;
}

// Ties a flow to its app and marks what Tick must refresh. A sample without process details leaves
// an earlier identity alone, and a flow that never had one goes to "system". The flow's tick entry
// must exist already, because it is looked up through f.tick.
void Engine::attachProc(Flow& f, const Proc& p) {
  FlowTick& t = flowTicks_[f.tick];
  if (p.pid != 0 || !p.path.empty() || !p.name.empty()) {
    bool same = !f.app.empty() && f.proc && f.proc->pid == p.pid && f.proc->path == p.path && f.proc->name == p.name;
    if (!same) {
      f.proc = internProc(p);
      f.pid = p.pid;
      f.app = AppKey(p.path, p.name);
      f.display = AppDisplayName(p.path, p.name);
      // The slot is the handle Tick gives the history for this flow. It was filled for the earlier
      // app, so it is cleared with the switch.
      t.slot = {};
      t.pid = p.pid;
      t.app = appId(f.app);
      AppEntry& e = apps_[t.app];
      if (e.display != f.display) e.display = f.display;
      auto it = procs_.find(f.app);
      if (it == procs_.end()) {
        procs_.emplace(f.app, p);
        e.procChanged = e.rulesStale = true;
        // Details known only by name are replaced once a path turns up; after that the first path
        // stays.
        ++appsGen_;
      } else if (it->second.path.empty() && !p.path.empty()) {
        it->second = p;
        e.procChanged = e.rulesStale = true;
        ++appsGen_;
      }
      auto& set = procSet_[f.app];
      bool seen = std::any_of(set.begin(), set.end(),
                              [&](const Proc& q) { return q.path == p.path && q.name == p.name; });
      // The rules of an app are matched against this set, so a new path or name makes its rule
      // list stale. The cap bounds that work for apps with many executables.
      if (!seen && set.size() < kMaxProcsPerApp) {
        set.push_back(p);
        e.rulesStale = true;
        ++appsGen_;
      }
    }
  }
  if (f.app.empty()) {
    f.app = "system";
    f.display = AppDisplayName("", "");
    t.slot = {};
    t.app = appId(f.app);
    AppEntry& e = apps_[t.app];
    if (e.display.empty()) e.display = f.display;
  }
}

void Engine::Samples(const std::vector<FlowSample>& batch) {
  base::MutexLock lk(mu_);
  base::Time now = clock_->Now();
  // Read before it is set, so that the whole first non-empty batch counts as the baseline and not
  // just its first sample.
  bool wasBaselined = baselined_;
  if (!batch.empty()) baselined_ = true;
  const uint64_t dnsGen = dns_.Generation();
  for (const FlowSample& s : batch) {
    auto it = flows_.find(s.key);
    Flow* f;
    if (it == flows_.end()) {
      // A flow that is first seen closed and without bytes would add only noise to the log and the
      // counts.
      if (s.closed && s.inTotal == 0 && s.outTotal == 0 && s.inDelta == 0 && s.outDelta == 0) continue;
      ++seq_;
      f = &flows_.try_emplace(s.key).first->second;
      f->key = s.key;
      f->id = fmt::format("f{}", seq_);
      f->zone = zoneOf(s.key);
      f->proto = ProtoString(s.key.proto);
      f->local = s.key.local.String();
      f->remote = s.key.remote.String();
      f->direction = DirectionString(s.direction);
      f->first = now;
      // Bytes from before the engine was watching are not counted: a first total of 5000 becomes
      // the starting point, and a later 5600 adds 600. A connection that began afterwards counts
      // its first total in full.
      if (s.hasTotals && (s.preExisting || !wasBaselined)) {
        f->lastIn = s.inTotal;
        f->lastOut = s.outTotal;
      }
      f->tick = static_cast<uint32_t>(flowTicks_.size());
      FlowTick& t = flowTicks_.emplace_back();
      // The entry points into flows_, so that map must keep its elements in place while it grows.
      t.flow = f;
      t.loop = f->zone == kZoneLoopback;
      attachProc(*f, s.proc);
      if (!s.domain.empty()) {
        f->domain = s.domain;
      } else {
        f->domain = dns_.lookup(s.key.remote.Address());
        f->dnsGen = dnsGen;
      }
      flowTicks_[f->tick].domainChanged = !f->domain.empty();
      ConnEvent ev = flowEvent(*f, now, "connect");
      ev.direction = std::string(f->direction);
      clog_->Add(std::move(ev));
    } else {
      f = &it->second;
      attachProc(*f, s.proc);
    }
    FlowTick& t = flowTicks_[f->tick];
    uint64_t din, dout;
    if (s.hasTotals) {
      // A total below the last one means the counter started again, so all of it is new: after
      // 900, a total of 200 adds 200.
      din = s.inTotal >= f->lastIn ? s.inTotal - f->lastIn : s.inTotal;
      dout = s.outTotal >= f->lastOut ? s.outTotal - f->lastOut : s.outTotal;
      f->lastIn = s.inTotal;
      f->lastOut = s.outTotal;
    } else {
      din = s.inDelta;
      dout = s.outDelta;
    }
    f->in += din;
    f->out += dout;
    t.secIn += din;
    t.secOut += dout;
    if (!s.state.empty()) f->state = s.state;
    if (!s.domain.empty()) {
      if (f->domain != s.domain) {
        f->domain = s.domain;
        t.domainChanged = true;
      }
    } else if (f->domain.empty() && f->dnsGen != dnsGen) {
      // An unnamed flow is looked up again only when the map has moved on. The generation was read
      // before the batch, so an answer that arrives during it causes another try next time.
      f->domain = dns_.lookup(s.key.remote.Address());
      f->dnsGen = dnsGen;
      t.domainChanged = !f->domain.empty();
    }
    f->last = now;
    // Logged once, however many closing samples come. The flow itself stays until Tick removes it.
    if (s.closed && !f->closed) {
      f->closed = true;
      f->closedAt = now;
      t.closed = true;
      ConnEvent ev = flowEvent(*f, now, "closed");
      ev.in = f->in;
      ev.out = f->out;
      ev.duration = std::chrono::duration<double>(now.Sub(f->first)).count();
      clog_->Add(std::move(ev));
    }
  }
}

const std::vector<uint32_t>& Engine::rulesOfApp(uint32_t app) {
  // Rule numbers are positions in cfg_.rules, so any change there makes both the index and each
  // app's list invalid.
  if (ruleIndexGen_ != gen_ || ruleIndexCount_ != cfg_.rules.size()) {
    ruleIndex_.Clear();
    for (uint32_t i = 0; i < cfg_.rules.size(); ++i) ruleIndex_.Add(cfg_.rules[i].app, i);
    ruleIndexGen_ = gen_;
    ruleIndexCount_ = cfg_.rules.size();
    for (AppEntry& e : apps_) e.rulesStale = true;
  }
  AppEntry& e = apps_[app];
  if (e.rulesStale) {
    e.rulesStale = false;
    e.rules.clear();
    auto set = procSet_.find(e.app.key);
    if (set != procSet_.end() && !set->second.empty()) {
      for (const Proc& p : set->second) ruleIndex_.Find(p, e.rules);
    } else if (auto pit = procs_.find(e.app.key); pit != procs_.end()) {
      ruleIndex_.Find(pit->second, e.rules);
    }
    // Several processes can yield the same rule, and one process can yield it twice. Sorting
    // allows the duplicates to be dropped and gives rule order.
    std::sort(e.rules.begin(), e.rules.end());
    e.rules.erase(std::unique(e.rules.begin(), e.rules.end()), e.rules.end());
  }
  return e.rules;
}

// ---------------------------------------------------------------------------
// Tick

void Engine::Tick(base::Time now) {
  std::string payload;
  bool rolled = false;
  {
    base::MutexLock lk(mu_);
    // The verdicts of this tick, in room kept from the last one.
    ActiveRules& active = tickActive_;
    active.now = now;
    active.known.assign(cfg_.rules.size(), -1);
    // The quota rules in force change only with the rules, the apps, the
    // used-up quotas (through profiles) and the clock's edges.
    if (changedSince(quotaBasis_, now, true)) {
      quotaBasis_ = basis(now);
      quota_->SetRules(quotaRulesOf(active));
    }
    std::unordered_set<std::string> ignored = ignoredApps(active);
    for (AppEntry& e : apps_) {
      e.hadFlow = false;
      e.counted = false;
      e.secIn = 0;
      e.secOut = 0;
      e.app.ignored = !ignored.empty() && ignored.count(e.app.key) > 0;
    }
    // Opens the day of `now` first, so the endpoints of the first second
    // after midnight land in the new day; slots of this day are current.
    const uint64_t day = hist_->OpenDay(now);
    // A new day was opened in memory: the disk task writes the closed one.
    rolled = histDay_ != 0 && day != histDay_;
    // Zero means no day was open yet, so the first tick is not taken for a rollover.
    histDay_ = day;
    uint64_t tickIn = 0, tickOut = 0;
    tickConns_.clear();
    tickExpired_.clear();

    for (uint32_t i = 0; i < flowTicks_.size(); ++i) {
      FlowTick& t = flowTicks_[i];
      // A smoothed rate that gives the newest second 60 percent: a flow that starts with a steady
      // 1000 bytes per second shows 600, then 840, then 936.
      t.rateIn = 0.4 * t.rateIn + 0.6 * static_cast<double>(t.secIn);
      t.rateOut = 0.4 * t.rateOut + 0.6 * static_cast<double>(t.secOut);
      AppEntry& e = apps_[t.app];
      App& a = e.app;
      if (!e.hadFlow) {
        // The app's aggregate for this tick: rates, flows and pids start
        // over; bytes carry on.
        e.hadFlow = true;
        if (!e.listed) {
          e.listed = true;
          ++appsListed_;
        }
        a.rateIn = 0;
        a.rateOut = 0;
        a.flows = 0;
        a.pids.clear();
        if (e.procChanged) {
          e.procChanged = false;
          auto pit = procs_.find(a.key);
          if (pit != procs_.end()) {
            a.name = AppDisplayName(pit->second.path, pit->second.name);
            a.path = AppPath(pit->second.path);
            a.bundle = pit->second.bundle;
            a.service = pit->second.service;
          } else {
            a.name = AppDisplayName("", "");
            a.path.clear();
            a.bundle.clear();
            a.service.clear();
          }
        }
      }
      // Loopback flows and ignored apps stay out of history, quotas and the overall totals. An
      // ignored app still gets its own rates and byte counts below.
      const bool counts = !t.loop && !a.ignored;
      if (counts && t.secIn + t.secOut > 0) {
        e.counted = true;
        e.secIn += t.secIn;
        e.secOut += t.secOut;
        ConnDelta d;
        d.in = t.secIn;
        d.out = t.secOut;
        d.handle = &t.slot;
        // The texts are passed only when the handle is not from this day or the domain changed;
        // otherwise the handle alone identifies the connection.
        if (t.slot.gen != day || t.domainChanged) {
          const Flow& f = *t.flow;
          d.key = f.app;
          d.remote = f.remote;
          d.proto = f.proto;
          d.domain = f.domain;
          // Cleared only when the domain is handed over, so one learned in a second without bytes
          // waits for the next traffic.
          t.domainChanged = false;
        }
        tickConns_.push_back(d);
      }
      if (counts) {
        tickIn += t.secIn;
        tickOut += t.secOut;
      }
      if (!t.loop) {
        a.rateIn += t.rateIn;
        a.rateOut += t.rateOut;
        a.in += t.secIn;
        a.out += t.secOut;
      }
      if (!t.closed) {
        ++a.flows;
        if (std::find(a.pids.begin(), a.pids.end(), t.pid) == a.pids.end()) a.pids.push_back(t.pid);
      }
      // Reset only after rates, history and app totals have used them; Samples fills them again
      // for the next second.
      t.secIn = 0;
      t.secOut = 0;
      // A closed flow stays visible for 30 seconds. Only its index is noted here, because removing
      // it now would disturb the loop.
      if (t.closed && now.Sub(t.flow->closedAt) > std::chrono::seconds(30)) tickExpired_.push_back(i);
    }
    // History and quotas count per app: the sum of the app's flows.
    for (const AppEntry& e : apps_) {
      if (!e.counted) continue;
      hist_->Add(now, e.app.key, e.display, e.secIn, e.secOut);
      quota_->Add(now, e.app.key, e.secIn, e.secOut);
    }
    if (!tickConns_.empty()) hist_->AddConns(now, tickConns_);
    tickConns_.clear();
    // Highest index first: the entry moved into a freed place always comes
    // from above it, so the indexes still to go stay valid.
    for (auto it = tickExpired_.rbegin(); it != tickExpired_.rend(); ++it) {
      const uint32_t i = *it;
      // Copied because the tick entry that leads to the flow is overwritten or removed before the
      // flow is erased.
      FlowKey key = flowTicks_[i].flow->key;
      if (i + 1 != flowTicks_.size()) {
        flowTicks_[i] = flowTicks_.back();
        // The moved entry's flow must learn its new place, or later samples would update another
        // flow's counters. With five entries and 1 and 4 expiring, 4 is removed first and 3 then
        // moves into place 1.
        flowTicks_[i].flow->tick = i;
      }
      flowTicks_.pop_back();
      flows_.erase(key);
    }
    tickExpired_.clear();
    for (uint32_t id = 0; id < apps_.size(); ++id) {
      AppEntry& e = apps_[id];
      if (!e.listed) continue;
      App& a = e.app;
      if (!e.hadFlow) {
        // Carried over without flows: the rates decay.
        a.rateIn *= 0.4;
        a.rateOut *= 0.4;
        // Without the cut the decay would leave ever smaller fractions instead of reaching zero.
        if (a.rateIn < 1) a.rateIn = 0;
        if (a.rateOut < 1) a.rateOut = 0;
        a.pids.clear();
        a.flows = 0;
      }
      Bytes today = hist_->Today(a.key);
      a.todayIn = today.in;
      a.todayOut = today.out;
      markRules(id, active);
    }
    totalIn_ += tickIn;
    totalOut_ += tickOut;
    rateIn_ = 0.4 * rateIn_ + 0.6 * static_cast<double>(tickIn);
    rateOut_ = 0.4 * rateOut_ + 0.6 * static_cast<double>(tickOut);

    // The event, written in one go with its members in name order (as
    // every encoded object has them); nobody listening, nothing written.
    if (emit_) {
      j::Writer w;
      w.Reserve(256);
      w.BeginObject();
      w.Key("apps");
      w.Uint(appsListed_);
      w.Key("flows");
      w.Uint(flows_.size());
      w.Key("pending");
      w.Uint(pending_.size());
      w.Key("profile");
      w.String(lastProfile_);
      w.Key("rateIn");
      w.Double(rateIn_);
      w.Key("rateOut");
      w.Double(rateOut_);
      w.Key("time");
      j::WriteTime(w, now);
      w.Key("totalIn");
      w.Uint(totalIn_);
      w.Key("totalOut");
      w.Uint(totalOut_);
      w.EndObject();
      payload = w.take();
    }
  }

  // From here mu_ is free, so a receiver that calls back into the engine, for Status say, does not
  // wait on a lock this thread holds.
  std::vector<QuotaAlert> alerts = quota_->CheckChanged(now);
  bool reached = false;
  for (const QuotaAlert& a : alerts) {
    emit("quota", a);
    reached = reached || a.reached;
  }
  if (reached) requestApply();
  if (rolled) requestFlush();
  if (emit_) emitRaw("tick", std::move(payload));
}

// ---------------------------------------------------------------------------
// Views

namespace {

// Orders views by their combined rate, highest first. std::sort with the
// same comparisons as ever, so that equal rates keep the order they always
// had; the sums sit beside the pointers so the sort touches no entry.
template <class T>
struct Ranked {
  double rate;
  const T* item;
};

template <class T>
void sortByRate(std::vector<Ranked<T>>& v) {
  std::sort(v.begin(), v.end(), [](const Ranked<T>& a, const Ranked<T>& b) { return a.rate > b.rate; });
}

}  // namespace

// The members are written in the order of their names, as an object's
// encoding sorts them: apps, flows, rateIn, rateOut, since, totalIn,
// totalOut.
std::string Engine::Snapshot(bool withFlows) {
  base::MutexLock lk(mu_);
  j::Writer w;
  // A size estimate that spares regrowth: 10 apps and 100 flows give 36256 bytes.
  w.Reserve(appsListed_ * 400 + (withFlows ? flowTicks_.size() * 320 : 0) + 256);
  w.BeginObject();
  w.Key("apps");
  {
    std::vector<Ranked<App>> apps;
    apps.reserve(appsListed_);
    for (const AppEntry& e : apps_) {
      if (e.listed) apps.push_back({e.app.rateIn + e.app.rateOut, &e.app});
    }
    sortByRate(apps);
    w.BeginArray();
    for (const Ranked<App>& a : apps) j::Write(w, *a.item);
    w.EndArray();
  }
  if (withFlows) {
    std::vector<Ranked<Flow>> flows;
    flows.reserve(flowTicks_.size());
    for (const FlowTick& t : flowTicks_) {
      // Tick keeps current rates only in the compact entries, so they are copied to the flow
      // before writeFlow reads them.
      t.flow->rateIn = t.rateIn;
      t.flow->rateOut = t.rateOut;
      flows.push_back({t.rateIn + t.rateOut, t.flow});
    }
    sortByRate(flows);
    w.Key("flows");
    w.BeginArray();
    // Two caches, since a flow's first and last instants usually differ and a shared one would be
    // replaced at each write.
    TimeCache first, last;
    // In rate order the flows are scattered over the heap, and most of the
    // writing is waiting for them: ask for a flow a few places ahead, and
    // for the app key it points to (its text lives apart) once that flow
    // is in.
    constexpr size_t kFlowAhead = 8, kTextAhead = 4;
    for (size_t k = 0; k < flows.size(); ++k) {
      if (k + kFlowAhead < flows.size()) {
        const char* at = reinterpret_cast<const char*>(flows[k + kFlowAhead].item);
        // Steps by 64 bytes, a common cache line size, to cover the whole entry. Prefetching
        // affects speed only, never the output.
        for (size_t off = 0; off < sizeof(Flow); off += 64) __builtin_prefetch(at + off);
      }
      if (k + kTextAhead < flows.size()) __builtin_prefetch(flows[k + kTextAhead].item->app.data());
      writeFlow(w, *flows[k].item, &first, &last);
    }
    w.EndArray();
  }
  w.Key("rateIn");
  j::Write(w, rateIn_);
  w.Key("rateOut");
  j::Write(w, rateOut_);
  w.Key("since");
  j::Write(w, started_);
  w.Key("totalIn");
  j::Write(w, totalIn_);
  w.Key("totalOut");
  j::Write(w, totalOut_);
  w.EndObject();
  return w.take();
}

std::string Engine::Status() {
  base::MutexLock lk(mu_);
  base::Time now = clock_->Now();
  engine_internal::Object o;
  o.Set("backend", be_->Name());
  o.Set("caps", be_->Caps());
  o.Set("enforce", cfg_.enforce);
  o.Set("askAll", cfg_.askAll);
  o.Set("defaultDeny", cfg_.defaultDeny);
  o.Set("blockInternet", cfg_.blockInternet);
  o.Set("blockLan", cfg_.blockLan);
  o.Set("blockAll", cfg_.blockAll);
  // Worked out for this moment, whereas the tick event carries the stored lastProfile_.
  o.Set("profile", activeProfile(now));
  o.Set("rateIn", rateIn_);
  o.Set("rateOut", rateOut_);
  o.Set("totalIn", totalIn_);
  o.Set("totalOut", totalOut_);
  o.Set("flows", static_cast<uint64_t>(flows_.size()));
  o.Set("apps", static_cast<uint64_t>(appsListed_));
  o.Set("pending", static_cast<uint64_t>(pending_.size()));
  o.Set("network", network_);
  o.Set("since", started_);
  uint64_t waiting = 0;
  for (const RuleStatus& st : ruleStatus_) {
    // Rules only partly in force count as waiting too.
    if (st.state == "waiting" || st.state == "partial") ++waiting;
  }
  o.Set("waitingRules", waiting);
  o.Set("configError", configErr_);
  return o.Encode();
}

Policy Engine::CurrentPolicy() {
  base::MutexLock lk(mu_);
  // Returned by value, so the caller holds a copy that later applications do not change.
  return policy_;
}

std::string Engine::ConfigError() {
  base::MutexLock lk(mu_);
  return configErr_;
}

}  // namespace rr::core
