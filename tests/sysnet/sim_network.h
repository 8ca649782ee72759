// The network identity's tool runner pointed at the simulated route,
// netstat, networksetup and ipconfig, which read the network from the
// scenario file at `scenario` (rewrite it with testing::ReplaceFile to
// change the network between two reads).
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sysnet/host.h"

namespace rr::sysnet::testing {

inline std::shared_ptr<base::CommandRunner> SimNetworkRunner(const std::string& scenario) {
  auto runner = NewToolRunner();
  const std::string sim = std::string(RR_BINARY_DIR) + "/sim/";
  runner->toolPaths = {{kRoutePath, sim + "route"},
                       {kNetstatPath, sim + "netstat"},
                       {kNetworksetupPath, sim + "networksetup"},
                       {kIpconfigPath, sim + "ipconfig"}};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("RR_SIM_SCENARIO=" + scenario);
  runner->environment = env;
  return runner;
}

}  // namespace rr::sysnet::testing
