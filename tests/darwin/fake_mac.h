// An in-process Mac for backend tests: one Runner answering nettop (scripted
// streams), lsof, ps, and pfctl/dnctl (through FakePf), recording when each
// nettop run started on the test's clock; and a Sink that records what the
// backend reports.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "core/records.h"
#include "darwin/fake_pf.h"
#include "darwin/runner.h"

namespace rr::darwin::testing {

// A one-way gate a scripted stream can wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or `ctx` is done; true when opened.
  bool Wait(const base::ContextPtr& ctx) {
    base::DoneRegistration reg = ctx->OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || ctx->Done(); });
    return open_;
  }

 private:
  std::mutex mu_;  // a leaf
  std::condition_variable cv_;
  bool open_ = false;
};

// One piece of a scripted nettop output: `before` runs first (it may advance
// the clock or wait at a gate), then `data` is handed out.
struct Step {
  std::string data;
  std::function<void(const base::ContextPtr&)> before;
};

inline Step line(std::string text) { return Step{std::move(text) + "\n", nullptr}; }
inline Step action(std::function<void(const base::ContextPtr&)> f) { return Step{"", std::move(f)}; }

// How a scripted stream ends once its steps are used up.
enum class End { kEof, kError, kHang };

class ScriptStream : public base::ByteStream {
 public:
  ScriptStream(base::ContextPtr ctx, std::vector<Step> steps, End end, std::string err = "nettop: exit status 1")
      : ctx_(std::move(ctx)), steps_(std::move(steps)), end_(end), err_(std::move(err)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    while (next_ < steps_.size()) {
      Step& s = steps_[next_++];
      if (s.before) s.before(ctx_);
      if (ctx_->Done()) return base::Errorf("nettop: {} (signal: killed)", ctx_->Err());
      if (s.data.empty()) continue;
      size_t k = std::min(n, s.data.size());
      s.data.copy(buf, k);
      if (k < s.data.size()) {
        s.data.erase(0, k);
        --next_;
      }
      return k;
    }
    switch (end_) {
      case End::kEof:
        return size_t{0};
      case End::kError:
        return base::Error::New(err_);
      case End::kHang: {
        base::DoneRegistration reg = ctx_->OnDone([this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || ctx_->Done(); });
        return base::Error::New("nettop: signal: killed");
      }
    }
    return size_t{0};
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  base::ContextPtr ctx_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  End end_;
  std::string err_;
  std::mutex mu_;  // a leaf; guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

struct StreamCall {
  std::vector<std::string> args;
  std::chrono::steady_clock::time_point at;
};

class FakeMac : public base::Runner {
 public:
  // Makes the stream of nettop run number `n` (from 0); the default fails to
  // start.
  using StreamFn = std::function<base::Result<std::unique_ptr<base::ByteStream>>(const base::ContextPtr&, size_t n)>;

  explicit FakeMac(const base::Clock& clock) : clock_(clock) {}

  FakePf pf;

  // Set before the backend runs; read by its threads.
  StreamFn nettop = [](const base::ContextPtr&, size_t) -> base::Result<std::unique_ptr<base::ByteStream>> {
    return base::Error::New("nettop: fork/exec /usr/bin/nettop: no such file or directory");
  };
  std::function<bool(const PfCall&)> hang;  // pfctl/dnctl calls that wait for their context

  void setLsof(std::string out, std::string err = {}) {
    std::lock_guard lk(mu_);
    lsofOut_ = std::move(out);
    lsofErr_ = std::move(err);
  }
  // Makes every ps run fail with this text (none: ps works).
  void setPsError(std::string err) {
    std::lock_guard lk(mu_);
    psErr_ = std::move(err);
  }
  // ps knows these processes: pid -> executable path.
  void setProcs(std::map<int, std::string> procs) {
    std::lock_guard lk(mu_);
    procs_ = std::move(procs);
  }
  // ps names these users for these processes: pid -> user (others: alice).
  void setUsers(std::map<int, std::string> users) {
    std::lock_guard lk(mu_);
    users_ = std::move(users);
  }

  using base::Runner::Run;
  base::CommandResult Run(const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
                          std::optional<std::string_view> input) override {
    if (path == kLsofPath) {
      std::lock_guard lk(mu_);
      ++lsofRuns_;
      base::CommandResult r{lsofOut_, "", {}};
      if (!lsofErr_.empty()) r.error = base::Error::New(lsofErr_);
      return r;
    }
    if (path == kPsPath) {
      std::lock_guard lk(mu_);
      ++psRuns_;
      base::CommandResult r;
      if (!psErr_.empty()) {
        r.error = base::Error::New(psErr_);
        return r;
      }
      for (const std::string& pid : split(args.back())) {
        auto it = procs_.find(std::stoi(pid));
        if (it == procs_.end()) continue;
        auto user = users_.find(it->first);
        r.out += pid + " " + (user == users_.end() ? "alice" : user->second) + " Mon Dec  1 09:05:03 2025 " +
                 it->second + "\n";
      }
      if (r.out.empty()) r.error = base::Error::New("ps: exit status 1");
      return r;
    }
    if (hang) {
      PfCall call{path == kPfctlPath ? "pfctl" : "dnctl", args, input ? std::string(*input) : std::string()};
      if (hang(call)) {
        ctx->Wait();
        return base::CommandResult{"", "", base::Errorf("{}: {} (signal: killed)", call.tool, ctx->Err())};
      }
    }
    return pf.Run(ctx, path, args, input);
  }

  base::Result<std::unique_ptr<base::ByteStream>> Stream(const base::ContextPtr& ctx, const std::string& path,
                                                   const std::vector<std::string>& args) override {
    size_t n = 0;
    {
      std::lock_guard lk(mu_);
      if (path != kNettopPath) return base::Errorf("{}: not simulated", path);
      n = streams_.size();
      streams_.push_back(StreamCall{args, clock_.Mono()});
    }
    return nettop(ctx, n);
  }

  std::vector<StreamCall> streams() const {
    std::lock_guard lk(mu_);
    return streams_;
  }
  int lsofRuns() const {
    std::lock_guard lk(mu_);
    return lsofRuns_;
  }
  int psRuns() const {
    std::lock_guard lk(mu_);
    return psRuns_;
  }
  // Calls of every tool except pfctl and dnctl, plus those of FakePf.
  size_t toolRuns() const { return static_cast<size_t>(lsofRuns() + psRuns()) + streams().size() + pf.calls().size(); }

 private:
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      size_t comma = s.find(',', start);
      out.push_back(s.substr(start, comma - start));
      if (comma == std::string::npos) return out;
      start = comma + 1;
    }
  }

  const base::Clock& clock_;
  mutable std::mutex mu_;  // a leaf; guards the fields below
  std::string lsofOut_;
  std::string lsofErr_;
  std::string psErr_;
  std::map<int, std::string> procs_;
  std::map<int, std::string> users_;
  std::vector<StreamCall> streams_;
  int lsofRuns_ = 0;
  int psRuns_ = 0;
};

// Records what the backend reports.
class RecordingSink : public core::Sink {
 public:
  void Ask(const core::AskRequest& req) override {
    std::lock_guard lk(mu_);
    asks_.push_back(req);
  }
  void DNS(const std::string&, const std::vector<core::Addr>&) override {}
  void Log(std::string_view level, std::string_view text) override {
    std::lock_guard lk(mu_);
    logs_.push_back(std::string(level) + " " + std::string(text));
  }
  void Samples(const std::vector<core::FlowSample>& batch) override {
    std::lock_guard lk(mu_);
    batches_.push_back(batch);
  }

  std::vector<core::AskRequest> asks() const {
    std::lock_guard lk(mu_);
    return asks_;
  }
  std::vector<std::string> logs() const {
    std::lock_guard lk(mu_);
    return logs_;
  }
  std::vector<std::vector<core::FlowSample>> batches() const {
    std::lock_guard lk(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;  // a leaf
  std::vector<core::AskRequest> asks_;
  std::vector<std::string> logs_;
  std::vector<std::vector<core::FlowSample>> batches_;
};

}  // namespace rr::darwin::testing
