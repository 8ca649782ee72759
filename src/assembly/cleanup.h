// The product's undo step (App::Cleanup): removes the pf anchor, the
// dummynet pipes and the pf reference any run of the service's backend
// installed (on Linux: the engine's nftables table), from the service's
// backend folder, whatever mode the caller runs in. Used by the cleanup command, `service uninstall` and the
// service's self-retirement.
//
// Thread safety: thread-safe; blocks while the tools run (at most about
// 30 s plus the tools' own limits).
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace rr::assembly {

// The service's backend folder: the service data folder joined with
// "backend".
std::string ServiceBackendDir();

// Runs the macOS backend's cleanup on ServiceBackendDir() (on Linux, unless
// the system is the simulated Mac, the Linux enforcer's); `log` may be
// empty (nothing is logged). Everything that could not be undone comes back
// as one error, one line per failure.
base::Error Cleanup(const base::LogFunc& log);

}  // namespace rr::assembly
