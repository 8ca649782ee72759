// Running the host's command-line tools for the network identity.
//
// Runner is the one way this module starts a program, so tests substitute
// fakes or simulated tools. ExecRunner runs real programs through the shared
// base::CommandRunner: an argument list and no shell, English messages
// (commandEnv), a time limit of 60 s unless the caller's context has a
// deadline, standard output kept even when the tool fails, and errors such as
//
//   "exit status 1: route: writing to routing socket: not in table"
//   "context deadline exceeded (signal: killed): ipconfig: still waiting"
//
// Tests set the inherited fields `timeout`, `toolPaths` (simulated tools in
// place of the macOS paths) and `environment` before the first Run.
//
// Thread safety: Runner implementations must allow concurrent Run calls;
// ExecRunner does (each call owns its process, its fields are only read).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/command_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace rr::sysnet {

// What a finished command left: its standard output (also when it failed)
// and how it failed, if it did.
struct RunResult {
  std::string out;
  base::Error err;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `program` (an absolute path) with `args` to completion; it is
  // stopped when `ctx` ends.
  virtual RunResult Run(const base::ContextPtr& ctx, const std::string& program,
                        const std::vector<std::string>& args) = 0;
};

class ExecRunner : public Runner, public base::CommandRunner {
 public:
  static constexpr base::Duration kDefaultTimeout = std::chrono::seconds(60);
  // Bytes of standard output and standard error kept from one run; the rest
  // is read and dropped, so a tool printing without end cannot exhaust
  // memory before its deadline.
  static constexpr size_t kOutputCap = 8 << 20;
  static constexpr size_t kErrorCap = 64 << 10;

  ExecRunner();

  // The failure reads: the process's error (with the context's error first
  // when the context ended), then ": " and the trimmed standard error when
  // the tool wrote any.
  RunResult Run(const base::ContextPtr& ctx, const std::string& program,
                const std::vector<std::string>& args) override;
};

}  // namespace rr::sysnet
