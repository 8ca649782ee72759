/*
 * Runs the monitoring tasks and turns policies and answered questions into pf and dummynet state,
 * which it removes again at the end. Apply and Decide first change the state under mu_, then call
 * reconcile, which takes a snapshot of policy, sockets and answers and hands it to the enforcer.
 * One-time setup happens in init, from whichever of Start and Apply comes first, and its error is
 * kept for later calls. Close marks the backend closed, stops the tasks, cleans up and gives the
 * instance lock back, in that order, so a later reconciliation is refused.
 */
#include "darwin/backend.h"

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/mutex.h"
#include "core/match.h"
#include "darwin/pf_anchor.h"
#include "darwin/pipes.h"

namespace rr::darwin {

const base::Error ErrClosed = base::Error::Sentinel("darwin: backend closed");

const std::vector<std::string>& capsNotes() {
  static const std::vector<std::string> notes = {
      "Monitoring uses nettop: TCP and UDP sockets per process with byte counts (socket payload); the first sample "
      "after start is a baseline, so connections opened earlier show traffic from then on.",
      "pf cannot identify processes: per-app limits and blocks follow the app's current local ports, which nettop "
      "reports about once a second. A new connection passes unshaped and unblocked for its first 1-2 seconds, so "
      "blocking an app or denying it stops longer connections but not short requests (a quick curl, a new process "
      "that finishes at once). Stopping connections at connect time needs a Network Extension content filter.",
      "Ask cannot pause a connection: the app's first new connection may get through; the app is then blocked until "
      "you answer, and must retry after Allow.",
      "Download limits delay or drop packets after they arrive (dummynet in), so TCP and QUIC slow down with some "
      "overshoot when a transfer starts.",
      "Each packet goes through one dummynet pipe: an app's own limit takes precedence over a whole-machine limit; "
      "several limits for one app are merged (the tightest rate wins per direction). Whole-machine limits apply on "
      "the physical interfaces only, so VPN traffic counts once, as the encrypted traffic of the VPN, including that "
      "of apps with their own limit. Loopback traffic is never limited.",
      "Block unknown apps and Ask for every app never block the system services the network depends on "
      "(mDNSResponder, configd, networkd, trustd, timed).",
      "Inbound UDP blocks cover only ports that serve (fixed ports below 49152 and ports the app also listens on "
      "with TCP), so replies to this Mac's own DNS, QUIC and VPN traffic still arrive.",
      "Sockets that share a local port (SO_REUSEPORT, e.g. mDNS on 5353) are limited and blocked together.",
      "Individual connections cannot be closed, priorities are not supported, and domain names are not available.",
      "Rules live in the pf anchor com.apple/250.VornLimiter; other pf users (VPN clients, Network Link Conditioner, "
      "Murus, Docker) can interfere.",
  };
  return notes;
}

// The first form names the columns it wants with -J; the second leaves that option out and takes
// nettop's own set.
const std::vector<std::vector<std::string>>& nettopForms() {
  static const std::vector<std::vector<std::string>> forms = {
      {"-L", "0", "-s", "1", "-x", "-n", "-J", "time,interface,state,bytes_in,bytes_out"},
      {"-L", "0", "-s", "1", "-x", "-n"},
  };
  return forms;
}

namespace {

// Entries set to false are dropped, so they cannot cancel another spelling: {"/Apps/X": true,
// "/apps/x": false} gives the single key "/apps/x" set to true.
core::AppSet lowerKeys(const core::AppSet& in) {
  core::AppSet out;
  for (const auto& [key, set] : in) {
    if (set) out[core::foldCase(key)] = true;
  }
  return out;
}

}  // namespace

core::Policy clonePolicy(const core::Policy& p) {
  core::Policy out = p;  // the lists and their members are values: a deep copy
  out.askApps = lowerKeys(p.askApps);
  out.knownApps = lowerKeys(p.knownApps);
  return out;
}

// The initialisers depend on the order of the fields in the class: run_ and clock_ must exist
// before enf_ and procs_ use them. clock_ is a reference, so a clock passed in the hooks must
// outlive the backend. As root with monitorOnly set, userRoot_ is true but root_ is false.
Backend::Backend(Options opts, Hooks hooks)
    : opts_(std::move(opts)),
      run_(opts_.runner ? opts_.runner : NewToolRunner()),
      clock_(hooks.clock ? *hooks.clock : base::SystemWaitClock()),
      userRoot_(hooks.root ? *hooks.root : ::geteuid() == 0),
      root_(userRoot_ && !opts_.monitorOnly),
      self_(static_cast<int>(::getpid())),
      nettopArgs_(nettopForms()),
      listIfaces_(hooks.listIfaces ? std::move(hooks.listIfaces) : std::function<std::vector<std::string>()>(physicalIfaces)),
      enf_(*run_, effectiveAnchor(opts_.anchor), statePathFor(opts_.dataDir),
           [this](std::string_view level, std::string_view message) { emit(level, std::string(message)); },
           PipeTable(effectivePipeBase(opts_.pipeBase), PipeTable::kCount),
           opts_.fs ? *opts_.fs : base::OSFileSystem()),
      procs_(*run_, hooks.execPath ? std::move(hooks.execPath) : ProcResolver::ExecPathFunc(sysExecPath), clock_) {}

// Both tasks use this object, and destroying a std::thread that is still joinable ends the
// program, so the joins must finish even when Close gave up waiting.
Backend::~Backend() {
  (void)Close();
  if (reader_.joinable()) reader_.join();
  if (main_.joinable()) main_.join();
}

std::unique_ptr<Backend> newBackend(Options opts, Hooks hooks) {
  return std::make_unique<Backend>(std::move(opts), std::move(hooks));
}

std::string Backend::Name() { return "darwin"; }

core::Caps Backend::Caps() {
  core::Caps c;
  c.monitor = true;
  c.monitorUdp = true;
  c.limitOut = true;
  c.limitIn = true;
  c.limitPerConn = true;
  c.block = true;
  c.blockInbound = true;
  c.ask = true;
  c.askHolds = false;
  c.priorities = false;
  c.killConnection = false;
  c.domainNames = false;
  c.needsAdmin = true;
  c.notes = capsNotes();
  c.mechanism = "nettop + pf + dummynet";
  return c;
}

// Works once per object: started_ stays true when init fails, so a second call reports "already
// started" and does not retry.
base::Error Backend::Start(const base::ContextPtr& ctx, core::Sink* sink) {
  if (!sink) return base::Error::New("darwin: Start needs a sink");
  base::ContextPtr taskCtx;
  {
    base::MutexLock lk(mu_);
    if (closed_) return ErrClosed;
    if (started_) return base::Error::New("darwin: already started");
    started_ = true;
    // Stored before init so that messages from locking and recovery already have a sink to go to.
    sink_.store(sink);
    auto [c, cancel] = base::WithCancel(ctx);
    taskCtx = c;
    cancel_ = cancel;
    nettopDown_ = clock_.Mono();
  }
  if (!userRoot_) logf("info", "not running as root: monitoring only (pf and dnctl need root)");
  // Called without mu_ because init takes enfMu_ and mu_ itself; a Close can therefore slip in
  // before the lock is taken again below.
  init();
  if (base::Error err = initError()) {
    cancelTasks();
    return err;
  }
  auto queue = std::make_shared<ObservationQueue>(4);
  base::MutexLock lk(mu_);
  if (closed_) {
    // Close ran while init did: it found no tasks to stop.
    lk.Unlock();
    cancelTasks();
    return ErrClosed;
  }
  queue_ = queue;
  // Set before the threads exist, or a task that ends at once would take the count to -1. Sharing
  // the mu_ section with queue_ means Close sees both or neither.
  running_.store(2);
  reader_ = std::thread([this, taskCtx, queue] {
    nettopLoop(taskCtx, *queue);
    // Counted down before the notification, so that a woken Close reads the new number.
    running_.fetch_sub(1);
    tasksDone_.Notify();
  });
  main_ = std::thread([this, taskCtx, queue] {
    mainLoop(taskCtx, *queue);
    running_.fetch_sub(1);
    tasksDone_.Notify();
  });
  return {};
}

// A second caller waits until the first has finished, then reads the outcome through initError.
// With an empty dataDir there is no lock to take and recovery runs directly.
void Backend::init() {
  std::call_once(initOnce_, [this] {
    if (!root_) return;
    if (!opts_.dataDir.empty()) {
      base::Result<FileLock> held = lock();
      if (!held.ok()) {
        {
          base::MutexLock lk(mu_);
          initErr_ = held.error();
        }
        logf("error", "{}", held.error());
        return;
      }
      base::MutexLock lk(mu_);
      lock_ = std::move(*held);
    }
    // Reached only after the lock step, so a second engine on the same folder leaves the running
    // one's rules alone.
    recoverInstalled();
  });
}

void Backend::cancelTasks() {
  base::CancelFunc cancel;
  {
    base::MutexLock lk(mu_);
    cancel = cancel_;
  }
  // Called after mu_ is released, because cancelling can run context callbacks that take the
  // queue's lock.
  if (cancel) cancel();
}

base::Error Backend::initError() {
  base::MutexLock lk(mu_);
  return initErr_;
}

base::Result<FileLock> Backend::lock() {
  const std::string& dir = opts_.dataDir;
  if (base::Error err = base::MakeDirs(dir, 0700)) logf("warn", "creating {}: {}", dir, err);
  const std::string path = dir + "/" + kLockFileName;
  base::Result<FileLock> taken = lockFile(path);
  if (taken.ok()) return taken;
  if (base::Is(taken.error(), ErrLockHeld)) {
    return base::Wrapf(ErrAnotherEngine, "{} (it holds {}); this one does not touch pf or dummynet",
                       ErrAnotherEngine.message(), path);
  }
  logf("warn", "single-instance lock {}: {}", path, taken.error());
  // An empty lock counts as success: a folder that cannot be written, for example, costs a warning
  // and init goes on to recovery.
  return FileLock();
}

void Backend::recoverInstalled() {
  base::MutexLock lk(enfMu_);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kOpTimeout);
  enf_.recover(ctx);
  cancel();
}

// May come before Start, since it runs init itself. The policy stays stored when reconcile fails,
// so the next reconciliation uses it again.
base::Error Backend::Apply(const core::Policy& policy) {
  init();
  if (base::Error err = initError()) return err;
  {
    core::Policy copy = clonePolicy(policy);
    base::MutexLock lk(mu_);
    if (closed_) return ErrClosed;
    policy_ = std::move(copy);
    asks_.policyApplied();
    applied_ = true;
  }
  // The 30 s start here and include the wait for enfMu_: 12 s behind another reconciliation leave
  // 18 s for the tools.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kOpTimeout);
  base::Error err = reconcile(ctx);
  cancel();
  return err;
}

// An unknown id and a closed backend give the same error. A known answer takes effect through
// reconcile, which reads the blocked and allowed apps afresh.
base::Error Backend::Decide(uint64_t id, bool allow) {
  bool known = false;
  {
    base::MutexLock lk(mu_);
    if (!closed_) known = asks_.decide(id, allow, clock_.Now());
  }
  if (!known) return base::Errorf("darwin: no pending request {}", id);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kOpTimeout);
  base::Error err = reconcile(ctx);
  cancel();
  return err;
}

base::Error Backend::Kill(const core::FlowKey&) {
  return base::Error::New("darwin: closing a single connection is not supported by the pf backend");
}

// Later calls return the first call's result, and a concurrent one waits for it.
base::Error Backend::Close() {
  std::call_once(closeOnce_, [this] { closeErr_ = closeOnce(); });
  return closeErr_;
}

base::Error Backend::closeOnce() {
  bool touched = false;
  bool tasks = false;
  base::CancelFunc cancel;
  {
    base::MutexLock lk(mu_);
    // Set before anything is stopped: a reconciliation that gets enfMu_ after the cleanup sees it
    // and installs nothing.
    closed_ = true;
    touched = started_ || applied_;
    tasks = queue_ != nullptr;
    cancel = cancel_;
  }
  if (cancel) cancel();
  bool stuck = false;
  if (tasks) {
    // One deadline covers both tasks: if the first ends after 2 s, the other has 3 s left.
    const SteadyTime deadline = clock_.Mono() + kCloseWait;
    while (running_.load() > 0) {
      // The count is read again after a timeout, so a task that ended right at the deadline is not
      // reported as stuck.
      if (clock_.WaitUntil(nullptr, deadline, &tasksDone_) == base::WaitResult::kTime && running_.load() > 0) {
        logf("warn", "monitor did not stop within 5 s");
        stuck = true;
        break;
      }
    }
  }

  FileLock held;
  base::Error initErr;
  {
    base::MutexLock lk(mu_);
    held = std::move(lock_);
    initErr = initErr_;
  }
  base::Error err;
  // Skipped when neither Start nor Apply got going, without enforcement rights, or after a failed
  // init, when the rules may belong to another engine. Taking enfMu_ waits for a reconciliation
  // already under way.
  if (touched && root_ && !initErr) {
    base::MutexLock lk(enfMu_);
    auto [ctx, cancelOp] = base::WithTimeout(base::Background(), kOpTimeout);
    err = enf_.cleanup(ctx);
    cancelOp();
  }
  // Released after the cleanup, so the next engine cannot install rules that this one would then
  // remove.
  held.release();
  // A task that is still running must not reach an engine that may be gone
  // once Close has returned.
  if (stuck) sink_.store(nullptr);
  return err;
}

// Holding enfMu_ from snapshot to tools keeps an older snapshot from overwriting a newer one.
base::Error Backend::reconcile(const base::ContextPtr& ctx) {
  base::MutexLock enfLock(enfMu_);
  std::vector<std::string> ifaces;
  if (root_) ifaces = listIfaces_();
  AnchorInput input;
  std::vector<PipeWant> wanted;
  {
    base::MutexLock lk(mu_);
    if (closed_) return ErrClosed;
    // Cleared in the same mu_ section as the snapshot, so a change marked while the tools run
    // stays marked for the next round.
    portsDirty_ = false;
    if (initErr_) return initErr_;
    if (!root_) return policy_.enforce ? ErrNeedRoot : base::Error();
    ifaces_ = ifaces;
    // One time for both queries, so blocked and allowed apps are judged at the same instant.
    const base::Time now = clock_.Now();
    input.policy = policy_;
    input.procs = tracker_.procSockets();
    input.blocked = asks_.blocked(now);
    input.allowed = asks_.heldKeys(now, true);
    input.self = self_;
    input.ifaces = std::move(ifaces);
    wanted = wantedPipes(policy_);
    // Stamped before the tools run, so a failed attempt counts too.
    lastRules_ = clock_.Mono();
  }
  return enf_.reconcile(ctx, wanted, std::move(input));
}

void Backend::emit(std::string_view level, std::string message) {
  if (opts_.log) {
    opts_.log(level, message);
    return;
  }
  // The pointer is read once, because Close may set it to null between a test and a second read.
  // Without a log function or a sink the message is dropped.
  if (core::Sink* sink = sink_.load()) sink->Log(level, message);
}

// A suppressed message does not move the stored time: with calls at 0, 40 and 70 s under one key,
// the first and third pass.
bool Backend::allowLog(const std::string& key) {
  const SteadyTime now = clock_.Mono();
  base::MutexLock lk(logMu_);
  auto it = logLast_.find(key);
  if (it != logLast_.end() && now - it->second < kLogEvery) return false;
  logLast_[key] = now;
  return true;
}

bool Backend::since(const std::optional<SteadyTime>& t, base::Duration d) const {
  // The bound is inclusive, and an unset time makes a first periodic step due at once.
  return !t || clock_.Mono() - *t >= d;
}

bool Backend::portsDirtyForTest() {
  base::MutexLock lk(mu_);
  return portsDirty_;
}

std::vector<std::string> Backend::ifacesForTest() {
  base::MutexLock lk(mu_);
  return ifaces_;
}

}  // namespace rr::darwin
