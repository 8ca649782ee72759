// The service description shared by the command line, the launchd job, the
// token and the app record. Every privileged operation returns
// base::ErrNeedAdmin first when the process is not root.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace rr::svc {

struct Spec {
  std::string Name;
  std::string Label;  // the launchd label; every service path is built from it
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Args;  // what launchd passes to the installed copy
};

}  // namespace rr::svc
