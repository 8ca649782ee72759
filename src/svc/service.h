// The service description shared by the command line, the launchd job, the
// token and the app record, and the error every privileged operation
// returns first when the process is not root.
//
// Thread safety: plain values; ErrNeedAdmin is an immutable sentinel.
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

// "administrator rights are required"; recognised with base::Is, also when
// wrapped.
extern const base::Error ErrNeedAdmin;

}  // namespace rr::svc
