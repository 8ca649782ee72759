/*
 * Runs one background thread that samples the kernel's sockets, feeds them to the tracker and
 * hands the resulting traffic to a sink; when enforcing, it also keeps the engine's nftables table
 * in step with the policy and the apps' current ports. Start opens the kernel sources, falling
 * back where one is unavailable, then launches the thread; Close stops the thread before freeing
 * what it uses. The mutex mu_ guards policy, tracker and lifecycle flags, enfMu_ the enforcer, and
 * where both are held enfMu_ is taken first. Capability flags are atomics, so Caps takes neither.
 */
#include "linuxmon/backend.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/sys_error.h"

namespace rr::linuxmon {

// Sentinel, so sampleOnce can recognise it with base::Is and stay quiet when Close overtakes a
// refresh.
const base::Error ErrClosed = base::Error::Sentinel("linuxmon: backend closed");

// Built once on first use and alive until the process ends, so reconcile can pass its address on.
// urgentFor uses the same list, so both agree on which apps are exempt.
const monitor::Exemptions& linuxExemptions() {
  static const monitor::Exemptions kLinux = [] {
    monitor::Exemptions e;
    // Where /lib is a link to /usr/lib the same program can be seen under either path, so the
    // systemd services are given under both.
    for (const char* p : {
             "/usr/lib/systemd/systemd-resolved", "/lib/systemd/systemd-resolved",
             "/usr/lib/systemd/systemd-networkd", "/lib/systemd/systemd-networkd",
             "/usr/lib/systemd/systemd-timesyncd", "/lib/systemd/systemd-timesyncd",
             "/usr/sbin/NetworkManager", "/usr/sbin/connmand", "/usr/sbin/dhclient", "/sbin/dhclient",
             "/usr/sbin/dhcpcd", "/sbin/dhcpcd", "/usr/sbin/avahi-daemon", "/usr/sbin/chronyd", "/usr/sbin/ntpd",
             "/usr/sbin/dnsmasq", "/usr/sbin/unbound",
         }) {
      e.paths.push_back(monitor::normPath(p));
    }
    e.users = {"root",   "systemd-resolve", "systemd-network", "systemd-timesync", "avahi",  "_chrony",
               "chrony", "ntp",             "ntpsec",          "dnsmasq",          "unbound"};
    return e;
  }();
  return kLinux;
}

// Depends on its arguments alone, so the text is right only if the caller passes the state
// actually reached. Seven notes result as root, eight otherwise.
std::vector<std::string> capsNotes(bool root, bool udp, CloseMode close, bool bpfListing, bool enforcing) {
  std::vector<std::string> notes = {
      std::string(bpfListing ? "Monitoring reads the kernel's socket list (BPF iterators over the TCP and UDP tables) "
                             : "Monitoring reads the kernel's socket list (sock_diag) ") +
          "about once a second: every TCP and UDP socket of this network namespace, credited to its process through "
          "/proc; an app is its executable path. The first sample after start is a baseline, so connections opened "
          "earlier show traffic from then on.",
      "TCP bytes are socket payload from the kernel's per-socket counters (bytes acknowledged by the peer, bytes "
      "received).",
      close == CloseMode::kHook
          ? "A connection that closes is counted to its end: the kernel reports its final counters as it goes. One "
            "that opens and closes between two samples is credited to the process that opened it (a socket-creation "
            "hook notes each new TCP socket's process, whose program is read as it opens the socket; a process that "
            "exits the instant its connection ends can still be missed), or for an accepted connection to the "
            "listening process."
      : close == CloseMode::kNotifications
          ? "A connection that closes is counted to its end if a sample saw it once (the kernel reports its final "
            "counters as it goes); one that opens and closes between two samples is counted only when accepted by a "
            "listening process, otherwise not at all (the socket-creation hook is not available)."
          : "A connection's bytes after the last sample that saw it are not counted, and a connection that opens and "
            "closes between two samples is not counted at all (following closed connections needs root).",
      udp ? "UDP bytes are datagram payload counted from packet headers (a packet socket that reads headers only) and "
            "matched to the sockets by port; sockets sharing a local port are each shown the port's traffic."
          : "UDP sockets are listed per app, but their bytes are not counted (that needs root).",
      "A socket shared by several processes (inherited across fork or exec) is credited to the process that "
      "started first.",
      enforcing
          ? "Blocks, allows, the block-all, block-LAN and block-internet switches and default deny are enforced by "
            "one nftables table of the engine's own (inet rarorere; no other table is touched), removed when the "
            "engine stops and at the next start after a crash. Per-app rules name the app's current local ports "
            "(its outgoing ports outbound, its serving ports inbound), refreshed at most once a second and at once "
            "when a blocked app opens a connection: a brand-new connection of a blocked app can pass for up to about "
            "a second. Loopback is blocked only by a rule that names its addresses."
          : "Blocks are not enforced: the engine enforces only as the service, as root.",
      "Speed limits are not enforced on Linux yet, Ask does not hold connections, and connections cannot be "
      "closed.",
  };
  if (!root) {
    notes.push_back(
        "Not running as root: only this user's processes can be credited; other users' sockets are left out.");
  }
  return notes;
}

// Opens nothing yet. As root, udp_ and closeMode_ start at the best case and Start lowers them
// when an opening fails. Both are computed from root_, which must therefore be declared before
// them.
Backend::Backend(Options opts, Hooks hooks)
    : opts_(std::move(opts)),
      clock_(hooks.clock ? *hooks.clock : base::SystemWaitClock()),
      root_(hooks.root ? *hooks.root : ::geteuid() == 0),
      udp_(root_),
      closeMode_(root_ ? CloseMode::kHook : CloseMode::kNone),
      sampler_(opts_.procRoot) {}

// Harmless after an explicit Close: by then there is no thread to join and no enforcer to clean
// up.
Backend::~Backend() { (void)Close(); }

std::unique_ptr<Backend> newBackend(Options opts, Hooks hooks) {
  return std::make_unique<Backend>(std::move(opts), hooks);
}

std::string Backend::Name() { return "linux"; }

core::Caps Backend::Caps() {
  core::Caps c;
  c.monitor = true;
  // Each flag is read once into a local, so the fields, notes and mechanism of one answer agree
  // even if Start changes a flag meanwhile.
  const bool udp = udp_.load();
  c.monitorUdp = udp;
  const bool enforcing = enforcing_.load();
  c.block = enforcing;
  c.blockInbound = enforcing;
  // Stays false for a root engine whose nftables could not be opened, since more rights would not
  // help there.
  c.needsAdmin = opts_.enforce && !root_;
  const CloseMode close = closeMode_.load();
  const bool bpf = bpfListing_.load();
  c.notes = capsNotes(root_, udp, close, bpf, enforcing);
  c.mechanism = std::string(bpf ? "BPF socket iterators" : "sock_diag") + " + /proc" +
                (close == CloseMode::kHook ? " + socket-creation hook (BPF)" : "") +
                (enforcing ? " + nftables (inet rarorere)" : "");
  return c;
}

// Only a missing sink, a sampler that cannot open, or a wrong lifecycle state fails Start. Other
// openings that fail are logged and reduce what Caps reports.
base::Error Backend::Start(const base::ContextPtr& ctx, core::Sink* sink) {
  if (!sink) return base::Error::New("linuxmon: Start needs a sink");
  // The kernel interface is checked before the task starts, so a system
  // without it fails Start with the reason.
  if (base::Error err = sampler_.Open()) return err;
  {
    base::MutexLock lk(mu_);
    if (started_ || closed_) return closed_ ? ErrClosed : base::Error::New("linuxmon: already started");
  }
  // Set before the openings below so that their messages reach the sink when no log function was
  // given.
  sink_.store(sink);
  if (root_) {
    const char* listing = std::getenv("RARORERE_LINUX_LISTING");
    // Only this exact value skips the BPF attempt; unset or anything else tries BPF first and
    // falls back to sock_diag.
    if (listing && std::string_view(listing) == "sock_diag") {
      emit("info", "sockets are listed with sock_diag (RARORERE_LINUX_LISTING)");
    } else if (base::Result<std::unique_ptr<SockIter>> it = SockIter::Open(); it.ok()) {
      sockIter_ = std::move(*it);
      // The sampler gets a plain pointer while Backend keeps ownership, so Close must clear the
      // pointer before freeing the object.
      sampler_.setSockIter(sockIter_.get());
      bpfListing_.store(true);
    } else {
      emit("info", fmt::format("sockets are listed with sock_diag: {}", it.error().message()));
    }
  }
  if (root_) {
    base::Result<std::unique_ptr<UdpCounter>> udp = UdpCounter::Open();
    if (udp.ok()) {
      udpCounter_ = std::move(*udp);
      sampler_.setUdpCounter(udpCounter_.get());
    } else {
      udp_.store(false);
      emit("warn", fmt::format("UDP bytes are not counted: {}", udp.error().message()));
    }
  } else {
    udp_.store(false);
  }
  if (root_) {
    base::Result<std::unique_ptr<SockHook>> hook = SockHook::Open();
    if (!hook.ok()) emit("warn", fmt::format("connections opened and closed between two samples are not counted: {}",
                                             hook.error().message()));
    // Read before the hook is moved into CloseWatch. Hook and watch together give kHook, a watch
    // without the hook kNotifications, and no watch kNone, whatever became of the hook.
    const bool hooked = hook.ok();
    base::Result<std::unique_ptr<CloseWatch>> w =
        CloseWatch::Open(hooked ? std::move(*hook) : nullptr, opts_.procRoot);
    if (w.ok()) {
      closeWatch_ = std::move(*w);
      sampler_.setCloseWatch(closeWatch_.get());
      closeMode_.store(hooked ? CloseMode::kHook : CloseMode::kNotifications);
    } else {
      closeMode_.store(CloseMode::kNone);
      emit("warn", fmt::format("closed connections are not followed: {}", w.error().message()));
    }
  } else {
    closeMode_.store(CloseMode::kNone);
  }
  if (opts_.enforce && !root_) {
    emit("warn", "blocks are not enforced: that needs root");
  } else if (opts_.enforce) {
    base::Result<std::unique_ptr<linuxfw::Nft>> nft = linuxfw::OpenNft();
    if (!nft.ok()) {
      emit("error", fmt::format("blocks are not enforced: {}", nft.error().message()));
    } else {
      base::MutexLock lk(enfMu_);
      nft_ = std::move(*nft);
      const linuxfw::LogFn log = [this](std::string_view level, std::string_view m) { emit(level, std::string(m)); };
      enf_ = std::make_unique<linuxfw::Enforcer>(*nft_, linuxfw::statePathFor(opts_.dataDir), log);
      // A crashed run's table goes before anything is enforced again.
      if (base::Error err = enf_->removeLeftovers(false)) {
        emit("warn", fmt::format("removing an earlier run's rules: {}", err.message()));
      }
      // Set last: Apply and sampleOnce take this flag to mean that enf_ is ready. A failed removal
      // of leftovers does not prevent it.
      enforcing_.store(true);
    }
  }
  base::MutexLock lk(mu_);
  // Checked again because mu_ was free during the openings, when another thread may have called
  // Close or Start.
  if (closed_) return ErrClosed;
  if (started_) return base::Error::New("linuxmon: already started");
  started_ = true;
  sink_.store(sink);
  // The derived context ends the loop when either the caller's context or Close cancels it.
  auto [taskCtx, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  task_ = std::thread([this, c = taskCtx] { loop(c); });
  return {};
}

// Wake-ups keep to a fixed grid. With a one-second interval from 0, a sample taking 0.3 s is
// followed by one at 1.0, not 1.3; one taking 2.5 s moves the next to 3.5.
void Backend::loop(const base::ContextPtr& ctx) {
  auto next = clock_.Mono();
  while (!ctx->Done()) {
    sampleOnce();
    next += kInterval;
    const auto now = clock_.Mono();
    if (next <= now) next = now + kInterval;  // fell behind: no catching up
    (void)clock_.WaitUntil(ctx, next, nullptr);
  }
}

void Backend::sampleOnce() {
  if (base::Error err = sampler_.Sample(rows_)) {
    // A repeating failure is logged once; a different message, or the same one after a successful
    // sample, is logged again.
    if (err.message() != lastError_) emit("warn", fmt::format("listing sockets: {}", err.message()));
    lastError_ = err.message();
    return;
  }
  lastError_.clear();
  if (closeWatch_) {
    // Lost notifications mean closed connections were not counted: said at
    // most once a minute.
    const CloseWatch::Stats st = closeWatch_->stats();
    // Counted from the last warning, as closeSeen_ moves only when one is logged. If 3 are lost
    // and reported, then 2 more ten seconds later, those 2 wait out the minute and the next
    // warning shows the total of 5.
    const uint64_t lost = (st.overflows - closeSeen_.overflows) + (st.lost - closeSeen_.lost);
    const auto now = clock_.Mono();
    if (lost > 0 && (!lastOverflowLog_ || now - *lastOverflowLog_ >= std::chrono::minutes(1))) {
      emit("warn", fmt::format("closed connections were missed ({} overflows of the kernel's notifications, {} "
                               "dropped so far); their last bytes are not counted",
                               st.overflows, st.lost));
      lastOverflowLog_ = now;
      closeSeen_ = st;
    }
  }
  // When the process can no longer be looked up, its row still gets the pid and the name the
  // tracker supplied, with every other field reset.
  const monitor::Tracker::LookupFunc lookup = [this](int pid, std::string_view name, core::Proc& out) {
    if (!sampler_.Lookup(pid, out)) {
      out = core::Proc{};
      out.pid = pid;
      out.name = std::string(name);
    }
  };
  // Decided under mu_ but acted on after its release, because reconcile takes enfMu_ and then mu_
  // itself.
  bool due = false;
  {
    base::MutexLock lk(mu_);
    if (closed_) return;
    // The second flag is true until a first sample succeeds, marking the baseline. The result is a
    // reference into the tracker, so it is used only while mu_ is held.
    monitor::UpdateResult& res = tracker_.update(rows_, monitor::UpdateFlags{true, !sampled_, false}, lookup);
    if (enforcing_.load() && policy_.enforce) {
      // Stays set until reconcile clears it. With the last refresh at 10.0, a change seen at 10.6
      // is not yet due and is picked up by the sample at 11.6.
      if (res.changed) portsDirty_ = true;
      // A blocked app's new connection is cut at once; other port changes
      // wait out the second since the last refresh.
      due = urgentFor(res.created) || (portsDirty_ && clock_.Mono() - lastRules_ >= kInterval);
    }
    // Swapping takes the samples out without copying, so the sink is called below with no lock
    // held.
    batch_.swap(res.samples);
  }
  sampled_ = true;
  if (due) {
    base::Error err = reconcile();
    if (err && !base::Is(err, ErrClosed)) emit("error", fmt::format("updating the firewall rules: {}", err.message()));
  }
  if (core::Sink* sink = sink_.load(); sink && !batch_.empty()) sink->Samples(batch_);
}

// Needs mu_ held, as it reads policy_. A block counts by its app alone, so one limited to certain
// addresses also triggers a refresh for a connection elsewhere.
bool Backend::urgentFor(const std::vector<monitor::Flow*>& created) {
  const int self = static_cast<int>(::getpid());
  for (const monitor::Flow* f : created) {
    if (f->pid == 0 || f->pid == self || monitor::appKey(f->proc).empty()) continue;
    for (const core::Block& b : policy_.blocks) {
      // Machine-wide blocks are passed over: they are not tied to one app's ports, so a new
      // connection does not make them stale.
      if (!b.app.IsMachine() && monitor::matchApp(b.app, f->proc)) return true;
    }
    if (policy_.defaultDeny && !monitor::systemExempt(linuxExemptions(), f->proc) &&
        !monitor::appInSet(policy_.knownApps, f->proc)) {
      return true;
    }
  }
  return false;
}

base::Error Backend::reconcile() {
  // Held until the rules are loaded, so Apply and the sampling thread take turns. The policy is
  // copied after this lock is won, so a caller that had to wait loads the newest one.
  base::MutexLock elk(enfMu_);
  if (!enf_) return {};
  linuxfw::FwInput in;
  {
    base::MutexLock lk(mu_);
    // Close sets closed_ before it removes the table, so a late refresh cannot put the rules back.
    if (closed_) return ErrClosed;
    in.policy = policy_;
    in.procs = tracker_.procSockets();
    portsDirty_ = false;
    lastRules_ = clock_.Mono();
  }
  in.self = static_cast<int>(::getpid());
  in.exempt = &linuxExemptions();
  return enf_->reconcile(in);
}

int Backend::enforcerBatchesForTest() {
  base::MutexLock lk(enfMu_);
  return enf_ ? enf_->batches() : 0;
}

// The policy is stored even when it cannot be enforced. One with enforce off still goes to
// reconcile, which is how rules already loaded come off; sampleOnce skips such policies.
base::Error Backend::Apply(const core::Policy& policy) {
  {
    base::MutexLock lk(mu_);
    if (closed_) return ErrClosed;
    policy_ = policy;
  }
  if (!opts_.enforce) return {};  // the child engine watches only: Caps says so
  if (!enforcing_.load()) return policy.enforce ? base::ErrNeedAdmin : base::Error();
  return reconcile();
}

// Connections are not held for an answer here, so any id is unknown and gets an error.
base::Error Backend::Decide(uint64_t id, bool) {
  return base::Errorf("linuxmon: no pending request {}", id);
}

base::Error Backend::Kill(const core::FlowKey&) {
  return base::Error::New("linuxmon: closing a single connection is not supported on Linux yet");
}

base::Error Backend::Close() {
  base::CancelFunc cancel;
  std::thread task;
  {
    // Cancel function and thread are moved out so the join happens without mu_, which sampleOnce
    // needs to finish; joining under it would deadlock.
    base::MutexLock lk(mu_);
    closed_ = true;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    task = std::move(task_);
  }
  if (cancel) cancel();
  if (task.joinable()) {
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();
      return {};
    }
    task.join();
  }
  // The task is over: the packet socket can go now.
  sampler_.setUdpCounter(nullptr);
  udpCounter_.reset();
  sampler_.setCloseWatch(nullptr);
  closeWatch_.reset();  // detaches the hook
  sampler_.setSockIter(nullptr);
  sockIter_.reset();
  // Waits for a refresh in progress in Apply, so cleanup runs after its rules are loaded.
  base::MutexLock lk(enfMu_);
  if (!enf_) return {};
  base::Error err = enf_->cleanup();
  if (err) emit("error", fmt::format("removing the firewall rules: {}", err.message()));
  // Dropped before nft_, which it was built on, and even when cleanup failed: the error is
  // returned this once, and a later Close reports success.
  enf_.reset();
  nft_.reset();
  enforcing_.store(false);
  return err;
}

// The log function, if given, replaces the sink rather than adding to it. With neither set, the
// message is dropped.
void Backend::emit(std::string_view level, std::string message) {
  if (opts_.log) {
    opts_.log(level, message);
    return;
  }
  if (core::Sink* sink = sink_.load()) sink->Log(level, message);
}

}  // namespace rr::linuxmon
