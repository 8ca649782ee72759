// Starts a program with pipes on its standard streams, for black-box tests.
#pragma once

#include <algorithm>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>

namespace rr::e2e {

// Forks and runs a program, then lets a test write its input, read its output by line and collect
// its exit code. Standard output is read on demand by the calling thread into a buffer, while a
// background thread gathers standard error under a mutex. Wait reaps the child once, remembers the
// code and joins that thread, so standard error is complete after it succeeds. The destructor
// kills a child not yet reaped, closes the pipes and removes the temporary data folder.
class ChildProcess {
 public:
  struct Options {
    bool ignore_hangup = false;              // start with SIGHUP ignored
    std::vector<std::string> env;            // extra "K=V" entries
    std::optional<uid_t> uid;                // run as this user (and group); needs root
  };

  ChildProcess(const std::vector<std::string>& argv, const Options& opts) {
    ::signal(SIGPIPE, SIG_IGN);  // our writes to a gone child must not kill the test
    // The engine keeps its child-mode data in a folder of its own per test.
    char tmpl[] = "/tmp/rr-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dataDir_ = tmpl;
    // mkdtemp makes the folder accessible to its owner alone, so a child under another user needs
    // to own it.
    if (opts.uid && ::chown(dataDir_.c_str(), *opts.uid, *opts.uid) != 0) std::abort();
    std::vector<std::string> env = {"VURUVIR_EVER=" + dataDir_};
    // Extra entries come last, so one with the same name replaces the data folder set above.
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The child must drop its copy of in[1] too, or it would never see end of input when the
      // parent closes its own.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGHUP, opts.ignore_hangup ? SIG_IGN : SIG_DFL);
      // A blocked-signal mask survives execv, so the child starts with an empty one.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // putenv keeps the pointer and not a copy; env stays alive until execv.
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      // Groups go first and the user last, because after setuid the process may no longer change
      // its groups.
      if (opts.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*opts.uid) != 0 || ::setuid(*opts.uid) != 0)) {
        ::_exit(126);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    // Draining all the time keeps the child from blocking on a full standard error pipe. The
    // thread owns this descriptor and closes it.
    errReader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        err_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lk(mu_);
      // Wakes WaitStderr early, since no more text can come.
      errDone_ = true;
      cv_.notify_all();
    });
  }
  explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Options{}) {}

  ~ChildProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    CloseInput();
    if (out_ >= 0) ::close(out_);
    // The reader ends when all write ends are closed, so a descendant still holding standard error
    // delays this join.
    if (errReader_.joinable()) errReader_.join();
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }

  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return dataDir_; }

  // Loops because write may take just part of the data. False can mean that some bytes were
  // already sent.
  bool Send(const std::string& data) {
    if (in_ < 0) return false;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool SendLine(const std::string& line) { return Send(line + "\n"); }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    // -1 marks the pipe as closed, so a second call does nothing and Send returns false.
    in_ = -1;
  }
  void CloseOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next line of standard output, or nothing after `timeout` or at its end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The buffer is checked before the clock, so a buffered line is returned even with a zero
      // timeout. After reading "a\nb", "a" is returned and "b" stays.
      size_t nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check above.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // An unfinished last line is not returned here but stays in the buffer for ReadAllOutput.
      if (n <= 0) return std::nullopt;
      outBuf_.append(buf, static_cast<size_t>(n));
    }
  }
  // The next line that is not an event (the engine pushes "tick" every
  // second, which may arrive between a request and its reply).
  std::optional<std::string> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // One deadline covers all skipped events, so a steady stream of them cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
      if (!line || line->rfind("{\"event\":", 0) != 0) return line;
    }
  }
  // Returns the next reply whatever its id, so earlier replies must have been read first.
  std::optional<std::string> Call(const std::string& line) {
    if (!SendLine(line)) return std::nullopt;
    return ReadReply();
  }
  // Everything left on standard output until it ends.
  std::string ReadAllOutput() {
    // Starts with what ReadLine left over, then blocks without a timeout until the output ends.
    // Events are kept.
    std::string all = outBuf_;
    outBuf_.clear();
    char buf[65536];
    for (;;) {
      ssize_t n = out_ >= 0 ? ::read(out_, buf, sizeof buf) : 0;
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

  // Standard error so far.
  std::string Stderr() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Waits until standard error contains `text`.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    // The wait also ends when the stream does, so the text is looked for again to tell the two
    // apart.
    return cv_.wait_for(lk, timeout, [&] { return err_.find(text) != std::string::npos || errDone_; }) &&
           err_.find(text) != std::string::npos;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit code (128 + signal when killed by one), or nothing on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // A child can be reaped once, so later calls return the stored code.
    if (exited_) return code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (errReader_.joinable()) errReader_.join();
        return code_;
      }
      // Checked after waitpid, so even a zero timeout tries once.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::string dataDir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string outBuf_;
  std::thread errReader_;
  // Guards err_ and errDone_, which the reader thread shares with callers.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool errDone_ = false;
  bool exited_ = false;
  int code_ = -1;
};

struct CommandResult {
  std::string out;
  std::string err;
  // Stays -1 when the program did not end in time.
  int code = -1;
};

// Runs a program to the end with empty standard input.
inline CommandResult RunCommand(const std::vector<std::string>& argv) {
  ChildProcess p(argv);
  p.CloseInput();
  CommandResult r;
  // Output is drained before waiting, since a program stuck on a full pipe would never exit.
  r.out = p.ReadAllOutput();
  r.code = p.Wait(std::chrono::seconds(20)).value_or(-1);
  r.err = p.Stderr();
  return r;
}

}  // namespace rr::e2e
