// A backend on an in-process Mac and a fake clock, for the lifecycle and
// loop tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/wait_clock.h"
#include "core/netaddr.h"
#include "darwin/backend.h"
#include "darwin/fake_mac.h"

namespace rr::darwin::testing {

// Uses EXPECT because ASSERT works only in functions that return void. Text that does not parse
// marks the test as failed and yields an empty endpoint, so the test goes on.
inline core::AddrPort endpoint(const std::string& text) {
  auto ap = core::ParseAddrPort(text);
  EXPECT_TRUE(ap.has_value()) << text;
  return ap.value_or(core::AddrPort());
}

inline monitor::SockRow row(int pid, std::string name, const std::string& local, const std::string& remote,
                            uint64_t in = 0, uint64_t out = 0, core::Proto proto = core::Proto::kTCP) {
  monitor::SockRow r;
  r.pid = pid;
  r.name = std::move(name);
  r.proto = proto;
  r.local = endpoint(local);
  r.remote = endpoint(remote);
  r.in = in;
  r.out = out;
  return r;
}

// Log lines as "level message".
class LogRecorder {
 public:
  // The returned function points back to this recorder, which must therefore outlive the backend
  // that logs through it. The lock is needed because the backend's tasks may log while the test
  // reads.
  LogFn fn() {
    return [this](std::string_view level, std::string_view message) {
      std::lock_guard lk(mu_);
      lines_.push_back(std::string(level) + " " + std::string(message));
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // Lines containing `part`.
  size_t count(const std::string& part) const {
    size_t n = 0;
    // Works on the copy that lines() makes. Taking mu_ here as well would lock a mutex twice in
    // the same thread, which std::mutex does not allow.
    for (const std::string& l : lines()) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;  // a leaf
  std::vector<std::string> lines_;
};

class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X letters in place, so this must be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/rr-backend-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mac_ = std::make_shared<FakeMac>(clock_);
  }
  void TearDown() override {
    // The backend goes first: it may still have tasks running that use the clock, the log recorder
    // and the folder removed below.
    backend_.reset();
    std::error_code ec;
    // With an error code the removal does not throw, so a failed clean-up does not fail the test.
    std::filesystem::remove_all(dir_, ec);
  }

  // A backend as root (or not) in dir_/backend, logging to logs_.
  Backend& make(bool root, bool withDir = true) {
    Options opts;
    if (withDir) opts.dataDir = dir_ + "/backend";
    opts.log = logs_.fn();
    opts.runner = mac_;
    return makeWith(std::move(opts), root);
  }
  Backend& makeWith(Options opts, bool root) {
    Hooks hooks;
    hooks.clock = &clock_;
    hooks.root = root;
    // Called by the backend, possibly from a task of its own, hence the lock. It returns a copy,
    // so setIfaces can change the list at any time.
    hooks.listIfaces = [this] {
      std::lock_guard lk(ifMu_);
      return ifaces_;
    };
    hooks.execPath = [](int) { return std::string(); };
    // Assigning destroys the backend of an earlier call, and with it the object behind the
    // reference returned then. A test that calls make twice may use only the newest reference.
    backend_ = newBackend(std::move(opts), std::move(hooks));
    return *backend_;
  }
  void setIfaces(std::vector<std::string> v) {
    std::lock_guard lk(ifMu_);
    ifaces_ = std::move(v);
  }
  // A missing anchor reads as empty text, because [] adds an empty entry for it. An absent and a
  // flushed anchor therefore look the same to the tests.
  std::string anchorText() { return mac_->pf.anchors[std::string(kDefaultAnchor)]; }
  size_t anchorLoads() {
    size_t n = 0;
    // Counts the pfctl runs that load rules from a file. The number of arguments is checked before
    // args[3] is read, since other calls may have fewer.
    for (const PfCall& c : mac_->pf.calls()) n += c.tool == "pfctl" && c.args.size() == 5 && c.args[3] == "-f";
    return n;
  }
  static base::ContextPtr bg() { return base::Background(); }

  std::string dir_;
  base::FakeWaitClock clock_;
  std::shared_ptr<FakeMac> mac_;
  LogRecorder logs_;
  RecordingSink sink_;
  std::mutex ifMu_;  // a leaf; guards ifaces_
  std::vector<std::string> ifaces_ = {"en0"};
  std::unique_ptr<Backend> backend_;
};

}  // namespace rr::darwin::testing
