/*
 * Builds, on the first call, one constant table of system program paths, user names and user-name
 * prefixes, and returns the same object afterwards.
 */
#include "darwin/exempt.h"

namespace rr::darwin {

const monitor::Exemptions& macExemptions() {
  static const monitor::Exemptions kMac{
      .paths = {"/usr/sbin/mdnsresponder", "/usr/sbin/mdnsresponderhelper", "/usr/libexec/configd",
                "/usr/libexec/networkd", "/usr/libexec/networkd_privileged", "/usr/libexec/trustd",
                "/usr/libexec/timed", "/usr/sbin/ntpd"},
      .users = {"root"},
      .userPrefixes = {"_"},
  };
  return kMac;
}

}  // namespace rr::darwin
