// The cleanup command: `cleanup [--uninstall]` removes every rule, traffic
// shaper and other system change the service ever made, also when the
// service is gone or crashed, and with --uninstall removes the service too.
// A running service is stopped first, since it would put its rules back.
//
//   app.Commands["cleanup"] = [&app](const auto& words) {
//     return CleanupCommand(words, app, svc::DefaultEnv(), std::cout, std::cerr);
//   };
//
// The undoing itself is the product's App::Cleanup; an App without one has
// nothing to undo.
//
// Thread safety: called from the main thread; writes to `out` and `err`
// only from the calling thread (the product's cleanup logs through `err`
// while the command waits for it).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "svc/env.h"

namespace rr::app {

// The help text, printed as it is.
extern const std::string_view kCleanupHelp;

// The words after "cleanup". Returns 0 (help printed, or everything undone),
// 1 (something could not be undone or removed), 2 (unknown option) or 77
// (not run as root).
int CleanupCommand(const std::vector<std::string>& words, const App& app, const svc::Env& env, std::ostream& out,
                   std::ostream& err);

}  // namespace rr::app
