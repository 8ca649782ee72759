// Engine state, lifecycle, sample ingestion, the one-second tick and the two
// read-only views (snapshot and status).
#include "core/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/text.h"
#include "core/engine_internal.h"
#include "core/match.h"

namespace rr::core {

namespace j = base::json;

void ToJson(j::Writer& w, const Flow& f) {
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
  j::WriteTime(w, f.first);
  w.Key("last");
  j::WriteTime(w, f.last);
  if (f.closed) {
    w.Key("closed");
    w.Bool(true);
  }
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Creation and lifecycle

Engine::Engine(Backend* be, std::string dir, EmitFunc emit, base::LogFunc logf, EngineOptions opts)
    : be_(be),
      dir_(std::move(dir)),
      emit_(std::move(emit)),
      logf_(std::move(logf)),
      clock_(opts.clock ? opts.clock : &base::SystemClock()),
      opts_(std::move(opts)),
      dns_(DnsMap::kMaxPairs) {}

base::Result<std::unique_ptr<Engine>> Engine::New(Backend* be, std::string dir, EmitFunc emit,
                                                  base::LogFunc logf, EngineOptions opts) {
  if (be == nullptr) return base::Error::New("engine: no backend");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("create data folder {}: {}", dir, ec.message());
  if (!std::filesystem::is_directory(dir, ec)) return base::Errorf("create data folder {}: not a folder", dir);
  ::chmod(dir.c_str(), 0755);

  std::unique_ptr<Engine> e(new Engine(be, std::move(dir), std::move(emit), std::move(logf), std::move(opts)));
  e->started_ = e->clock_->Now();
  e->loadConfig();
  if (e->cfg_.profiles.empty()) e->cfg_.profiles.push_back(DefaultProfile());
  e->hist_ = OpenHistory(e->dir_ + "/history", e->cfg_.keepDays, *e->clock_);
  e->clog_ = std::make_unique<ConnLog>(kConnLogSize);
  e->quota_ = std::make_unique<QuotaTracker>(e->dir_ + "/quotas.json");
  return e;
}

Engine::~Engine() {
  base::CancelFunc stop;
  {
    std::lock_guard lk(threadsMu_);
    stop = stopLoops_;
  }
  if (stop) stop();
  Wait();
}

base::Error Engine::Start(const base::ContextPtr& ctx) {
  if (base::Error err = be_->Start(ctx, this)) return err;
  std::string cerr = ConfigError();
  if (!cerr.empty()) emit("error", engine_internal::Message{"Settings: " + cerr});
  ApplyPolicy(true);
  if (!opts_.runLoops) return {};
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  std::lock_guard lk(threadsMu_);
  stopLoops_ = cancel;
  threads_.emplace_back([this, c = loopCtx] { mainLoop(c); });
  threads_.emplace_back([this, c = loopCtx] { resolveLoop(c); });
  return {};
}

void Engine::Wait() {
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(threadsMu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) {
    if (t.joinable()) t.join();
  }
}

void Engine::Flush() {
  hist_->Flush();
  quota_->Save();
}

void Engine::mainLoop(base::ContextPtr ctx) {
  using std::chrono::steady_clock;
  auto next = steady_clock::now() + std::chrono::seconds(1);
  uint64_t n = 0;
  while (!ctx->WaitUntil(next)) {
    auto wall = steady_clock::now();
    next += std::chrono::seconds(1);
    if (next <= wall) next = wall + std::chrono::seconds(1);  // fell behind: skip the missed beats
    ++n;
    base::Time now = clock_->Now();
    Tick(now);
    if (n % kMaintainEvery == 0) Maintain(now);
    if (n % kFlushEvery == 0) Flush();
  }
  Flush();
}

void Engine::Maintain(base::Time now) {
  PruneExpiredRules(now);
  ApplyPolicy(false);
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
  for (const Addr& a : addrs) watched = dns_.add(a, domain) || watched;
  if (watched) {
    applyWanted_.store(true);
    kick_.Notify();
  }
}

// ---------------------------------------------------------------------------
// Samples

namespace {

std::string_view zoneOf(const FlowKey& k) {
  Addr local = k.local.Address().Unmap();
  Addr remote = k.remote.Address().Unmap();
  if (local.IsValid() && local == remote) return kZoneLoopback;
  return Zone(k.remote.Address());
}

}  // namespace

void Engine::attachProcLocked(Flow& f, const Proc& p) {
  if (p.pid != 0 || !p.path.empty() || !p.name.empty()) {
    bool same = !f.app.empty() && f.proc.pid == p.pid && f.proc.path == p.path && f.proc.name == p.name;
    if (!same) {
      f.histSlot = {};
      f.proc = p;
      f.pid = p.pid;
      f.app = AppKey(p.path, p.name);
      f.appHash = std::hash<std::string_view>{}(f.app);
      f.display = AppDisplayName(p.path, p.name);
      auto it = procs_.find(f.app);
      if (it == procs_.end()) {
        procs_.emplace(f.app, p);
      } else if (it->second.path.empty() && !p.path.empty()) {
        it->second = p;
      }
      auto& set = procSet_[f.app];
      bool seen = std::any_of(set.begin(), set.end(),
                              [&](const Proc& q) { return q.path == p.path && q.name == p.name; });
      if (!seen && set.size() < kMaxProcsPerApp) set.push_back(p);
    }
  }
  if (f.app.empty()) {
    f.histSlot = {};
    f.app = "system";
    f.appHash = std::hash<std::string_view>{}(f.app);
    f.display = AppDisplayName("", "");
  }
}

void Engine::Samples(const std::vector<FlowSample>& batch) {
  std::lock_guard lk(mu_);
  base::Time now = clock_->Now();
  bool wasBaselined = baselined_;
  if (!batch.empty()) baselined_ = true;
  for (const FlowSample& s : batch) {
    auto it = flows_.find(s.key);
    Flow* f;
    if (it == flows_.end()) {
      if (s.closed && s.inTotal == 0 && s.outTotal == 0 && s.inDelta == 0 && s.outDelta == 0) continue;
      ++seq_;
      Flow nf;
      nf.key = s.key;
      nf.id = fmt::format("f{}", seq_);
      nf.zone = zoneOf(s.key);
      nf.proto = ProtoString(s.key.proto);
      nf.local = s.key.local.String();
      nf.remote = s.key.remote.String();
      nf.direction = DirectionString(s.direction);
      nf.first = now;
      if (s.hasTotals && (s.preExisting || !wasBaselined)) {
        nf.lastIn = s.inTotal;
        nf.lastOut = s.outTotal;
      }
      attachProcLocked(nf, s.proc);
      nf.domain = !s.domain.empty() ? s.domain : dns_.lookup(s.key.remote.Address());
      ConnEvent ev;
      ev.time = now;
      ev.event = "connect";
      ev.app = nf.display;
      ev.pid = nf.pid;
      ev.proto = std::string(nf.proto);
      ev.local = nf.local;
      ev.remote = nf.remote;
      ev.domain = nf.domain;
      ev.direction = std::string(nf.direction);
      clog_->Add(std::move(ev));
      f = &flows_.emplace(s.key, std::move(nf)).first->second;
    } else {
      f = &it->second;
      attachProcLocked(*f, s.proc);
    }
    uint64_t din, dout;
    if (s.hasTotals) {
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
    f->secIn += din;
    f->secOut += dout;
    if (!s.state.empty()) f->state = s.state;
    if (!s.domain.empty()) {
      f->domain = s.domain;
    } else if (f->domain.empty()) {
      f->domain = dns_.lookup(s.key.remote.Address());
    }
    f->last = now;
    if (s.closed && !f->closed) {
      f->closed = true;
      f->closedAt = now;
      ConnEvent ev;
      ev.time = now;
      ev.event = "closed";
      ev.app = f->display;
      ev.pid = f->pid;
      ev.proto = std::string(f->proto);
      ev.local = f->local;
      ev.remote = f->remote;
      ev.domain = f->domain;
      ev.in = f->in;
      ev.out = f->out;
      ev.duration = std::chrono::duration<double>(now.Sub(f->first)).count();
      clog_->Add(std::move(ev));
    }
  }
}

bool Engine::appMatchesLocked(const AppMatch& m, const std::string& key) const {
  auto it = procSet_.find(key);
  if (it != procSet_.end() && !it->second.empty()) {
    for (const Proc& p : it->second) {
      if (m.Matches(p)) return true;
    }
    return false;
  }
  auto pit = procs_.find(key);
  if (pit != procs_.end()) return m.Matches(pit->second);
  return false;
}

// ---------------------------------------------------------------------------
// Tick

namespace {

// One app's share of a tick.
struct AppTick {
  App* app = nullptr;  // in the tick's next app table
  bool ignored = false;
  bool counted = false;  // had counted bytes this tick
  uint64_t in = 0;
  uint64_t out = 0;
  const std::string* name = nullptr;
};

// An app key with its hash computed once, when the flow took the key.
struct AppRef {
  std::string_view key;
  size_t hash = 0;
  friend bool operator==(const AppRef& a, const AppRef& b) { return a.key == b.key; }
};
struct AppRefHash {
  size_t operator()(const AppRef& r) const noexcept { return r.hash; }
};

}  // namespace

void Engine::Tick(base::Time now) {
  std::vector<QuotaRule> qrules = quotaRules(now);
  quota_->SetRules(qrules);

  std::string payload;
  {
    std::lock_guard lk(mu_);
    std::unordered_set<std::string> ignored = ignoredAppsLocked(now);
    std::unordered_map<std::string, App> next;
    next.reserve(apps_.size() + 16);
    // Keyed by views of the keys of `next`, whose nodes never move.
    std::unordered_map<AppRef, AppTick, AppRefHash> perApp;
    perApp.reserve(apps_.size() + 16);
    uint64_t tickIn = 0, tickOut = 0;
    tickConns_.clear();
    tickExpired_.clear();

    for (auto it = flows_.begin(); it != flows_.end(); ++it) {
      Flow& f = it->second;
      f.rateIn = 0.4 * f.rateIn + 0.6 * static_cast<double>(f.secIn);
      f.rateOut = 0.4 * f.rateOut + 0.6 * static_cast<double>(f.secOut);
      auto pt = perApp.find(AppRef{f.app, f.appHash});
      if (pt == perApp.end()) {
        App a;
        a.key = f.app;
        auto pit = procs_.find(f.app);
        if (pit != procs_.end()) {
          a.name = AppDisplayName(pit->second.path, pit->second.name);
          a.path = AppPath(pit->second.path);
          a.bundle = pit->second.bundle;
          a.service = pit->second.service;
        } else {
          a.name = AppDisplayName("", "");
        }
        a.ignored = ignored.count(f.app) > 0;
        auto prev = apps_.find(f.app);
        if (prev != apps_.end()) {
          a.in = prev->second.in;
          a.out = prev->second.out;
        }
        auto ait = next.emplace(f.app, std::move(a)).first;
        AppTick t;
        t.app = &ait->second;
        t.ignored = ait->second.ignored;
        pt = perApp.emplace(AppRef{ait->first, f.appHash}, t).first;
      }
      AppTick& at = pt->second;
      bool loop = f.zone == kZoneLoopback;
      bool counts = !loop && !at.ignored;
      if (counts && f.secIn + f.secOut > 0) {
        at.counted = true;
        at.in += f.secIn;
        at.out += f.secOut;
        at.name = &f.display;
        tickConns_.push_back(
            ConnDelta{f.app, f.remote, f.domain, f.proto, f.secIn, f.secOut, &f.histSlot});
      }
      if (counts) {
        tickIn += f.secIn;
        tickOut += f.secOut;
      }
      App& a = *at.app;
      if (!loop) {
        a.rateIn += f.rateIn;
        a.rateOut += f.rateOut;
        a.in += f.secIn;
        a.out += f.secOut;
      }
      if (!f.closed) {
        ++a.flows;
        if (std::find(a.pids.begin(), a.pids.end(), f.pid) == a.pids.end()) a.pids.push_back(f.pid);
      }
      f.secIn = 0;
      f.secOut = 0;
      if (f.closed && now.Sub(f.closedAt) > std::chrono::seconds(30)) tickExpired_.push_back(it);
    }
    // History and quotas count per app: the sum of the app's flows. The
    // apps go first so that a new local day is opened before the
    // endpoints of this second are counted.
    for (const auto& [ref, t] : perApp) {
      if (!t.counted) continue;
      hist_->Add(now, ref.key, t.name ? std::string_view(*t.name) : std::string_view(), t.in, t.out);
      quota_->Add(now, t.app->key, t.in, t.out);
    }
    if (!tickConns_.empty()) hist_->AddConns(now, tickConns_);
    tickConns_.clear();
    for (auto it : tickExpired_) flows_.erase(it);
    tickExpired_.clear();
    for (auto& [key, prev] : apps_) {
      if (next.count(key)) continue;
      App a = std::move(prev);
      a.rateIn *= 0.4;
      a.rateOut *= 0.4;
      if (a.rateIn < 1) a.rateIn = 0;
      if (a.rateOut < 1) a.rateOut = 0;
      a.pids.clear();
      a.flows = 0;
      a.ignored = ignored.count(key) > 0;
      next.emplace(key, std::move(a));
    }
    for (auto& [key, a] : next) {
      Bytes today = hist_->Today(key);
      a.todayIn = today.in;
      a.todayOut = today.out;
      markRulesLocked(a, now);
    }
    apps_ = std::move(next);
    totalIn_ += tickIn;
    totalOut_ += tickOut;
    rateIn_ = 0.4 * rateIn_ + 0.6 * static_cast<double>(tickIn);
    rateOut_ = 0.4 * rateOut_ + 0.6 * static_cast<double>(tickOut);

    engine_internal::Object o;
    o.Set("rateIn", rateIn_);
    o.Set("rateOut", rateOut_);
    o.Set("totalIn", totalIn_);
    o.Set("totalOut", totalOut_);
    o.Set("flows", static_cast<uint64_t>(flows_.size()));
    o.Set("apps", static_cast<uint64_t>(apps_.size()));
    o.Set("pending", static_cast<uint64_t>(pending_.size()));
    o.Set("profile", lastProfile_);
    o.Set("time", now);
    payload = o.Encode();
  }

  std::vector<QuotaAlert> alerts = quota_->Check(now, qrules);
  bool reached = false;
  for (const QuotaAlert& a : alerts) {
    emit("quota", a);
    reached = reached || a.reached;
  }
  if (reached) ApplyPolicy(false);
  emitRaw("tick", std::move(payload));
}

// ---------------------------------------------------------------------------
// Views

namespace {

template <class T>
std::vector<const T*> byRate(const std::vector<const T*>& in) {
  std::vector<const T*> out = in;
  std::sort(out.begin(), out.end(),
            [](const T* a, const T* b) { return a->rateIn + a->rateOut > b->rateIn + b->rateOut; });
  return out;
}

}  // namespace

std::string Engine::Snapshot(bool withFlows) {
  std::lock_guard lk(mu_);
  engine_internal::Object o;
  {
    std::vector<const App*> apps;
    apps.reserve(apps_.size());
    for (const auto& [k, a] : apps_) apps.push_back(&a);
    apps = byRate(apps);
    j::Writer w;
    w.BeginArray();
    for (const App* a : apps) j::Write(w, *a);
    w.EndArray();
    o.SetRaw("apps", w.take());
  }
  if (withFlows) {
    std::vector<const Flow*> flows;
    flows.reserve(flows_.size());
    for (const auto& [k, f] : flows_) flows.push_back(&f);
    flows = byRate(flows);
    j::Writer w;
    w.Reserve(flows.size() * 320 + 2);
    w.BeginArray();
    for (const Flow* f : flows) ToJson(w, *f);
    w.EndArray();
    o.SetRaw("flows", w.take());
  }
  o.Set("rateIn", rateIn_);
  o.Set("rateOut", rateOut_);
  o.Set("totalIn", totalIn_);
  o.Set("totalOut", totalOut_);
  o.Set("since", started_);
  return o.Encode();
}

std::string Engine::Status() {
  std::lock_guard lk(mu_);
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
  o.Set("profile", activeProfileLocked(now));
  o.Set("rateIn", rateIn_);
  o.Set("rateOut", rateOut_);
  o.Set("totalIn", totalIn_);
  o.Set("totalOut", totalOut_);
  o.Set("flows", static_cast<uint64_t>(flows_.size()));
  o.Set("apps", static_cast<uint64_t>(apps_.size()));
  o.Set("pending", static_cast<uint64_t>(pending_.size()));
  o.Set("network", network_);
  o.Set("since", started_);
  uint64_t waiting = 0;
  for (const auto& [id, st] : ruleStatus_) {
    if (st.state == "waiting" || st.state == "partial") ++waiting;
  }
  o.Set("waitingRules", waiting);
  o.Set("configError", configErr_);
  return o.Encode();
}

Policy Engine::CurrentPolicy() {
  std::lock_guard lk(mu_);
  return policy_;
}

std::string Engine::ConfigError() {
  std::lock_guard lk(mu_);
  return configErr_;
}

}  // namespace rr::core
