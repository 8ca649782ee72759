// The host layer: one record bundling what reading the machine's network
// facts depends on (the operating system, how to run a command, the clock
// the watcher waits on), the current network's identity and the watcher that
// reports its changes.
//
//   sysnet::NetworkResult r = sysnet::Local().CurrentNetwork(ctx);
//   auto q = sysnet::Local().WatchNetwork(ctx, std::chrono::seconds(5));
//   while (auto net = q->Pop(nullptr)) ...;   // ends when ctx ends
//
// Tests build their own Host: a fake base::Runner, or a CommandRunner whose
// toolPaths point at simulated tools, and a ticker they drive.
//
// Thread safety: a Host is not changed after it is set up and may be used
// from any thread; Local() creates its Host exactly once, whatever the
// number of threads asking first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/time.h"
#include "base/wait_clock.h"
#include "sysnet/errors.h"
#include "sysnet/netid.h"
#include "sysnet/runner.h"

namespace rr::sysnet {

// Absolute paths of the tools, as installed on macOS.
inline constexpr const char* kRoutePath = "/sbin/route";
inline constexpr const char* kNetstatPath = "/usr/sbin/netstat";
inline constexpr const char* kNetworksetupPath = "/usr/sbin/networksetup";
inline constexpr const char* kIpconfigPath = "/usr/sbin/ipconfig";

// The watcher's interval when none is given.
inline constexpr base::Duration kDefaultWatchInterval = std::chrono::seconds(5);
// The shortest interval the watcher accepts.
inline constexpr base::Duration kMinWatchInterval = std::chrono::seconds(1);

// CurrentNetwork's answer: the identity, and an error when the host's
// operating system has no way to find it (the identity is then {kind
// "other"}).
struct NetworkResult {
  Network network;
  base::Error error;
};

using NetworkQueue = base::BoundedQueue<Network>;

struct Host {
  std::string os;
  std::shared_ptr<base::Runner> runner;
  // What the watcher waits on between probes; base::SystemWaitClock when
  // null. Tests give a FakeWaitClock and advance it; it must outlive every
  // watcher of this host (a watcher lets go of it when it closes its queue).
  const base::WaitClock* clock = nullptr;

  // Runs a program through the runner. A failure keeps the output, and its
  // error is the CommandError of the run (ToError), naming the command;
  // without a runner every run fails with "no Runner configured".
  base::CommandResult run(const base::ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) const;
  // Runs networksetup, which reports many failures with status 0: an error
  // line in its output fails the run with that line as the error.
  base::CommandResult networksetup(const base::ContextPtr& ctx, const std::vector<std::string>& args) const;

  // The identity of the current network. On macOS it never fails: tools that
  // fail leave their fields empty.
  NetworkResult CurrentNetwork(const base::ContextPtr& ctx) const;

  // Starts a task that probes the identity at once and then every
  // `interval` (0 or negative: 5 s; at least 1 s) and delivers the first
  // answer and every changed one to the returned one-element queue, waiting
  // for room. Failed probes are skipped. The task closes the queue and ends
  // when `ctx` (Background when null) ends. The task works on a copy of this
  // Host.
  std::shared_ptr<NetworkQueue> WatchNetwork(const base::ContextPtr& ctx, base::Duration interval) const;
};

// A Host for this machine: its operating system ("darwin" on macOS, else
// the lower-cased system name, for which CurrentNetwork is not supported),
// NewToolRunner() and the system clock.
Host NewHost();
// The process-wide Host, made by NewHost on first use.
const Host& Local();

// WatchNetwork on Local().
std::shared_ptr<NetworkQueue> WatchNetwork(const base::ContextPtr& ctx, base::Duration interval);

// The interval the watcher uses when asked for `interval`.
base::Duration watchInterval(base::Duration interval);

// The identity as read on macOS (Host::CurrentNetwork for "darwin").
Network macCurrentNetwork(const Host& host, const base::ContextPtr& ctx);

}  // namespace rr::sysnet
