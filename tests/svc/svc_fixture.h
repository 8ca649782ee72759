// Shared set-up of the svc tests: a temporary machine root holding the
// folders a Mac has, the fake tool runner that records every command, and an
// Env pointing at both.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fake_runner.h"
#include "svc/env.h"
#include "svc/service.h"

namespace rr::svc::testing {

using base::testing::Call;
// Records each call; answers through `handler` (success with no output when
// unset).
using base::testing::FakeRunner;
using base::testing::Failed;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"/Library/LaunchDaemons", "/Library/Logs", "/Library/Application Support", "/var/run"}) {
      std::filesystem::create_directories(root_ + d);
    }
    runner_ = std::make_shared<FakeRunner>();
    env_.root = root_;
    env_.runner = runner_;
    env_.privileged = [this] { return privileged_; };
    env_.selfPath = [this]() -> base::Result<std::string> { return self_; };
    self_ = root_ + "/engine";
    WriteAll(self_, "#!/bin/sh\necho engine\n");
    spec_.Name = "vorn-bandwidth-limiter";
    spec_.Label = "com.marrowfen.limiter";
    spec_.Args = {"service", "run"};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string P(const std::string& system_path) const { return root_ + system_path; }

  std::string root_;
  std::string self_;
  bool privileged_ = true;
  std::shared_ptr<FakeRunner> runner_;
  Env env_;
  Spec spec_;
};

}  // namespace rr::svc::testing
