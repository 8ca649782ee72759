// macOS's list of system services, through the monitor's exemption check.
#include "darwin/exempt.h"

#include <gtest/gtest.h>

#include "monitor/apps.h"

namespace rr::darwin {
namespace {

// Checks the macOS exemption list by running hand-built processes through the monitor's own
// matching function, so the list and the matching rule are tested together. A second test checks
// the form of the listed paths on their own.
core::Proc proc(const std::string& path, const std::string& name, const std::string& user) {
  core::Proc p;
  p.pid = 1;
  p.path = path;
  p.name = name;
  p.user = user;
  return p;
}

TEST(MacExemptions, SystemServices) {
  struct Case {
    core::Proc p;
    bool want;
  };
  // The two configd rows differ only in user, so a listed path is not enough: root is exempt and
  // alice is not. The curl row shows that root alone does not exempt, and the empty path that a
  // known name does not either.
  const Case cases[] = {
      {proc("/usr/libexec/configd", "configd", "root"), true},
      {proc("/usr/libexec/configd", "configd", "alice"), false},
      {proc("/usr/sbin/mDNSResponder", "mDNSResponder", "_mdnsresponder"), true},
      {proc("/usr/sbin/mDNSResponderHelper", "mDNSResponderHelper", "root"), true},
      {proc("/usr/libexec/networkd", "networkd", "_networkd"), true},
      {proc("/usr/libexec/networkd_privileged", "networkd_privileged", "root"), true},
      {proc("/usr/libexec/trustd", "trustd", "root"), true},
      {proc("/usr/libexec/timed", "timed", "_timed"), true},
      {proc("/usr/sbin/ntpd", "ntpd", "root"), true},
      {proc("/usr/bin/curl", "curl", "root"), false},
      {proc("", "configd", "root"), false},
  };
  // A failure prints path and user because configd's path appears in two rows.
  for (const Case& c : cases) {
    EXPECT_EQ(monitor::systemExempt(macExemptions(), c.p), c.want) << c.p.path << " " << c.p.user;
  }
}

TEST(MacExemptions, PathsAreNormalised) {
  // The check compares normalised paths: an entry in any other form would
  // never match.
  for (const std::string& path : macExemptions().paths) EXPECT_EQ(monitor::normPath(path), path);
}

}  // namespace
}  // namespace rr::darwin
