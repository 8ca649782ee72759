#include "sysnet/runner.h"

#include "base/text.h"
#include "sysnet/text.h"

namespace rr::sysnet {

ExecRunner::ExecRunner()
    : CommandRunner({.timeout = kDefaultTimeout, .env = commandEnv, .stderrCap = kErrorCap, .stdoutCap = kOutputCap}) {}

RunResult ExecRunner::Run(const base::ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) {
  base::CommandResult r = RunCommand(ctx, program, args);
  base::Error err = r.error;
  if (err) {
    if (std::string_view detail = base::TrimSpace(r.err); !detail.empty()) {
      err = base::Error::Wrap(err.message() + ": " + std::string(detail), err);
    }
  }
  return {std::move(r.out), std::move(err)};
}

}  // namespace rr::sysnet
