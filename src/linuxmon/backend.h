// The Linux backend: watches every TCP and UDP socket of every process of
// this network namespace from the kernel about once a second (Sampler) and
// tracks them into the engine's Sink as the macOS backend does (the same
// monitor::Tracker). With Options::enforce (the service; never the child
// engine) and as root it also enforces the Policy's blocks, allows, zone
// switches and default deny through the nftables table of linuxfw (speed
// limits not yet); it asks nothing and closes no connection.
//
//   auto b = linuxmon::newBackend({.log = log, .enforce = true, .dataDir = dir});
//   b->Start(ctx, &engine);   // removes a crashed run's table; one task: sample, track, report
//   b->Apply(policy);         // renders the table and brings nftables in line
//   ...
//   b->Close();               // stops the task, removes the table
//
// Per-app rules name the apps' current local ports: the table's port sets
// are brought in line with the samples at most once a second, and at once
// when a sample shows a new connection of an app a rule blocks, so a brand
// new connection of a blocked app can pass for up to about a second.
//
// As root it lists the sockets with BPF iterators (SockIter), whose cost
// follows the number of sockets rather than the size of the kernel's
// tables, and falls back to sock_diag where BPF is refused (another user,
// an older kernel, no BTF) or when RARORERE_LINUX_LISTING=sock_diag. As
// root it also sees every process's sockets, counts UDP bytes with a
// header-only packet socket (UdpCounter), and follows TCP sockets as the
// kernel destroys them (CloseWatch), with a socket-creation hook (SockHook)
// that names the creator of a connection that opens and closes between two
// samples; as another user only its own processes' sockets can be credited
// (the others' /proc entries are closed), UDP bytes are not counted and a
// connection's bytes after its last sample are lost.
//
// Thread safety: every public member may be called from any thread. Locks,
// taken in this order when nested: enfMu_ (serialises every use of the
// enforcer, held while nftables is changed), then mu_ (the state; never held
// while the Sink is called nor while nftables is changed).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/wait_clock.h"
#include "core/records.h"
#include "linuxfw/enforce.h"
#include "linuxmon/sampler.h"
#include "monitor/apps.h"
#include "monitor/tracker.h"

namespace rr::linuxmon {

// "linuxmon: backend closed"
extern const base::Error ErrClosed;

struct Options {
  base::LogFunc log;              // null: the Sink's Log
  std::string procRoot = "/proc";
  // Enforce the Policy (needs root): only the service does; the child
  // engine watches. Off: nftables is never touched.
  bool enforce = false;
  std::string dataDir;            // the enforcer's state file; "" = none
};

struct Hooks {
  const base::WaitClock* clock = nullptr;  // null: the system clock
  std::optional<bool> root;                // null: the effective user id is 0
};

// The Linux system services the network depends on (the resolver, DHCP
// clients, the network managers, the time services, mDNS), run as root or
// their own system users.
const monitor::Exemptions& linuxExemptions();

// How destroyed TCP sockets are followed.
enum class CloseMode {
  kNone,           // not at all
  kNotifications,  // the kernel's destroy notifications, paired with the samples
  kHook,           // those and the socket-creation hook
};

// The notes of Caps for a root or an ordinary user, whether UDP bytes are
// counted, how closed connections are followed, and whether the sockets
// are listed with BPF (else sock_diag).
std::vector<std::string> capsNotes(bool root, bool udp, CloseMode close, bool bpfListing = false,
                                   bool enforcing = false);

class Backend final : public core::Backend {
 public:
  static constexpr base::Duration kInterval = std::chrono::seconds(1);

  explicit Backend(Options opts, Hooks hooks = {});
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

  // One observation into the tracker and the Sink. The monitor task calls
  // it every kInterval; call without any lock held, from one thread.
  void sampleOnce();

  // Batches the enforcer ran so far (0 without one).
  int enforcerBatchesForTest() EXCLUDES(enfMu_);

 private:
  void loop(const base::ContextPtr& ctx);
  void emit(std::string_view level, std::string message);
  // Brings the table in line with the policy and the current sockets.
  base::Error reconcile() EXCLUDES(enfMu_, mu_);
  // Whether a new flow belongs to an app a rule blocks.
  bool urgentFor(const std::vector<monitor::Flow*>& created) REQUIRES(mu_);

  const Options opts_;
  const base::WaitClock& clock_;
  const bool root_;
  std::atomic<core::Sink*> sink_{nullptr};
  std::atomic<bool> udp_;  // UDP bytes are counted (until Start: expected, as root)
  std::atomic<CloseMode> closeMode_;  // until Start: expected, as root
  std::atomic<bool> bpfListing_{false};  // the sockets come from SockIter

  // Lock order: before mu_.
  base::Mutex enfMu_;
  std::unique_ptr<linuxfw::Nft> nft_ GUARDED_BY(enfMu_);
  std::unique_ptr<linuxfw::Enforcer> enf_ GUARDED_BY(enfMu_);
  std::atomic<bool> enforcing_{false};  // the enforcer is set up

  // Lock order: after enfMu_.
  base::Mutex mu_;
  core::Policy policy_ GUARDED_BY(mu_);
  bool portsDirty_ GUARDED_BY(mu_) = false;
  base::SteadyTime lastRules_ GUARDED_BY(mu_){};
  monitor::Tracker tracker_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  base::CancelFunc cancel_ GUARDED_BY(mu_);
  std::thread task_ GUARDED_BY(mu_);

  // Owned by the thread running sampleOnce (set up by Start before).
  std::unique_ptr<UdpCounter> udpCounter_;
  std::unique_ptr<CloseWatch> closeWatch_;
  std::unique_ptr<SockIter> sockIter_;
  CloseWatch::Stats closeSeen_;         // the watch's counters at the last report
  std::optional<base::SteadyTime> lastOverflowLog_;
  Sampler sampler_;
  std::vector<monitor::SockRow> rows_;
  std::vector<core::FlowSample> batch_;
  bool sampled_ = false;
  std::string lastError_;
};

std::unique_ptr<Backend> newBackend(Options opts, Hooks hooks = {});

}  // namespace rr::linuxmon
