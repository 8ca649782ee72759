// The domain resolver task: resolves the domains named by block and allow
// rules at start, every 300 seconds and when asked, and asks for an
// application of the policy after each pass (the applier task carries it
// out, so a lookup never waits for the backend nor the other way round).
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/mutex.h"
#include "core/engine.h"
#include "core/engine_internal.h"
#include "core/lookup.h"

namespace rr::core {

namespace {

constexpr auto kResolveEvery = std::chrono::seconds(300);
base::Result<std::vector<Addr>> getaddrinfoAll(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Errorf("lookup {}: {}", name, ::gai_strerror(rc));
  std::vector<Addr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(Addr::From4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(Addr::From16(b));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

// The system resolver for both families, on a helper thread so that a hung
// resolver never holds the caller past the context's end.
base::Result<std::vector<Addr>> SystemLookupIP(const base::ContextPtr& ctx, const std::string& name) {
  // Bounded by the context (the resolver's callers give it a time limit);
  // the far deadline only keeps the wait finite.
  const base::SteadyTime far = std::chrono::steady_clock::now() + std::chrono::hours(24);
  auto r = RunResolver<std::vector<Addr>>(ctx, far, [name] { return getaddrinfoAll(name); });
  if (r.ok()) return r;
  if (base::Is(r.error(), ErrResolverBusy)) return base::Errorf("lookup {}: the system resolver is not answering", name);
  if (ctx && ctx->Done() && base::Is(r.error(), ctx->Err())) {
    return base::Errorf("lookup {}: {}", name, r.error().message());
  }
  return r;
}

void Engine::ResolveDomains(const base::ContextPtr& ctx) {
  std::vector<std::string> targets;
  {
    base::MutexLock lk(mu_);
    targets = resolveTargets(cfg_.rules);
  }
  if (targets.empty()) return;
  const LookupFunc& lookup = opts_.lookupIP ? opts_.lookupIP : LookupFunc(SystemLookupIP);
  for (const std::string& name : targets) {
    if (ctx->Done()) return;
    auto [lctx, cancel] = base::WithTimeout(ctx, opts_.lookupTimeout);
    auto addrs = lookup(lctx, name);
    cancel();
    if (ctx->Done()) return;
    if (!addrs.ok()) continue;
    for (const Addr& a : *addrs) {
      if (a.IsValid()) dns_.add(a, name);
    }
  }
  requestApply();
}

void Engine::resolveLoop(base::ContextPtr ctx) {
  ResolveDomains(ctx);
  base::SteadyTime next = pace_->Mono() + kResolveEvery;
  for (;;) {
    const base::WaitResult r = pace_->WaitUntil(ctx, next, &kick_);
    if (r == base::WaitResult::kDone) return;
    const bool woken = r == base::WaitResult::kWoken;
    if (!woken || resolveWanted_.exchange(false)) {
      ResolveDomains(ctx);
      if (!woken) next = pace_->Mono() + kResolveEvery;
    }
  }
}

}  // namespace rr::core
