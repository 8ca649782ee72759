// The `service` command family: install, uninstall, stop and status as
// one-shot administration commands, and `service run`, the launchd job that
// serves the engine on the service socket until it is stopped or retires.
//
// Thread safety: called from the main thread.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/appwatch.h"
#include "base/log.h"
#include "svc/env.h"

namespace rr::app {

// What service mode takes from its surroundings; tests change these.
struct ServiceOptions {
  svc::Env env;
  base::Duration firstCheck = kFirstAppCheck;
  base::Duration checkInterval = kAppCheckInterval;
  // The program's path as invoked (its first argument).
  std::string invokedAs = "rarorere";
};

// The words after "service", whose first is one of run, install,
// uninstall, stop, status. Returns the exit code.
int serviceCommand(const std::vector<std::string>& rest, const App& app, const ServiceOptions& opts,
                   const base::Logger& log, std::ostream& out, std::ostream& err);

// `service run`: serves in service mode until a shutdown signal or a
// retirement; returns the exit code.
int serviceRun(const base::Logger& log, const App& app, const ServiceOptions& opts);

// The service-mode engine task run under RunUntilSignal: watches the app,
// serves, and reports the serving code and whether to retire.
base::Error serviceTask(const base::ContextPtr& ctx, const base::Logger& log, const App& app,
                        const ServiceOptions& opts, int* code, std::atomic<bool>* retire);

}  // namespace rr::app
