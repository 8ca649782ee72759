// Builders shared by the monitor's tests and the backends' tests on top of
// it: processes, prefixes, selectors, and a small list of system services.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/netaddr.h"
#include "core/records.h"
#include "monitor/apps.h"

namespace rr::monitor::testing {

inline core::Proc proc(int pid, std::string path, std::string name, std::string user = "alice") {
  core::Proc p;
  p.pid = pid;
  p.path = std::move(path);
  p.name = std::move(name);
  p.user = std::move(user);
  return p;
}

inline core::Prefix prefix(std::string_view text) {
  auto p = core::ParsePrefix(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(core::Prefix());
}

inline core::AppMatch byPath(std::string path) { return core::AppMatch{std::move(path), ""}; }
inline core::AppMatch byName(std::string name) { return core::AppMatch{"", std::move(name)}; }

// System services as a Mac lists them, enough for the tests: configd and
// timed, run by root or a "_" user.
inline Exemptions testExemptions() {
  return Exemptions{.paths = {"/usr/libexec/configd", "/usr/libexec/timed"}, .users = {"root"}, .userPrefixes = {"_"}};
}

}  // namespace rr::monitor::testing
