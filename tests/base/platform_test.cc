/*
 * Checks IsMacSystem against a path passed in and against its default marker, using a file created
 * in a per-process temporary directory.
 */
#include "base/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace rr::base {
namespace {

#ifndef __APPLE__
TEST(PlatformTest, AMacExactlyWhenItsSystemFileExists) {
  namespace fs = std::filesystem;
  // The process id keeps simultaneous runs from sharing, and deleting, one directory.
  const fs::path dir = fs::temp_directory_path() / ("rr-platform-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string marker = (dir / "SystemVersion.plist").string();
  EXPECT_FALSE(IsMacSystem(marker));
  // The unnamed stream closes at the semicolon, so the file exists before the next check.
  std::ofstream(marker) << "<plist/>";
  EXPECT_TRUE(IsMacSystem(marker));
  fs::remove_all(dir);
}

TEST(PlatformTest, ThisHostIsNotAMacOutsideTheSimulatedOne) {
  // The simulated Mac provides the file; a build host does not.
  if (::access(kMacSystemMarker, F_OK) == 0) GTEST_SKIP() << "this system has " << kMacSystemMarker;
  EXPECT_FALSE(IsMacSystem());
}
#endif

}  // namespace
}  // namespace rr::base
