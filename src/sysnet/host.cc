#include "sysnet/host.h"

#ifdef __linux__
#include "sysnet/netid_linux.h"
#endif

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/platform.h"
#include "base/text.h"
#include "sysnet/text.h"

namespace rr::sysnet {

namespace {

std::string envOf(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string userHome() {
  std::string home = envOf("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

base::Result<std::string> searchPath(const std::string& name) {
  if (name.empty()) return base::Error::Wrap("exec: empty program name: " + ErrNotFound.message(), ErrNotFound);
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return base::Error::Wrap(fmt::format("exec: {}: {}", base::Quote(name), ErrNotFound.message()), ErrNotFound);
  }
  for (const std::string& dir : base::Split(envOf("PATH"), ":")) {
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(full)) return full;
  }
  return base::Error::Wrap(fmt::format("exec: {}: executable file not found in $PATH: {}", base::Quote(name),
                                       ErrNotFound.message()),
                           ErrNotFound);
}

}  // namespace

// The operating system's name as the identity code knows it: "darwin" on a
// Mac (a simulated one included), else the system's own name, which makes
// CurrentNetwork report "not supported" instead of running programs that
// merely share the macOS tools' paths.
std::string hostOS() {
  if (base::IsMacSystem()) return "darwin";
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return base::ToLower(u.sysname);
}

Host NewHost() {
  Host h;
  h.os = hostOS();
  h.runner = std::make_shared<ExecRunner>();
  h.fs = std::make_shared<OSFS>();
  h.getenv = envOf;
  h.homeDir = userHome();
  h.tempDir = envOf("TMPDIR");
  if (h.tempDir.empty()) h.tempDir = "/tmp";
  h.isAdmin = [] { return ::geteuid() == 0; };
  h.isSystem = [] { return ::geteuid() == 0; };
  h.lookPath = searchPath;
  h.now = [] { return base::Time::Now(); };
  return h;
}

const Host& Local() {
  static const Host* local = new Host(NewHost());
  return *local;
}

CommandOutput Host::run(const base::ContextPtr& ctx, const std::string& program,
                        const std::vector<std::string>& args) const {
  if (!runner) return {{}, CommandError{program, args, {}, base::Error::New("no Runner configured")}};
  RunResult r = runner->Run(ctx, program, args);
  if (!r.err) return {std::move(r.out), std::nullopt};
  CommandOutput res{r.out, CommandError{program, args, r.out, r.err}};
  return res;
}

std::optional<std::string> Host::tool(const std::string& name) const {
  if (!lookPath) return std::nullopt;
  base::Result<std::string> p = lookPath(name);
  if (!p.ok() || p->empty()) return std::nullopt;
  return *p;
}

CommandOutput Host::networksetup(const base::ContextPtr& ctx, const std::vector<std::string>& args) const {
  CommandOutput r = run(ctx, kNetworksetupPath, args);
  if (!r.ok()) return r;
  if (std::string line = networksetupError(r.out); !line.empty()) {
    r.failure = CommandError{kNetworksetupPath, args, r.out, base::Error::New(std::move(line))};
  }
  return r;
}

NetworkResult Host::CurrentNetwork(const base::ContextPtr& ctx) const {
  if (os == "darwin") return {macCurrentNetwork(*this, ctx), {}};
#ifdef __linux__
  if (os == "linux") return {linuxCurrentNetwork(*this, ctx), {}};
#endif
  Network n;
  n.kind = "other";
  return {n, base::Error::Wrap(fmt::format("network identity on {}: {}", os, ErrNotSupported.message()),
                               ErrNotSupported)};
}

base::Duration watchInterval(base::Duration interval) {
  if (interval <= base::Duration::zero()) return kDefaultWatchInterval;
  return interval < kMinWatchInterval ? kMinWatchInterval : interval;
}

namespace {

// Waits for the watcher's next probe at `next`, moved past the present when
// the watcher fell behind; false once `ctx` is done.
bool waitNext(const base::WaitClock& clock, const base::ContextPtr& ctx, base::SteadyTime& next,
              base::Duration interval) {
  const base::SteadyTime now = clock.Mono();
  if (next <= now) next = now + interval;
  return clock.WaitUntil(ctx, next, nullptr) != base::WaitResult::kDone;
}

}  // namespace

std::shared_ptr<NetworkQueue> Host::WatchNetwork(const base::ContextPtr& ctx, base::Duration interval) const {
  interval = watchInterval(interval);
  auto q = std::make_shared<NetworkQueue>(1);
  base::ContextPtr c = ctx ? ctx : base::Background();
  const base::WaitClock* clk = clock ? clock : &base::SystemWaitClock();
  std::thread([host = *this, q, c, clk, interval] {
    const base::WaitClock& clock = *clk;
    std::optional<Network> last;
    // Probes every `interval` from the start; probes missed by a slow
    // probe or consumer are dropped, not caught up.
    base::SteadyTime next = clock.Mono();
    do {
      if (c->Done()) break;
      next += interval;
      NetworkResult r;
      try {
        r = host.CurrentNetwork(c);
      } catch (const std::exception&) {
        continue;  // a probe that breaks is a failed probe; try again at the next one
      }
      if (r.error || (last && *last == r.network)) continue;
      if (!q->Push(r.network, c)) break;
      last = std::move(r.network);
    } while (waitNext(clock, c, next, interval));
    q->Close();
  }).detach();
  return q;
}

std::shared_ptr<NetworkQueue> WatchNetwork(const base::ContextPtr& ctx, base::Duration interval) {
  return Local().WatchNetwork(ctx, interval);
}

}  // namespace rr::sysnet
