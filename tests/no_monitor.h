// Host-side tests that start an engine must not watch the test machine's own
// traffic: on a Linux host the engine's "auto" monitor would. Including this
// header in one source of a test program makes the whole program (and every
// engine it starts, which inherits the environment) ask for the backend
// "none", unless RARORERE_BACKEND is already set. Inside the simulated Mac
// (a test that ran itself again in the sandbox) the choice set here is taken
// back, so "auto" watches the simulated Mac as before.
//
// A test that deliberately runs the Linux monitor sets RARORERE_BACKEND=linux
// in its own engine's environment.
#pragma once

#include <stdlib.h>

#include <cstring>

#include "base/platform.h"

namespace rr::testing {

inline const bool kNoMonitorByDefault = [] {
  constexpr const char* kVar = "RARORERE_BACKEND";
  constexpr const char* kMark = "RR_TEST_NO_MONITOR";
  if (rr::base::IsMacSystem()) {
    const char* v = ::getenv(kVar);
    if (::getenv(kMark) != nullptr && v != nullptr && std::strcmp(v, "none") == 0) ::unsetenv(kVar);
    ::unsetenv(kMark);
    return false;
  }
  if (::getenv(kVar) != nullptr) return false;
  ::setenv(kVar, "none", 1);
  ::setenv(kMark, "1", 1);
  return true;
}();

}  // namespace rr::testing
