// The simulated Mac as a place to run programs: build/sim/rr-sandbox starts a
// command as root in a private mount namespace where every simulated tool
// stands at its macOS path, /Library and /var/run are fresh, empty tmpfs
// folders, and the files of kSandboxFiles (the system's version file) exist. The namespace dies with the command, so nothing on the host
// changes: no file is created, replaced or removed outside it.
//
//   rr-sandbox [--sim DIR] [--without TOOL]... [--check] [--] COMMAND ARGS...
//
//   --sim DIR        where the simulated tools are (default: rr-sandbox's own
//                    folder); a tool of kSandboxTools whose program is not
//                    there is left out
//   --without TOOL   leave that tool out (the path keeps what the host has)
//   --check          set everything up, then exit 0 without a command
//
// The command replaces rr-sandbox (same process id, so signals reach it
// directly) and runs with RR_SANDBOX=1 in its environment. Exit status 125:
// the sandbox could not be set up (the reason on standard error); 127: the
// command could not be started.
//
// Tests start the sandbox through sandboxArgv() and guard themselves with
// RR_REQUIRE_SANDBOX(): under CI (CI=true, which runs as root) a sandbox that
// cannot run fails the test; elsewhere the test is skipped with the reason.
//
// Thread safety: sandboxSupport() probes once (thread-safe static); the rest
// are pure functions.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace rr::sim {

// A simulated tool: its program build/sim/<name> is placed at `path`.
struct SandboxTool {
  const char* name;
  const char* path;
};

// Every simulated tool and its macOS path; add a tool with one line.
inline constexpr SandboxTool kSandboxTools[] = {
    {"nettop", "/usr/bin/nettop"},
    {"lsof", "/usr/sbin/lsof"},
    {"ps", "/bin/ps"},
    {"pfctl", "/sbin/pfctl"},
    {"dnctl", "/usr/sbin/dnctl"},
    {"route", "/sbin/route"},
    {"netstat", "/usr/sbin/netstat"},
    {"networksetup", "/usr/sbin/networksetup"},
    {"ipconfig", "/usr/sbin/ipconfig"},
    {"launchctl", "/bin/launchctl"},
    {"id", "/usr/bin/id"},
};

// Files every Mac has, written at their paths inside the sandbox. The
// system's version file is how the engine knows it is on a Mac.
struct SandboxFile {
  const char* path;
  const char* text;
};
inline constexpr SandboxFile kSandboxFiles[] = {
    {"/System/Library/CoreServices/SystemVersion.plist",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<plist version=\"1.0\">\n<dict>\n"
     "\t<key>ProductName</key>\n\t<string>macOS</string>\n"
     "\t<key>ProductVersion</key>\n\t<string>14.5</string>\n"
     "</dict>\n</plist>\n"},
};

// Folders that start empty on a private tmpfs inside the sandbox.
inline constexpr const char* kSandboxFreshDirs[] = {"/Library", "/var/run"};

// The command line that runs `command` in the sandbox, with the simulated
// tools of `simDir` (a build's "sim" folder).
inline std::vector<std::string> sandboxArgv(const std::string& simDir, const std::vector<std::string>& command,
                                            const std::vector<std::string>& without = {}) {
  std::vector<std::string> argv = {simDir + "/rr-sandbox", "--sim", simDir};
  for (const std::string& tool : without) {
    argv.push_back("--without");
    argv.push_back(tool);
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

struct SandboxSupport {
  bool usable = false;
  bool mustRun = false;  // under CI a sandbox that cannot run is a failure
  std::string reason;    // why it is not usable
};

// Runs argv to completion with standard output and error going nowhere;
// returns its exit status, or -1 when it could not be started or was killed.
inline int runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the sandbox of `simDir` can run here; probed once per process.
inline SandboxSupport sandboxSupport(const std::string& simDir) {
  static const SandboxSupport support = [&] {
    SandboxSupport s;
    const char* ci = std::getenv("CI");
    s.mustRun = ci != nullptr && std::string(ci) == "true";
    if (geteuid() != 0) {
      s.reason = "the simulated Mac needs root for its mount namespace (CI runs as root); skipped";
      return s;
    }
    if (access((simDir + "/rr-sandbox").c_str(), X_OK) != 0) {
      s.reason = "build the sim_rr-sandbox target first: " + simDir + "/rr-sandbox is missing";
      return s;
    }
    int status = runQuietly({simDir + "/rr-sandbox", "--sim", simDir, "--check"});
    if (status != 0) {
      s.reason = "rr-sandbox --check failed with status " + std::to_string(status) +
                 " (mount namespaces unavailable here?)";
      return s;
    }
    s.usable = true;
    return s;
  }();
  return support;
}

}  // namespace rr::sim

// In a test body: fails under CI and skips elsewhere when the sandbox of
// SIM_DIR cannot run, with the reason.
#define RR_REQUIRE_SANDBOX(SIM_DIR)                                    \
  do {                                                                 \
    const ::rr::sim::SandboxSupport rrSupport_ =                      \
        ::rr::sim::sandboxSupport(SIM_DIR);                            \
    if (!rrSupport_.usable) {                                         \
      if (rrSupport_.mustRun) FAIL() << rrSupport_.reason;           \
      GTEST_SKIP() << rrSupport_.reason;                              \
    }                                                                  \
  } while (0)
