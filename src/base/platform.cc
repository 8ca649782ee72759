/*
 * Detects a Mac by build target, or elsewhere by a marker file.
 */
#include "base/platform.h"

#include <unistd.h>

namespace rr::base {

bool IsMacSystem(const std::string& marker) {
#ifdef __APPLE__
  (void)marker;
  return true;
#else
  return ::access(marker.c_str(), F_OK) == 0;
#endif
}

}  // namespace rr::base
