// What the service operations need from the machine, gathered in one record
// so tests can run them in a temporary folder with fake tools:
//
//   - `root`, prefixed to every system path the service owns
//     (/Library/..., /var/run/...); empty on a real machine;
//   - the runner of launchctl and id;
//   - whether the process runs as root;
//   - the running executable's own path;
//   - the clock;
//   - the file system the job file and the app record are saved through.
//
// Thread safety: an Env is set up once and then only read. The Runner given
// to an Env must allow concurrent calls, as base::CommandRunner does.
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
#include "base/fs.h"
#include "base/time.h"

namespace rr::svc {

// The time limit of launchctl and id when the caller's context has none (a
// launchctl bootout waits for the job's ExitTimeOut, 150 s).
inline constexpr base::Duration kToolTimeout = std::chrono::minutes(5);

// The service's options for base::CommandRunner: kToolTimeout, this
// process's environment, errors as the process left them, and programs
// named without a "/" looked up through the search path (base::LookPath).
base::RunnerOptions ToolOptions();

// The running executable's absolute path, with symbolic links resolved when
// that succeeds; "cannot find executable path" when the system does not say.
base::Result<std::string> ExecutablePath();

struct Env {
  // Prefixed to every system path of the service.
  std::string root;
  // Null: a CommandRunner with ToolOptions and the process's $PATH.
  std::shared_ptr<base::Runner> runner;
  // Null: the effective user id is 0.
  std::function<bool()> privileged;
  // Null: ExecutablePath().
  std::function<base::Result<std::string>()> selfPath;
  // Null: the system clock.
  const base::Clock* clock = nullptr;
  // Null: base::OSFileSystem().
  base::FileSystem* fs = nullptr;

  // `root` + path.
  std::string Path(std::string_view system_path) const;
  base::Runner& Tools() const;
  bool IsPrivileged() const;
  base::Result<std::string> SelfPath() const;
  const base::Clock& Clock() const;
  base::FileSystem& Files() const;
};

// The real machine: no root prefix, real tools, real rights.
const Env& DefaultEnv();

// True when the effective user id is 0.
bool IsPrivileged();

}  // namespace rr::svc
