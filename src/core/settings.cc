/*
 * Supplies the default profile and adds it to a config only when that has no profiles.
 */
#include "core/settings.h"

namespace rr::core {

Profile DefaultProfile() {
  Profile p;
  p.id = kDefaultProfileID;
  p.name = kDefaultProfileName;
  return p;
}

bool EnsureDefaultProfile(Config& c) {
  if (!c.profiles.empty()) return false;
  c.profiles.push_back(DefaultProfile());
  return true;
}

}  // namespace rr::core
