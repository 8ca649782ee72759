#include "assembly/cleanup.h"

#include <filesystem>

#include "darwin/cleanup.h"
#include "assembly/setup.h"

namespace rr::assembly {

std::string ServiceBackendDir() { return (std::filesystem::path(DataDir(true)) / "backend").string(); }

base::Error Cleanup(const base::LogFunc& log) {
  darwin::Options opts;
  opts.dataDir = ServiceBackendDir();
  opts.log = log ? log : base::DiscardLog();
  return darwin::Cleanup(opts);
}

}  // namespace rr::assembly
