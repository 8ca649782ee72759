/*
 * Undoes what the service's backend installed, through the Linux enforcer or, on a Mac, real or
 * simulated, the macOS code.
 */
#include "assembly/cleanup.h"

#include <filesystem>

#include "assembly/setup.h"
#include "base/platform.h"
#include "darwin/cleanup.h"
#ifdef __linux__
#include "linuxfw/enforce.h"
#endif

namespace rr::assembly {

std::string ServiceBackendDir() { return (std::filesystem::path(DataDir(true)) / "backend").string(); }

base::Error Cleanup(const base::LogFunc& log) {
#ifdef __linux__
  // Any Linux system but the simulated Mac: our nftables table.
  if (!base::IsMacSystem()) return linuxfw::Cleanup(ServiceBackendDir(), log);
#endif
  darwin::Options opts;
  opts.dataDir = ServiceBackendDir();
  // The macOS options get a discarding log in place of an empty one.
  opts.log = log ? log : base::DiscardLog();
  return darwin::Cleanup(opts);
}

}  // namespace rr::assembly
