// An in-process Runner for tests: answers each command line from a table
// (which a test may change between runs) and records every call. A command
// missing from the table fails as a missing program would.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sysnet/runner.h"
#include "sysnet/text.h"

namespace rr::sysnet::testing {

class FakeRunner : public Runner {
 public:
  // Sets the answer to "path arg arg ...".
  void Answer(const std::string& commandLine, std::string out, std::string err = "") {
    std::lock_guard lk(mu_);
    answers_[commandLine] = RunResult{std::move(out), err.empty() ? base::Error() : base::Error::New(err)};
  }
  void Clear() {
    std::lock_guard lk(mu_);
    answers_.clear();
  }

  RunResult Run(const base::ContextPtr&, const std::string& program, const std::vector<std::string>& args) override {
    std::string line = commandLine(program, args);
    std::lock_guard lk(mu_);
    calls_.push_back(line);
    auto it = answers_.find(line);
    if (it == answers_.end()) return {"", base::Error::New("fork/exec " + program + ": no such file or directory")};
    return it->second;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

 private:
  mutable std::mutex mu_;  // a leaf; guards answers_ and calls_
  std::map<std::string, RunResult> answers_;
  std::vector<std::string> calls_;
};

}  // namespace rr::sysnet::testing
