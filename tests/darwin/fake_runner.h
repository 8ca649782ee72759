// An in-process Runner for tests: answers each Run from a handler and
// records every call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "darwin/runner.h"

namespace rr::darwin::testing {

struct Call {
  std::string path;
  std::vector<std::string> args;
};

class FakeRunner : public Runner {
 public:
  using Handler = std::function<RunOutput(const Call&)>;
  explicit FakeRunner(Handler h) : handler_(std::move(h)) {}

  RunOutput Run(const base::ContextPtr&, std::optional<std::string_view>, const std::string& path,
                const std::vector<std::string>& args) override {
    // The call is logged before the handler runs, so it shows up in calls() whatever the handler
    // returns. The lock is released first, which lets a handler read calls() itself without
    // deadlocking on mu_.
    Call c{path, args};
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(c);
    }
    // Runs outside the lock, so a handler reached from several threads has to guard its own state.
    return handler_(c);
  }
  base::Result<std::unique_ptr<ByteStream>> Stream(const base::ContextPtr&, const std::string& path,
                                                   const std::vector<std::string>&) override {
    // A stream request is answered with an error and leaves no entry in calls_.
    return base::Errorf("{}: streaming not faked", path);
  }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  Handler handler_;
  mutable std::mutex mu_;  // a leaf; guards calls_
  std::vector<Call> calls_;
};

}  // namespace rr::darwin::testing
