// Running a black-box test inside the simulated Mac (build/sim/rr-sandbox),
// where the built program can install itself as a launchd service, listen
// on /var/run and drive the simulated pfctl and dnctl as root without
// touching the host.
//
// A test starts with RR_RUN_IN_SANDBOX(): on the host it runs the same test
// again, alone, inside a fresh sandbox (this test program re-executed with a
// --gtest_filter naming it) and reports that run's outcome; inside, the body
// goes on. The outer run gives the inner one a scratch folder on the host
// (RR_E2E_DIR, also seen inside) with a scenario file for the simulated
// tools (RR_SIM_SCENARIO) that keeps the simulated launchd's and pf's state
// there, and afterwards kills whatever the simulated launchd left running
// (the sandbox would otherwise live on with it).
//
// Thread safety: the helpers are for a test's main thread. RunAs and InChildAs
// fork; call them while the test runs no other threads of its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/subprocess.h"
#include "sim/sandbox.h"

namespace rr::e2e {

inline const std::string kSimDir = std::string(RR_BINARY_DIR) + "/sim";

// The simulated launchd's label for the service and the paths it installs.
inline const std::string kLabel = "com.marrowfen.limiter";
inline const std::string kBinaryPath = "/Library/PrivilegedHelperTools/" + kLabel;
inline const std::string kPlistPath = "/Library/LaunchDaemons/" + kLabel + ".plist";
inline const std::string kLogPath = "/Library/Logs/" + kLabel + ".log";
inline const std::string kDataDir = "/Library/Application Support/" + kLabel;
inline const std::string kTokenPath = kDataDir + "/token";
inline const std::string kSocketPath = "/var/run/" + kLabel + ".sock";
// A user that is not root and not the one the service is installed for.
inline constexpr uid_t kOtherUid = 65534;

// The sandbox's /Library starts empty; a Mac has these folders from the
// start (the service creates only its own).
inline void MakeMacFolders() {
  for (const char* d : {"/Library/LaunchDaemons", "/Library/Logs", "/Library/Application Support"}) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
  }
}

inline bool InSandbox() {
  const char* v = std::getenv("RR_SANDBOX");
  return v != nullptr && std::string(v) == "1";
}

// The scratch folder shared by the outer and the inner run.
inline std::string ScratchDir() {
  const char* v = std::getenv("RR_E2E_DIR");
  return v != nullptr ? std::string(v) : std::string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Kills (SIGKILL) the processes whose ids the simulated launchd of `dir`
// recorded and that still run.
inline void KillLaunchdLeftovers(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir + "/launchd", ec)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".supervisor" && ext != ".pid") continue;
    const pid_t pid = static_cast<pid_t>(std::atol(ReadFile(entry.path().string()).c_str()));
    if (pid > 1) ::kill(pid, SIGKILL);
  }
}

// Runs the current test again inside a fresh sandbox and checks that it
// passed there.
inline void RerunInSandbox(const std::vector<std::string>& without = {},
                           std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  char tmpl[] = "/tmp/rr-e2e-sandbox-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  WriteFile(dir + "/scenario", "state " + dir + "\n");

  base::ProcessSpec spec;
  spec.argv = sim::sandboxArgv(kSimDir, {std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=" + name},
                               without);
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root", "RR_E2E_DIR=" + dir,
                                      "RR_SIM_SCENARIO=" + dir + "/scenario"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  auto res = base::RunProcess(ctx, spec);
  cancel();
  KillLaunchdLeftovers(dir);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_FALSE(res->killed) << "the sandboxed run took longer than " << timeout.count() << " s";
  EXPECT_EQ(res->exitCode, 0) << res->out << res->err;
  EXPECT_TRUE(res->exitCode != 0 || res->out.find("[  PASSED  ] 1 test.") != std::string::npos)
      << res->out << res->err;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// In a test body: on the host, runs the test inside the sandbox and returns;
// inside, goes on. Arguments: the tools to leave out, then the time limit.
#define RR_RUN_IN_SANDBOX(...)                          \
  do {                                                  \
    if (!::rr::e2e::InSandbox()) {                      \
      RR_REQUIRE_SANDBOX(::rr::e2e::kSimDir);           \
      ::rr::e2e::RerunInSandbox(__VA_ARGS__);           \
      return;                                           \
    }                                                   \
  } while (0)

struct RunResult {
  std::string out;
  std::string err;
  int code = -1;  // 128 + signal when killed by one
};

// Drops the process to `uid` (its group too, no supplementary groups).
// Returns false when that fails.
inline bool DropTo(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Runs `argv` to the end with empty standard input, as `uid` when given,
// with this process's environment plus `env`.
inline RunResult RunAs(std::optional<uid_t> uid, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (uid && !DropTo(*uid)) ::_exit(126);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

inline RunResult Exec(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  return RunAs(std::nullopt, argv, env);
}

// Runs `fn` in a forked child as `uid` and returns what it returned (or a
// text saying why it could not run). The child ends with _exit.
inline std::string InChildAs(uid_t uid, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "<pipe failed>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string report = DropTo(uid) ? fn() : "<cannot drop to uid " + std::to_string(uid) + ">";
    size_t off = 0;
    while (off < report.size()) {
      ssize_t n = ::write(p[1], report.data() + off, report.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string report;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

// A copy of `program` that `uid` can reach and run, whatever the folders
// above the build allow (a checkout under a private home folder or a
// mktemp -d folder is out of other users' reach): the program is copied
// into a fresh folder "run-as-UID" under `dir`, every folder from / down to
// the copy is checked to let everyone through, and a child switched to
// `uid` checks with access() that it may execute the copy and each of
// `tools`. The simulated tools need no copy: in the sandbox they stand at
// their macOS paths as mounts of their own, reachable through those paths
// alone; pass the ones the program runs as `tools`. Returns the copy's
// path, or "" with the reason in *why.
inline std::string ReachableCopy(const std::string& program, const std::string& dir, uid_t uid,
                                 const std::vector<std::string>& tools, std::string* why) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(dir) / ("run-as-" + std::to_string(uid));
  const fs::path copy = folder / fs::path(program).filename();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    *why = "copying " + program + " to " + copy.string() + ": " + ec.message();
    return {};
  }
  if (::chmod(folder.c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
    *why = "making " + copy.string() + " readable and executable for everyone failed";
    return {};
  }
  for (fs::path p = folder;; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      *why = p.string() + " does not let other users through";
      return {};
    }
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  std::vector<std::string> runs = {copy.string()};
  runs.insert(runs.end(), tools.begin(), tools.end());
  const std::string verdict = InChildAs(uid, [&runs] {
    std::string out;
    for (const std::string& r : runs) {
      if (::access(r.c_str(), X_OK) != 0) out += r + ": " + std::strerror(errno) + "\n";
    }
    return out.empty() ? std::string("ok") : out;
  });
  if (verdict != "ok") {
    *why = "uid " + std::to_string(uid) + " cannot execute:\n" + verdict;
    return {};
  }
  return copy.string();
}

// A test in the simulated Mac (it starts with RR_RUN_IN_SANDBOX()): inside,
// `dir_` is its scratch folder and the Mac's own folders exist; at the end
// the service is stopped, so that the sandbox ends with the test.
class MacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InSandbox()) return;
    dir_ = ScratchDir();
    ASSERT_FALSE(dir_.empty());
    MakeMacFolders();
  }
  void TearDown() override {
    if (!InSandbox()) return;
    Exec({"/bin/launchctl", "bootout", "system/" + kLabel});
  }

  std::string dir_;
};

// Polls `cond` every few milliseconds until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace rr::e2e
