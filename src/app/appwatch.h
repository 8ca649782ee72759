// Service mode's watch over its desktop app: the "service.app" method the
// running app reports itself through, the hourly check of the app record,
// and the retirement that undoes the product's changes and removes the
// service once the app has been gone long enough.
//
// Thread safety: the hook and the any-client test of AppReports may be
// called from any thread; watchApp runs on one thread until its context
// ends; retireService runs on the main thread after serving stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "svc/apprecord.h"
#include "svc/env.h"

namespace rr::app {

// First check after the service starts, then one per interval.
inline constexpr base::Duration kFirstAppCheck = std::chrono::seconds(60);
inline constexpr base::Duration kAppCheckInterval = std::chrono::hours(1);
// How long a retirement whose cleanup failed waits before it is retried.
inline constexpr base::Duration kRetirePostpone = std::chrono::hours(1);

struct AppReports {
  // Called with the new server before Setup: remembers it and registers
  // "service.app" on it.
  ServerHook hook;
  // True when the remembered server has an authenticated client.
  std::function<bool()> anyClient;
};
AppReports appReports(const base::Logger& log, const Spec& spec, const svc::Env& env);

// One check at the given time: CheckApp, told whether a client is connected.
using AppCheck = std::function<svc::CheckResult(base::Time now)>;

// Checks after `first`, then every `interval`, until the context ends or a
// check decides to retire, which runs `retire` and returns.
void watchApp(const base::ContextPtr& ctx, const AppCheck& check, base::Duration first, base::Duration interval,
              const base::Logger& log, const std::function<void()>& retire, const base::Clock& clock);

// Undoes the product's changes (App.Cleanup) and removes the service
// (`remove`); a failing cleanup postpones the next attempt by an hour
// (`postpone`, given the time). 0 when the service was removed, else 1.
int retireService(const base::Logger& log, const std::function<base::Error(base::Time)>& postpone,
                  const std::function<base::Error()>& remove, const App& app, const svc::Env& env);

}  // namespace rr::app
