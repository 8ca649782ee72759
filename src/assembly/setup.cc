#include "assembly/setup.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/sys_error.h"
#include "darwin/backend.h"
#ifdef __linux__
#include "linuxmon/backend.h"
#endif

namespace rr::assembly {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

const base::Error& errNoMonitor() {
  static const base::Error err = base::Error::New("no traffic monitor for this system");
  return err;
}

}  // namespace

std::string UserConfigDir() {
#ifdef __APPLE__
  std::string home = env("HOME");
  if (home.empty()) return {};
  return join(home, "Library/Application Support");
#else
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return {};
  return join(home, ".config");
#endif
}

std::string DataDir(bool serviceMode) {
  if (serviceMode) return join(kServiceDataRoot, kLabel);
  std::string ever = env(kChildDataEnv);
  if (!ever.empty()) return ever;
  std::string base = UserConfigDir();
  if (base.empty()) {
    base = env("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  return join(join(base, kProductFolder), "engine");
}

base::Result<std::unique_ptr<core::Backend>> DefaultBackendFactory(const std::string& dir, bool serviceMode,
                                                                   const base::LogFunc& log) {
  const std::string choice = env(kBackendEnv);
  if (choice == "none") return errNoMonitor();
  bool wantLinux = choice == "linux";
  if (choice.empty() || choice == "auto") {
#ifdef __linux__
    // A simulated Mac is watched as a Mac; any other Linux system from its kernel.
    wantLinux = !base::IsMacSystem();
#else
    if (!base::IsMacSystem()) return errNoMonitor();
#endif
  } else if (choice != "darwin" && choice != "linux") {
    return base::Errorf("unknown traffic monitor {} in {}: choose auto, darwin, linux or none", base::Quote(choice),
                        kBackendEnv);
  }
  if (wantLinux) {
#ifdef __linux__
    linuxmon::Options opts;
    opts.log = log;
    opts.dataDir = dir;
    // Only the service enforces; a child engine (even one started as root)
    // leaves the rules to it.
    opts.enforce = serviceMode;
    return std::unique_ptr<core::Backend>(linuxmon::newBackend(std::move(opts)));
#else
    return base::Error::New("the linux traffic monitor runs only on Linux");
#endif
  }
  darwin::Options opts;
  opts.dataDir = dir;
  opts.log = log;
  // Only the service enforces; a child engine (even one started as root)
  // leaves pf and dummynet to it.
  opts.monitorOnly = !serviceMode;
  return std::unique_ptr<core::Backend>(darwin::newBackend(std::move(opts)));
}

// ---------------------------------------------------------------------------

Guarded::Guarded(std::unique_ptr<core::Backend> wrapped, bool monitorOnly, base::Error initErr)
    : wrapped_(std::move(wrapped)), monitorOnly_(monitorOnly), initErr_(std::move(initErr)) {}

base::Error Guarded::unusable() const {
  if (wrapped_) {
    base::MutexLock lk(mu_);
    return failed_;
  }
  if (initErr_) return initErr_;
  return errNoMonitor();
}

std::string Guarded::Name() { return wrapped_ ? wrapped_->Name() : std::string("unavailable"); }

base::Error Guarded::Start(const base::ContextPtr& ctx, core::Sink* sink) {
  if (!wrapped_) return {};
  if (base::Error err = wrapped_->Start(ctx, sink)) {
    {
      base::MutexLock lk(mu_);
      failed_ = err;
    }
    if (sink) sink->Log("error", fmt::format("the traffic monitor could not start: {}", err.message()));
  }
  return {};
}

core::Caps Guarded::Caps() {
  if (base::Error err = unusable()) {
    core::Caps c;
    c.notes = {fmt::format("The traffic monitor could not start: {}.", err.message()),
               monitorOnly_ ? "Install the background service from the app to monitor and limit traffic."
                            : "See the service log for details."};
    c.mechanism = Name() + " (not running)";
    return c;
  }
  core::Caps c = wrapped_->Caps();
  if (monitorOnly_) {
    c.limitOut = c.limitIn = c.limitPerConn = c.block = c.blockInbound = false;
    c.ask = c.askHolds = c.priorities = c.killConnection = false;
    c.notes.push_back("Monitor only: install the background service to limit speeds and block apps.");
  }
  return c;
}

base::Error Guarded::Apply(const core::Policy& policy) {
  if (unusable() || monitorOnly_) return {};
  return wrapped_->Apply(policy);
}

base::Error Guarded::Decide(uint64_t id, bool allow) {
  if (unusable() || monitorOnly_) return {};
  return wrapped_->Decide(id, allow);
}

base::Error Guarded::Kill(const core::FlowKey& key) {
  if (base::Error err = unusable()) return err;
  if (monitorOnly_) return base::Error::New("closing connections needs the background service");
  return wrapped_->Kill(key);
}

base::Error Guarded::Close() { return wrapped_ ? wrapped_->Close() : base::Error{}; }

// ---------------------------------------------------------------------------

namespace {

// The data folder's single-engine lock: an exclusive advisory lock on
// kEngineLockFile, held while the assembly lives (in practice, the process's
// life). Two engines on one folder would overwrite each other's settings and
// share one temporary file name.
class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock() { ::close(fd_); }  // closing the last descriptor releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  const int fd_;
};

base::Result<std::unique_ptr<FolderLock>> lockFolder(const std::string& dir) {
  const std::string path = join(dir, kEngineLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    // A folder the engine cannot write to: an existing lock file can still
    // be locked, else the folder itself stands in for it.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  }
  if (fd < 0) return base::Errorf("lock the data folder: {}", base::SysError("open", path, errno).message());
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return base::Errorf("another Vorn Bandwidth Limiter engine is using {}", dir);
    return base::Errorf("lock the data folder: {}", base::SysError("lock", path, err).message());
  }
  return std::make_unique<FolderLock>(fd);
}

// What a running assembly holds. The server's registration of the engine's
// methods keeps it alive (requests still running after the teardown may
// reach the engine); the teardown withdraws the methods, so the assembly is
// freed once those requests are done and the teardown is dropped.
struct Assembly {
  std::unique_ptr<FolderLock> lock;  // first, so that it is released last
  std::unique_ptr<Guarded> guard;
  std::unique_ptr<core::Engine> engine;
  base::CancelFunc cancel;
  std::thread watcher;

  ~Assembly() {
    // Only when the teardown never ran: the watcher must not outlive us.
    if (cancel) cancel();
    if (watcher.joinable()) watcher.join();
  }
};

}  // namespace

NetworkWatch WatchNetworkOf(sysnet::Host host) {
  return [host = std::move(host)](const base::ContextPtr& ctx) {
    return host.WatchNetwork(ctx, kNetworkWatchInterval);
  };
}

base::Result<Teardown> Setup(const base::ContextPtr& ctx, const std::shared_ptr<rpc::Server>& server,
                             bool serviceMode) {
  SetupOptions opts;
  opts.watch = WatchNetworkOf(sysnet::Local());
  return SetupWith(ctx, server, serviceMode, std::move(opts));
}

base::Result<Teardown> SetupWith(const base::ContextPtr& ctx, const std::shared_ptr<rpc::Server>& server,
                                 bool serviceMode, SetupOptions opts) {
  std::string dir = opts.dataDir.empty() ? DataDir(serviceMode) : opts.dataDir;
  if (base::Error err = base::MakeDirs(dir, 0755)) return base::Errorf("create data folder {}: {}", dir, err.message());
  // Before any file of the folder is read: a second engine stops here.
  auto lock = lockFolder(dir);
  if (!lock.ok()) return lock.error();

  base::Logger serverLog = server->Log;
  base::LogFunc logf = base::MakeLevelLog(serverLog);

  BackendFactory factory = opts.factory ? opts.factory : BackendFactory(DefaultBackendFactory);
  auto made = factory(join(dir, "backend"), serviceMode, logf);
  std::unique_ptr<core::Backend> be;
  base::Error initErr;
  if (made.ok()) {
    be = std::move(made).value();
  } else {
    initErr = made.error();
    logf("error", "backend: " + initErr.message());
  }

  auto as = std::make_shared<Assembly>();
  as->lock = std::move(lock).value();
  as->guard = std::make_unique<Guarded>(std::move(be), !serviceMode, initErr);
  std::weak_ptr<rpc::Server> weakServer = server;
  core::EmitFunc emit = [weakServer](std::string_view event, std::string data) {
    if (auto s = weakServer.lock()) s->BroadcastJSON(event, data);
  };
  auto eng = core::Engine::New(as->guard.get(), dir, std::move(emit), logf, opts.engine);
  if (!eng.ok()) return eng.error();
  as->engine = std::move(eng).value();
  as->engine->Register(*server, as);

  auto [engCtx, cancel] = base::WithCancel(ctx);
  as->cancel = cancel;
  if (base::Error err = as->engine->Start(engCtx)) {
    cancel();
    server->Unhandle(as.get());
    return err;
  }
  if (opts.watch) {
    std::shared_ptr<NetworkQueue> q = opts.watch(engCtx);
    core::Engine* engine = as->engine.get();
    if (q) {
      as->watcher = std::thread([q, engine, c = engCtx] {
        while (auto rec = q->Pop(c)) {
          engine->SetNetwork(rec->ssid, rec->gateway, rec->interface, rec->kind, rec->vpn);
        }
      });
    }
  }
  std::weak_ptr<rpc::Server> srv = server;
  return Teardown([as, logf, srv]() mutable {
    if (!as) return;  // already torn down
    as->cancel();
    if (as->watcher.joinable()) as->watcher.join();
    as->engine->Wait();
    as->engine->Flush();
    if (as->guard->HasBackend()) {
      if (base::Error err = as->guard->Close()) logf("warn", "backend cleanup: " + err.message());
    }
    if (auto s = srv.lock()) s->Unhandle(as.get());
    as.reset();
  });
}

}  // namespace rr::assembly
