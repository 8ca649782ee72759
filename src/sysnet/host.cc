#include "sysnet/host.h"

#ifdef __linux__
#include "sysnet/netid_linux.h"
#endif

#include <sys/utsname.h>

#include <thread>

#include "base/platform.h"
#include "base/text.h"
#include "sysnet/text.h"

namespace rr::sysnet {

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
  h.runner = NewToolRunner();
  return h;
}

const Host& Local() {
  static const Host* local = new Host(NewHost());
  return *local;
}

base::CommandResult Host::run(const base::ContextPtr& ctx, const std::string& program,
                              const std::vector<std::string>& args) const {
  if (!runner) return {{}, {}, CommandError{program, args, {}, base::Error::New("no Runner configured")}.ToError()};
  base::CommandResult r = runner->Run(ctx, program, args);
  if (r.error) r.error = CommandError{program, args, r.out, r.error}.ToError();
  return r;
}

base::CommandResult Host::networksetup(const base::ContextPtr& ctx, const std::vector<std::string>& args) const {
  base::CommandResult r = run(ctx, kNetworksetupPath, args);
  if (r.error) return r;
  if (std::string line = networksetupError(r.out); !line.empty()) {
    r.error = CommandError{kNetworksetupPath, args, r.out, base::Error::New(std::move(line))}.ToError();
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
