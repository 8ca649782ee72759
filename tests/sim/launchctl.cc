// Simulated launchctl with a small launchd behind it. Honours the job file
// it is given:
//
//   bootstrap system PLIST   starts a supervisor for the job: it runs the
//                            ProgramArguments with standard output and error
//                            appended to StandardOutPath/StandardErrorPath and,
//                            with KeepAlive, starts it again whenever it exits
//                            or is killed
//   bootout system/LABEL     stops the job: SIGTERM, up to ExitTimeOut seconds,
//                            then SIGKILL; the supervisor goes too
//   kickstart [-k] system/LABEL
//                            starts the job's program; -k restarts a running one
//   print system/LABEL       "state = running" while the program runs
//   enable system/LABEL      accepted
//
// State lives in a folder: $RR_SIM_LAUNCHD_DIR, else "launchd" next to the
// scenario file ($RR_SIM_SCENARIO). Per label it holds LABEL.supervisor (the
// supervisor's pid), LABEL.pid (the running program's pid) and LABEL.starts
// (one line "start PID" per start). $RR_SIM_LAUNCHD_THROTTLE_MS is the pause
// before a KeepAlive restart (default 100; launchd's own is 10 s).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launchd_job.h"
#include "scenario.h"

namespace {

using Clock = std::chrono::steady_clock;
using rr::sim::LaunchdJob;

std::string stateDir() {
  std::string dir;
  if (const char* d = std::getenv("RR_SIM_LAUNCHD_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else if (const char* sc = std::getenv("RR_SIM_SCENARIO"); sc != nullptr && *sc != '\0') {
    dir = sc;
    size_t slash = dir.rfind('/');
    dir = (slash == std::string::npos ? std::string(".") : dir.substr(0, slash)) + "/launchd";
  } else {
    rr::sim::die("neither RR_SIM_LAUNCHD_DIR nor RR_SIM_SCENARIO is set");
  }
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

void appendText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

pid_t readPid(const std::string& path) {
  std::string t = readText(path);
  return t.empty() ? -1 : static_cast<pid_t>(std::atol(t.c_str()));
}

// A process of another user counts too (launchctl print works for anyone).
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

struct Paths {
  std::string supervisor, pid, starts;
};

Paths pathsFor(const std::string& dir, const std::string& label) {
  std::string base = dir + "/" + label;
  return {base + ".supervisor", base + ".pid", base + ".starts"};
}

// The supervisor's pid when the job is loaded, else -1.
pid_t loaded(const Paths& p) {
  pid_t sup = readPid(p.supervisor);
  return alive(sup) ? sup : -1;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---------------------------------------------------------------------------
// The supervisor (a daemon per loaded job).

pid_t startProgram(const LaunchdJob& job, const Paths& p) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    auto openLog = [](const std::string& path) {
      return path.empty() ? ::open("/dev/null", O_WRONLY) : ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    };
    int out = openLog(job.outPath);
    int err = openLog(job.errPath);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    for (int fd = 3; fd < 1024; fd++) ::close(fd);
    std::vector<char*> argv;
    for (const auto& a : job.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "launchd: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  writeText(p.pid, std::to_string(pid));
  appendText(p.starts, "start " + std::to_string(pid) + "\n");
  return pid;
}

// SIGTERM, up to ExitTimeOut seconds, then SIGKILL.
void stopProgram(pid_t& child, const LaunchdJob& job, const Paths& p) {
  if (child <= 0) return;
  ::kill(child, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(job.exitTimeOut);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    sleepMs(5);
  }
  child = -1;
  ::unlink(p.pid.c_str());
}

[[noreturn]] void supervise(const LaunchdJob& job, const Paths& p, int throttle_ms) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  pid_t child = startProgram(job, p);
  // Loaded from here on: the program has been started once.
  writeText(p.supervisor, std::to_string(::getpid()));
  auto exited_at = Clock::now();
  for (;;) {
    timespec ts{0, 20 * 1000 * 1000};
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      ::unlink(p.pid.c_str());
      exited_at = Clock::now();
    }
    if (sig == SIGTERM) {
      stopProgram(child, job, p);
      ::unlink(p.supervisor.c_str());
      ::_exit(0);
    }
    if (sig == SIGHUP) {
      stopProgram(child, job, p);
      child = startProgram(job, p);
      continue;
    }
    if (child < 0 && job.keepAlive && Clock::now() - exited_at >= std::chrono::milliseconds(throttle_ms)) {
      child = startProgram(job, p);
    }
  }
}

// ---------------------------------------------------------------------------
// The commands.

std::string labelOf(const std::string& target) {
  const std::string prefix = "system/";
  if (target.compare(0, prefix.size(), prefix) != 0 || target.size() == prefix.size()) return {};
  return target.substr(prefix.size());
}

int notFound(const std::string& label) {
  std::fprintf(stderr, "Could not find service \"%s\" in domain for system\n", label.c_str());
  return 113;
}

int bootstrap(const std::string& dir, const std::string& plist) {
  std::string xml = readText(plist);
  LaunchdJob job;
  std::string why;
  if (xml.empty() || !rr::sim::parseLaunchdJob(xml, &job, &why)) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  Paths p = pathsFor(dir, job.label);
  if (loaded(p) > 0) {
    std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
    return 5;
  }
  ::unlink(p.supervisor.c_str());
  int throttle_ms = 100;
  if (const char* t = std::getenv("RR_SIM_LAUNCHD_THROTTLE_MS")) throttle_ms = std::atoi(t);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGCHLD);
  pid_t first = ::fork();
  if (first < 0) {
    std::perror("fork");
    return 1;
  }
  if (first == 0) {
    ::setsid();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    if (::fork() != 0) ::_exit(0);
    // The supervisor keeps nothing of the caller: its output pipes would
    // otherwise stay open as long as the job runs.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (int fd = 3; fd < 1024; fd++) ::close(fd);
    supervise(job, p, throttle_ms);
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (loaded(p) < 0 && Clock::now() < deadline) sleepMs(5);
  return 0;
}

int bootout(const std::string& dir, const std::string& label) {
  Paths p = pathsFor(dir, label);
  pid_t sup = loaded(p);
  if (sup < 0) {
    std::fprintf(stderr, "Boot-out failed: 3: No such process\n");
    return 3;
  }
  ::kill(sup, SIGTERM);
  // The supervisor removes its pid file last; ExitTimeOut bounds the wait.
  while (alive(sup) && ::access(p.supervisor.c_str(), F_OK) == 0) sleepMs(5);
  return 0;
}

// How many times the supervisor has started the program.
size_t startCount(const Paths& p) {
  const std::string text = readText(p.starts);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

int kickstart(const std::string& dir, const std::string& label, bool kill_first) {
  Paths p = pathsFor(dir, label);
  pid_t sup = loaded(p);
  if (sup < 0) return notFound(label);
  if (alive(readPid(p.pid)) && !kill_first) return 0;
  // The start is seen in the start log, not in the pid file: a program that
  // ends at once may have come and gone (its pid file with it) between two
  // looks.
  const size_t before = startCount(p);
  ::kill(sup, SIGHUP);
  auto deadline = Clock::now() + std::chrono::seconds(200);
  while (startCount(p) == before) {
    if (Clock::now() >= deadline || !alive(sup)) break;
    sleepMs(5);
  }
  return 0;
}

int print(const std::string& dir, const std::string& label) {
  Paths p = pathsFor(dir, label);
  if (loaded(p) < 0) return notFound(label);
  pid_t pid = readPid(p.pid);
  bool running = alive(pid);
  std::printf("system/%s = {\n", label.c_str());
  std::printf("\tactive count = %d\n", running ? 1 : 0);
  std::printf("\tstate = %s\n", running ? "running" : "not running");
  if (running) std::printf("\tpid = %d\n", static_cast<int>(pid));
  std::printf("}\n");
  return 0;
}

int usage() {
  std::fprintf(stderr, "Usage: launchctl <subcommand> ... | help [subcommand]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  std::vector<std::string> a = rr::sim::args(argc, argv);
  if (a.empty()) return usage();
  const std::string dir = stateDir();
  const std::string& cmd = a[0];
  if (cmd == "bootstrap") {
    if (a.size() != 3 || a[1] != "system") return usage();
    return bootstrap(dir, a[2]);
  }
  if (cmd == "kickstart") {
    bool kill_first = a.size() == 3 && a[1] == "-k";
    if (a.size() != (kill_first ? 3u : 2u)) return usage();
    std::string label = labelOf(a.back());
    if (label.empty()) return usage();
    return kickstart(dir, label, kill_first);
  }
  if (a.size() != 2) return usage();
  std::string label = labelOf(a[1]);
  if (label.empty()) return usage();
  if (cmd == "bootout") return bootout(dir, label);
  if (cmd == "print") return print(dir, label);
  if (cmd == "enable") return 0;
  return usage();
}
