// An in-process base::Runner for tests: answers each run from a handler, or
// else from a table of command lines (which a test may change between runs),
// and records every call. A command the table does not hold succeeds with no
// output, or after FailUnknown fails as a missing program would.
//
// Thread safety: every member may be called from any thread; the handler and
// the stream handler are set before the first run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "base/context.h"
#include "base/time.h"

namespace rr::base::testing {

struct Call {
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> input;  // standard input, when the caller gave one
  // The time the caller's context had left at the call; absent without a
  // deadline.
  std::optional<Duration> timeLeft;

  // "path arg1 arg2 ..."
  std::string Line() const {
    std::string s = path;
    for (const std::string& a : args) s += " " + a;
    return s;
  }
};

// A failed result as a real run leaves it: `err` is the failure's text.
inline CommandResult Failed(std::string err, std::string out = "") {
  return CommandResult{std::move(out), "", Error::New(std::move(err))};
}

class FakeRunner : public Runner {
 public:
  using Handler = std::function<CommandResult(const Call&)>;
  using StreamHandler = std::function<Result<std::unique_ptr<ByteStream>>(const ContextPtr&, const Call&)>;

  FakeRunner() = default;
  explicit FakeRunner(Handler h) : handler(std::move(h)) {}

  // Answers every run when set; the table is then not read.
  Handler handler;
  // Starts the streams; unset, every Stream fails with ErrStreamNotSupported.
  StreamHandler streamHandler;

  // Sets the answer to the command line "path arg arg ..." (Call::Line);
  // a non-empty `err` makes it fail with that text.
  void Answer(const std::string& line, std::string out, std::string err = "") {
    std::lock_guard lk(mu_);
    answers_[line] = err.empty() ? CommandResult{std::move(out), "", {}} : Failed(std::move(err), std::move(out));
  }
  // Commands the table does not hold fail with "fork/exec PATH: no such
  // file or directory" from now on.
  void FailUnknown() {
    std::lock_guard lk(mu_);
    failUnknown_ = true;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    answers_.clear();
  }

  using Runner::Run;
  CommandResult Run(const ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
                    std::optional<std::string_view> input) override {
    Call c = record(ctx, path, args, input);
    if (handler) return handler(c);
    std::lock_guard lk(mu_);
    auto it = answers_.find(c.Line());
    if (it != answers_.end()) return it->second;
    if (failUnknown_) return Failed("fork/exec " + path + ": no such file or directory");
    return {};
  }

  Result<std::unique_ptr<ByteStream>> Stream(const ContextPtr& ctx, const std::string& path,
                                             const std::vector<std::string>& args) override {
    Call c = record(ctx, path, args, std::nullopt);
    if (!streamHandler) return ErrStreamNotSupported;
    return streamHandler(ctx, c);
  }

  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.Line());
    return out;
  }
  size_t CallCount() const {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

 private:
  Call record(const ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
              std::optional<std::string_view> input) {
    Call c{path, args, input ? std::optional<std::string>(std::string(*input)) : std::nullopt, std::nullopt};
    if (ctx) {
      if (std::optional<SteadyTime> d = ctx->Deadline()) {
        c.timeLeft = std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
      }
    }
    std::lock_guard lk(mu_);
    calls_.push_back(c);
    return c;
  }

  mutable std::mutex mu_;  // a leaf; guards answers_, failUnknown_ and calls_
  std::map<std::string, CommandResult> answers_;
  bool failUnknown_ = false;
  std::vector<Call> calls_;
};

}  // namespace rr::base::testing
