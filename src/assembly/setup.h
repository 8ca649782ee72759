// The engine's assembly: chooses the data folder, creates the traffic
// backend (wrapped so that a missing or failed backend never stops the
// engine), builds the engine on the protocol server, starts it and the
// network-watch task, and returns the teardown that undoes it all in order.
//
//   auto td = assembly::Setup(ctx, server, /*serviceMode=*/false);
//   if (!td.ok()) ... ;
//   ... serve ...
//   (*td)();   // cancel, wait for the watcher, flush, close the backend
//
// Thread safety: Setup is called once from the serving thread; the teardown
// once, from the same thread. Guarded may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "core/engine.h"
#include "core/records.h"
#include "rpc/server.h"
#include "sysnet/host.h"

namespace rr::assembly {

inline constexpr const char* kLabel = "com.marrowfen.limiter";
inline constexpr const char* kServiceDataRoot = "/Library/Application Support";
inline constexpr const char* kProductFolder = "Vorn Bandwidth Limiter";
inline constexpr const char* kChildDataEnv = "VURUVIR_EVER";
// Which traffic monitor the engine runs: "auto" (the default, also when
// unset or empty), "darwin", "linux" or "none".
inline constexpr const char* kBackendEnv = "RARORERE_BACKEND";
// The lock file in the data folder that keeps a second engine out of it
// (the macOS backend's own "darwin-pf.lock" lives in the backend folder).
inline constexpr const char* kEngineLockFile = "engine.lock";

// The engine's data folder for the mode (service: the service data folder;
// child: $VURUVIR_EVER, else the user's configuration folder joined with
// "Vorn Bandwidth Limiter/engine").
std::string DataDir(bool serviceMode);
// The user's configuration folder: on macOS ~/Library/Application Support;
// elsewhere $XDG_CONFIG_HOME (when absolute) or ~/.config. Empty when it
// cannot be determined (no home folder).
std::string UserConfigDir();

// Creates the platform backend in `dir`.
using BackendFactory = std::function<base::Result<std::unique_ptr<core::Backend>>(
    const std::string& dir, bool serviceMode, const base::LogFunc& log)>;
// The factory used by Setup, chosen by $RARORERE_BACKEND: "darwin" is the
// macOS backend in every mode (`dir` its data folder, `log` its log
// function); "linux" is the Linux kernel monitor (linuxmon; Linux only);
// "auto" is the macOS backend on a Mac (base::IsMacSystem: a simulated Mac
// included), the Linux monitor on any other Linux system, and elsewhere
// fails like "none", with "no traffic monitor for this system"; any other
// value fails naming it.
base::Result<std::unique_ptr<core::Backend>> DefaultBackendFactory(const std::string& dir, bool serviceMode,
                                                                   const base::LogFunc& log);

// One network identity delivered by the network watch.
using NetworkRecord = sysnet::Network;
using NetworkQueue = sysnet::NetworkQueue;
// Starts watching the network; the queue closes when the context ends.
using NetworkWatch = std::function<std::shared_ptr<NetworkQueue>(const base::ContextPtr&)>;

// How often the service probes the network.
inline constexpr base::Duration kNetworkWatchInterval = std::chrono::seconds(5);
// The network watch of `host` at kNetworkWatchInterval. Setup uses it on
// sysnet::Local(); tests give a Host whose tools are simulated.
NetworkWatch WatchNetworkOf(sysnet::Host host);

// What the engine sees as its backend: passes calls on to the wrapped
// backend while it is usable and enforcement is allowed.
class Guarded : public core::Backend {
 public:
  // `wrapped` may be null (the factory failed with `initErr`).
  Guarded(std::unique_ptr<core::Backend> wrapped, bool monitorOnly, base::Error initErr);

  base::Error Apply(const core::Policy& policy) override;
  core::Caps Caps() override;
  base::Error Close() override;
  base::Error Decide(uint64_t id, bool allow) override;
  base::Error Kill(const core::FlowKey& key) override;
  std::string Name() override;
  base::Error Start(const base::ContextPtr& ctx, core::Sink* sink) override;

  bool HasBackend() const { return wrapped_ != nullptr; }

 private:
  // The reason the backend is unusable; success when it is usable.
  base::Error unusable() const;

  const std::unique_ptr<core::Backend> wrapped_;
  const bool monitorOnly_;
  const base::Error initErr_;
  mutable base::Mutex mu_;  // Lock order: a leaf.
  base::Error failed_ GUARDED_BY(mu_);
};

struct SetupOptions {
  std::string dataDir;       // DataDir(mode) when empty
  BackendFactory factory;    // DefaultBackendFactory when empty
  NetworkWatch watch;        // no network watching when empty (Setup: WatchNetworkOf(Local()))
  core::EngineOptions engine;
};

using Teardown = std::function<void()>;

// Creates the data folder, then takes the exclusive lock on its
// kEngineLockFile before reading any file; while another engine holds it,
// fails with "another Vorn Bandwidth Limiter engine is using <folder>" and
// touches nothing. The lock is held as long as the assembly (the process).
base::Result<Teardown> Setup(const base::ContextPtr& ctx, const std::shared_ptr<rpc::Server>& server,
                             bool serviceMode);
base::Result<Teardown> SetupWith(const base::ContextPtr& ctx, const std::shared_ptr<rpc::Server>& server,
                                 bool serviceMode, SetupOptions opts);

}  // namespace rr::assembly
