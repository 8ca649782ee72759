// How the host layer runs the host's command-line tools for the network
// identity: through base::Runner, so tests substitute fakes or simulated
// tools, with its own defaults for the shared base::CommandRunner
// (ToolOptions): English messages (commandEnv), a time limit of 60 s unless
// the caller's context has a deadline, bounded output, and errors such as
//
//   "exit status 1: route: writing to routing socket: not in table"
//   "context deadline exceeded (signal: killed): ipconfig: still waiting"
//
// Thread safety: the functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/command_runner.h"
#include "base/error.h"
#include "base/time.h"

namespace rr::sysnet {

// The time limit of a tool when the caller's context has none.
inline constexpr base::Duration kToolTimeout = std::chrono::seconds(60);
// Bytes of standard output and standard error kept from one run; the rest
// is read and dropped, so a tool printing without end cannot exhaust memory
// before its deadline.
inline constexpr size_t kOutputCap = 8 << 20;
inline constexpr size_t kErrorCap = 64 << 10;

// A tool's failure as this layer words it: the process's error (with the
// context's error first when the context ended), then ": " and the trimmed
// standard error when the tool wrote any. Is() sees through to `failure`.
base::Error toolError(std::string_view path, const base::Error& failure, std::string_view stderrText);

// The layer's options for base::CommandRunner: kToolTimeout, commandEnv,
// the caps above and toolError.
base::RunnerOptions ToolOptions();

// A CommandRunner with ToolOptions.
std::shared_ptr<base::CommandRunner> NewToolRunner();

}  // namespace rr::sysnet
