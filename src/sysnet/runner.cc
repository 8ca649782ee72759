/*
 * Supplies the settings with which base::CommandRunner runs this layer's tools, including their
 * environment and the wording of their errors.
 */
#include "sysnet/runner.h"

#include "base/text.h"
#include "sysnet/text.h"

namespace rr::sysnet {

base::Error toolError(std::string_view, const base::Error& failure, std::string_view stderrText) {
  std::string_view detail = base::TrimSpace(stderrText);
  // With nothing on standard error there is no detail to add, so the failure passes through
  // unwrapped.
  if (detail.empty()) return failure;
  return base::Error::Wrap(failure.message() + ": " + std::string(detail), failure);
}

base::RunnerOptions ToolOptions() {
  return {.timeout = kToolTimeout,
          .env = commandEnv,
          .stderrCap = kErrorCap,
          .stdoutCap = kOutputCap,
          .wordError = toolError};
}

std::shared_ptr<base::CommandRunner> NewToolRunner() { return std::make_shared<base::CommandRunner>(ToolOptions()); }

}  // namespace rr::sysnet
