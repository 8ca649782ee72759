// Shared set-up of the svc tests: a temporary machine root holding the
// folders a Mac has, a fake tool runner that records every command, and an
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

#include "svc/env.h"
#include "svc/service.h"

namespace rr::svc::testing {

struct Call {
  std::string program;
  std::vector<std::string> args;
  bool combined = false;
  base::Duration timeout{0};
  // "program arg1 arg2 ..."
  std::string Line() const {
    std::string s = program;
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

// Records each call; answers through `respond` (success with no output
// when unset).
class FakeRunner : public Runner {
 public:
  std::function<CommandOutput(const Call&)> respond;

  CommandOutput Run(const base::ContextPtr&, const std::string& program, const std::vector<std::string>& args,
                    bool combined, base::Duration timeout) override {
    Call c{program, args, combined, timeout};
    {
      std::lock_guard lk(mu_);
      calls_.push_back(c);
    }
    return respond ? respond(c) : CommandOutput{};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.Line());
    return out;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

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
