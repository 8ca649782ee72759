// Running the host's command-line tools for the network identity.
//
// Runner is the one way this module starts a program, so tests substitute
// fakes or simulated tools. ExecRunner runs real programs: an argument list
// and no shell, English messages (commandEnv), a time limit, standard output
// kept even when the tool fails, and errors such as
//
//   "exit status 1: route: writing to routing socket: not in table"
//   "context deadline exceeded (signal: killed): ipconfig: still waiting"
//
// Thread safety: Runner implementations must allow concurrent Run calls;
// ExecRunner does (each call owns its process, its fields are only read).
#ifndef RR_SYSNET_RUNNER_H_
#define RR_SYSNET_RUNNER_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Runs real programs. Set the fields before the first Run; Run only reads
// them.
class ExecRunner : public Runner {
 public:
  static constexpr base::Duration kDefaultTimeout = std::chrono::seconds(60);
  // Bytes of standard output and standard error kept from one run; the rest
  // is read and dropped, so a tool printing without end cannot exhaust
  // memory before its deadline.
  static constexpr size_t kOutputCap = 8 << 20;
  static constexpr size_t kErrorCap = 64 << 10;

  // Time limit when the caller's context has no deadline; zero or negative
  // means kDefaultTimeout.
  base::Duration timeout{0};
  // Replacement programs by path (tests run simulated tools this way); error
  // texts still name the requested program.
  std::map<std::string, std::string> toolPaths;
  // The environment the tools' environment is derived from; absent means
  // this process's environment.
  std::optional<std::vector<std::string>> environment;

  RunResult Run(const base::ContextPtr& ctx, const std::string& program,
                const std::vector<std::string>& args) override;
};

}  // namespace rr::sysnet

#endif  // RR_SYSNET_RUNNER_H_
