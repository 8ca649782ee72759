// What the service operations need from the machine, gathered in one record
// so tests can run them in a temporary folder with fake tools:
//
//   - `root`, prefixed to every system path the service owns
//     (/Library/..., /var/run/...); empty on a real machine;
//   - the runner of launchctl and id;
//   - whether the process runs as root;
//   - the running executable's own path;
//   - the clock.
//
// Thread safety: an Env is set up once and then only read; ExecRunner::Run
// may be called from many threads at once. The Runner given to an Env must
// allow concurrent calls too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace rr::svc {

// What a finished command left.
struct CommandOutput {
  // Standard output, followed by standard error when both were asked for.
  std::string output;
  // How it failed ("exit status 1", "signal: killed", "context deadline
  // exceeded", or why it could not start); success when it exited with 0.
  base::Error error;
};

// Runs the launchd and user tools.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `program` with `args` to completion. A program without a "/" is
  // looked up through the command search path. `combined`: collect standard
  // error after standard output. `timeout`: a time limit when positive.
  virtual CommandOutput Run(const base::ContextPtr& ctx, const std::string& program,
                            const std::vector<std::string>& args, bool combined,
                            base::Duration timeout) = 0;
};

// Runs real programs with an argument list (no shell), this process's
// environment, and a limit of kDefaultTimeout when the call sets none (a
// launchctl bootout waits for the job's ExitTimeOut, 150 s).
class ExecRunner : public Runner, public base::CommandRunner {
 public:
  static constexpr base::Duration kDefaultTimeout = std::chrono::minutes(5);
  ExecRunner();

  // The search path for programs named without a "/"; absent: $PATH.
  std::optional<std::string> searchPath;

  CommandOutput Run(const base::ContextPtr& ctx, const std::string& program,
                    const std::vector<std::string>& args, bool combined,
                    base::Duration timeout) override;
};

// The first executable regular file called `name` in the folders of
// `search_path` (separated by ":"; an empty element means the current
// folder, which is skipped). Fails with
// `exec: "NAME": executable file not found in $PATH`.
base::Result<std::string> LookPath(std::string_view name, std::string_view search_path);

// The running executable's absolute path, with symbolic links resolved when
// that succeeds; "cannot find executable path" when the system does not say.
base::Result<std::string> ExecutablePath();

struct Env {
  // Prefixed to every system path of the service.
  std::string root;
  // Null: ExecRunner with the process's $PATH.
  std::shared_ptr<Runner> runner;
  // Null: the effective user id is 0.
  std::function<bool()> privileged;
  // Null: ExecutablePath().
  std::function<base::Result<std::string>()> selfPath;
  // Null: the system clock.
  const base::Clock* clock = nullptr;

  // `root` + path.
  std::string Path(std::string_view system_path) const;
  Runner& Tools() const;
  bool IsPrivileged() const;
  base::Result<std::string> SelfPath() const;
  const base::Clock& Clock() const;
};

// The real machine: no root prefix, real tools, real rights.
const Env& DefaultEnv();

// True when the effective user id is 0.
bool IsPrivileged();

}  // namespace rr::svc
