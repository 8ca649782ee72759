#include "base/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <climits>
#include <chrono>
#include <functional>

#include "base/mutex.h"
#include "base/sys_error.h"

extern char** environ;

namespace rr::base {

namespace {

using Mono = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the pipes are still read once the child was killed or has exited.
constexpr auto kEndGrace = std::chrono::seconds(2);
// Without a pollable process handle, how often we look for the exit.
constexpr auto kExitTick = milliseconds(20);
constexpr size_t kChunk = 65536;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int SetNonblock(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  return ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A close-on-exec pipe.
int MakePipe(int fds[2]) {
#ifdef __APPLE__
  // No pipe2 here; posix_spawn runs with POSIX_SPAWN_CLOEXEC_DEFAULT, so the
  // gap before FD_CLOEXEC is set cannot leak these into our own children.
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}

// A descriptor that becomes readable when the child exits, or -1 when the
// system offers none (then callers look every kExitTick).
int OpenExitFd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

int PollMs(Mono::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Mono::now()).count() + 1;
  if (left < 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// write(2) that reports EPIPE instead of raising SIGPIPE, whatever the
// process's disposition: SIGPIPE is blocked for this thread during the call
// and a SIGPIPE raised by it is consumed.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending_before;
  sigemptyset(&pending_before);
  sigpending(&pending_before);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, p, n);
  int saved = errno;
  if (r < 0 && saved == EPIPE && !sigismember(&pending_before, SIGPIPE)) {
#ifdef __APPLE__
    // No sigtimedwait: a pending SIGPIPE is delivered (and by default would
    // end the process) only when unblocked; drop it by ignoring it briefly.
    struct sigaction ign {}, prev {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &prev);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &prev, nullptr);
    errno = saved;
    return r;
#else
    struct timespec zero {};
    sigtimedwait(&pipe_set, nullptr, &zero);
#endif
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

// Moves fd to a number above 2 so that setting up the child's 0, 1 and 2
// cannot overwrite it (a parent started with closed standard streams hands
// out those numbers first).
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fd;
  ::close(fd);
  return moved;
}

struct Spawned {
  pid_t pid = -1;
  int in_fd = -1;  // our end of the child's standard input, or -1
  int out_fd = -1;
  int err_fd = -1;
  int wake_rd = -1;  // the end marker: readable once written to wake_wr
  int wake_wr = -1;
};

Result<Spawned> Spawn(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Error::New("start process: empty argument list");
  const std::string& path = spec.argv[0];
  if (path.empty() || path[0] != '/') {
    return Errorf("start process {}: program path is not absolute", path);
  }

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int child_in = -1;
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) CloseFd(*fd);
    if (!spec.stdinData) CloseFd(child_in);
  };
  if (spec.stdinData) {
    if (MakePipe(in_pipe) != 0) return SysError("pipe", "", errno);
    child_in = in_pipe[0];
  } else {
    child_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child_in < 0) return SysError("open", "/dev/null", errno);
  }
  if (MakePipe(out_pipe) != 0 || MakePipe(err_pipe) != 0) {
    Error e = SysError("pipe", "", errno);
    cleanup();
    return e;
  }
  if (spec.stdinData) {
    in_pipe[0] = AboveStdio(in_pipe[0]);
    child_in = in_pipe[0];
  } else {
    child_in = AboveStdio(child_in);
  }
  out_pipe[1] = AboveStdio(out_pipe[1]);
  err_pipe[1] = AboveStdio(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, child_in, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envv;
  char** envp = environ;
  if (spec.env) {
    envv.reserve(spec.env->size() + 1);
    for (const auto& e : *spec.env) envv.push_back(const_cast<char*>(e.c_str()));
    envv.push_back(nullptr);
    envp = envv.data();
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    cleanup();
    return SysError("fork/exec", path, rc);
  }

  Spawned s;
  s.pid = pid;
  if (spec.stdinData) {
    CloseFd(in_pipe[0]);
    s.in_fd = std::exchange(in_pipe[1], -1);
    SetNonblock(s.in_fd);
  } else {
    CloseFd(child_in);
  }
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  s.out_fd = std::exchange(out_pipe[0], -1);
  s.err_fd = std::exchange(err_pipe[0], -1);
  SetNonblock(s.out_fd);
  SetNonblock(s.err_fd);
  return s;
}

// Spawn, plus the non-blocking end-marker pipe every run needs; fails with
// ctx->Err() when the context is already done.
Result<Spawned> StartChild(const ContextPtr& ctx, const ProcessSpec& spec) {
  if (ctx && ctx->Done()) return ctx->Err();
  int wake[2] = {-1, -1};
  if (MakePipe(wake) != 0) return SysError("pipe", "", errno);
  SetNonblock(wake[1]);
  auto started = Spawn(spec);
  if (!started.ok()) {
    CloseFd(wake[0]);
    CloseFd(wake[1]);
    return started.error();
  }
  started->wake_rd = wake[0];
  started->wake_wr = wake[1];
  return started;
}

// Status of a child someone else reaped (SIGCHLD ignored): unknown.
constexpr int kStatusUnknown = INT_MIN;

void SetStatus(ProcessResult& r, int status) {
  if (status == kStatusUnknown) {
    r.exitCode = -1;
    r.signal = 0;
  } else if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.signal = WTERMSIG(status);
  }
}

// Reaps pid without waiting: true (status set) when it has exited.
bool TryReap(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *status = kStatusUnknown;  // ECHILD: reaped elsewhere (SIGCHLD ignored)
      return true;
    }
    return false;
  }
}

void ReapBlocking(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r == pid) return;
    if (r < 0 && errno == EINTR) continue;
    *status = kStatusUnknown;
    return;
  }
}

// Reads everything available from fd into out (up to cap, the rest
// dropped). Returns false at end of file or on a read error.
bool DrainInto(int fd, std::string& out, size_t cap, char* buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf, kChunk);
    if (n > 0) {
      size_t room = out.size() < cap ? cap - out.size() : 0;
      out.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;
  }
}

// Writes as much of data[off..] as the pipe takes now. Returns false when
// the input is finished (all written, or the child stopped reading).
bool FeedStdin(int fd, const std::string& data, size_t& off) {
  while (off < data.size()) {
    ssize_t n = WriteNoSigpipe(fd, data.data() + off, std::min(data.size() - off, kChunk));
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // EPIPE: the child does not want the rest
  }
  return false;
}

// One child's pipes, its exit and a wake descriptor served by poll() on one
// thread: the single loop behind RunProcess and ProcessStream's supervisor.
// Descriptors set to -1 are not served (a stream's standard output belongs to
// its reader); the ones served are closed here as they finish.
struct Pump {
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
  int exit_fd = -1;  // pidfd, or -1: then the exit is looked for every kExitTick
  int wake_fd = -1;  // becomes readable, and stays so, when the run must end
  std::string out, err;
  size_t out_cap = SIZE_MAX, err_cap = SIZE_MAX;
  const std::string* input = nullptr;  // standard input, fed from in_off on
  size_t in_off = 0;
  // The wake descriptor became readable: kill the child when that is our job.
  std::function<void()> on_wake;
  // Reaps the child without waiting; true once it has exited.
  std::function<bool()> try_reap;

  // Serves everything until the child has been reaped and its pipes are
  // closed or, once it was woken or exited, for at most kEndGrace more (a
  // grandchild holding the pipes cannot hold us up). Returns whether the
  // child was reaped; false also after a failing poll.
  bool Serve();
};

bool Pump::Serve() {
  std::string buf(kChunk, '\0');
  bool exited = false;
  bool woken = false;
  bool ended = false;  // woken or exited: the grace period runs
  Mono::time_point deadline{};
  auto end_now = [&] {
    CloseFd(in_fd);  // nobody left to read it, or the run is over
    if (!ended) {
      ended = true;
      deadline = Mono::now() + kEndGrace;
    }
  };
  if (in_fd >= 0 && !FeedStdin(in_fd, *input, in_off)) CloseFd(in_fd);
  for (;;) {
    if (exited && out_fd < 0 && err_fd < 0 && in_fd < 0) return true;
    if (ended && Mono::now() >= deadline) return exited;
    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_wake = -1, i_exit = -1;
    if (out_fd >= 0) { i_out = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { i_err = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { i_in = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (!woken) { i_wake = n; fds[n++] = {wake_fd, POLLIN, 0}; }
    if (!exited && exit_fd >= 0) { i_exit = n; fds[n++] = {exit_fd, POLLIN, 0}; }
    int timeout = ended ? PollMs(deadline) : -1;
    if (!exited && exit_fd < 0) {
      int tick = static_cast<int>(kExitTick.count());
      timeout = timeout < 0 ? tick : std::min(timeout, tick);
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) return exited;
    if (pr < 0) continue;
    if (i_wake >= 0 && (fds[i_wake].revents & POLLIN)) {
      woken = true;
      if (on_wake) on_wake();
      end_now();
    }
    if (i_out >= 0 && fds[i_out].revents && !DrainInto(out_fd, out, out_cap, buf.data())) CloseFd(out_fd);
    if (i_err >= 0 && fds[i_err].revents && !DrainInto(err_fd, err, err_cap, buf.data())) CloseFd(err_fd);
    if (i_in >= 0 && fds[i_in].revents && in_fd >= 0 && !FeedStdin(in_fd, *input, in_off)) CloseFd(in_fd);
    if (!exited && (exit_fd < 0 || (i_exit >= 0 && fds[i_exit].revents)) && try_reap()) {
      exited = true;
      end_now();
    }
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return nullptr;
  }
}

}  // namespace

std::string DescribeExit(const ProcessResult& r) {
  if (r.signal != 0) {
    const char* name = SignalName(r.signal);
    return name ? std::string("signal: ") + name : "signal: signal " + std::to_string(r.signal);
  }
  if (r.exitCode == 0) return "";
  return "exit status " + std::to_string(r.exitCode);
}

Result<ProcessResult> RunProcess(const ContextPtr& ctx, const ProcessSpec& spec) {
  auto started = StartChild(ctx, spec);
  if (!started.ok()) return started.error();
  Spawned sp = *started;
  DoneRegistration reg;
  if (ctx) {
    int wfd = sp.wake_wr;
    reg = ctx->OnDone([wfd] {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wfd, &b, 1);
    });
  }
  ProcessResult res;
  int status = 0;
  bool exited = false;
  Pump pump;
  pump.out_fd = sp.out_fd;
  pump.err_fd = sp.err_fd;
  pump.in_fd = sp.in_fd;
  pump.exit_fd = OpenExitFd(sp.pid);
  pump.wake_fd = sp.wake_rd;
  pump.out_cap = spec.stdoutCap;
  pump.err_cap = spec.stderrCap;
  if (spec.stdinData) pump.input = &*spec.stdinData;
  pump.on_wake = [&] {
    if (!exited) {
      ::kill(sp.pid, SIGKILL);
      res.killed = true;
    }
  };
  pump.try_reap = [&] { return exited = TryReap(sp.pid, &status); };
  if (!pump.Serve()) {
    // Killed and still not reaped after the grace period, or poll failed.
    if (!res.killed) {
      ::kill(sp.pid, SIGKILL);
      res.killed = true;
    }
    ReapBlocking(sp.pid, &status);
  }
  CloseFd(pump.out_fd);
  CloseFd(pump.err_fd);
  CloseFd(pump.in_fd);
  res.out = std::move(pump.out);
  res.err = std::move(pump.err);
  SetStatus(res, status);

  reg.Reset();  // before closing the descriptor the callback writes to
  CloseFd(pump.exit_fd);
  CloseFd(sp.wake_rd);
  CloseFd(sp.wake_wr);
  return res;
}

// ----- ProcessStream -----

Result<std::unique_ptr<ProcessStream>> ProcessStream::Start(const ContextPtr& ctx, const ProcessSpec& spec) {
  auto started = StartChild(ctx, spec);
  if (!started.ok()) return started.error();
  std::unique_ptr<ProcessStream> s(new ProcessStream());
  s->pid_ = started->pid;
  s->outFd_ = started->out_fd;
  s->errFd_ = started->err_fd;
  s->inFd_ = started->in_fd;
  s->wakeRd_ = started->wake_rd;
  s->wakeWr_ = started->wake_wr;
  s->stderrCap_ = spec.stderrCap;
  if (spec.stdinData) s->stdinData_ = *spec.stdinData;
  s->exitFd_ = OpenExitFd(s->pid_);
  s->supervisor_ = std::thread([p = s.get()] { p->Supervise(); });
  if (ctx) {
    ProcessStream* p = s.get();
    s->ctxReg_ = ctx->OnDone([p] { p->Kill(); });
  }
  return s;
}

ProcessStream::~ProcessStream() {
  ctxReg_.Reset();  // no more kills from the context
  Close();
  CloseFd(outFd_);
  CloseFd(errFd_);
  CloseFd(wakeRd_);
  CloseFd(wakeWr_);
}

void ProcessStream::SignalEnd() {
  if (ended_) return;
  ended_ = true;
  endTime_ = Mono::now();
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWr_, &b, 1);
}

void ProcessStream::Kill() {
  MutexLock lk(mu_);
  // The child is reaped only under mu_, so its pid cannot have been reused.
  if (!reaped_ && !killed_) {
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }
  SignalEnd();
}

void ProcessStream::Close() {
  Kill();
  Wait();
}

ProcessResult ProcessStream::Wait() {
  MutexLock wl(waitMu_);
  if (!waited_) {
    if (supervisor_.joinable()) supervisor_.join();
    waited_ = true;
  }
  MutexLock lk(mu_);
  ProcessResult r = result_;
  r.killed = killed_;
  r.err = err_;
  return r;
}

void ProcessStream::Supervise() {
  Pump pump;
  pump.err_fd = errFd_;
  pump.in_fd = inFd_;
  pump.exit_fd = exitFd_;
  pump.wake_fd = wakeRd_;  // written by Kill and by our own reap
  pump.err_cap = stderrCap_;
  pump.input = &stdinData_;
  pump.try_reap = [this] {
    int status = 0;
    MutexLock lk(mu_);
    if (!TryReap(pid_, &status)) return false;
    reaped_ = true;
    SetStatus(result_, status);
    SignalEnd();
    return true;
  };
  if (!pump.Serve()) {
    // Killed and still not reaped after the grace period, or poll failed:
    // wait for the exit the plain way. Kill does nothing once killed_ is
    // set, so the pid cannot be reused under it.
    Kill();
    int status = 0;
    ReapBlocking(pid_, &status);
    MutexLock lk(mu_);
    reaped_ = true;
    SetStatus(result_, status);
    SignalEnd();
  }
  errFd_ = pump.err_fd;
  inFd_ = pump.in_fd;
  CloseFd(errFd_);
  CloseFd(inFd_);
  CloseFd(exitFd_);
  MutexLock lk(mu_);
  err_ = std::move(pump.err);
}

Result<size_t> ProcessStream::RawRead(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (outEof_) return size_t{0};
  for (;;) {
    bool ended;
    Mono::time_point deadline;
    {
      MutexLock lk(mu_);
      ended = ended_;
      deadline = endTime_ + kEndGrace;
    }
    bool late = ended && Mono::now() >= deadline;
    if (!late) {
      pollfd fds[2] = {{outFd_, POLLIN, 0}, {wakeRd_, POLLIN, 0}};
      int pr = ::poll(fds, ended ? 1 : 2, ended ? PollMs(deadline) : -1);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return SysError("poll", "", errno);
      if (pr == 0) continue;  // the grace period ran out: one last look below
      if (!(fds[0].revents)) continue;  // woken by the end marker
    }
    ssize_t r = ::read(outFd_, buf, n);
    if (r > 0) {
      if (late) {
        // Whatever was already in the pipe is delivered, but a grandchild
        // that keeps writing cannot keep us reading forever.
        afterEndBytes_ += static_cast<size_t>(r);
        if (afterEndBytes_ > (size_t{1} << 20)) {
          outEof_ = true;
          return size_t{0};
        }
      }
      return static_cast<size_t>(r);
    }
    if (r == 0) {
      outEof_ = true;
      return size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (late) {
        outEof_ = true;
        return size_t{0};
      }
      continue;
    }
    int e = errno;
    outEof_ = true;
    return SysError("read", "standard output", e);
  }
}

Result<size_t> ProcessStream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pendingOff_ < pending_.size()) {
    size_t k = std::min(n, pending_.size() - pendingOff_);
    std::copy_n(pending_.data() + pendingOff_, k, buf);
    pendingOff_ += k;
    if (pendingOff_ == pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
    }
    return k;
  }
  return RawRead(buf, n);
}

Result<bool> ProcessStream::ReadLine(std::string& line, size_t max_line) {
  line.clear();
  auto too_long = [&] { return Errorf("read line: line longer than {} bytes", max_line); };
  // Hands out pending_[pendingOff_, end) as a line (a "\r" before the end
  // dropped) and consumes through `next`.
  auto take = [&](size_t end, size_t next) -> Result<bool> {
    size_t len = end - pendingOff_;
    if (len > 0 && pending_[end - 1] == '\r') --len;
    bool fits = len <= max_line;
    if (fits) line.assign(pending_, pendingOff_, len);
    pendingOff_ = next;
    if (fits) return true;
    return too_long();
  };
  size_t scanned = pendingOff_;  // pending_[pendingOff_, scanned) has no newline
  for (;;) {
    size_t nl = pending_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (skippingLine_) {
        skippingLine_ = false;
        pendingOff_ = scanned = nl + 1;
        continue;
      }
      return take(nl, nl + 1);
    }
    if (skippingLine_) {
      pending_.clear();
      pendingOff_ = 0;
    } else {
      size_t have = pending_.size() - pendingOff_;
      // max_line bytes, perhaps a "\r", and still no newline: too long.
      if (have > max_line && have - max_line > 1) {
        pending_.clear();
        pendingOff_ = 0;
        skippingLine_ = true;
        return too_long();
      }
      if (pendingOff_ > 0) {  // keep the buffer from growing at the front
        pending_.erase(0, pendingOff_);
        pendingOff_ = 0;
      }
    }
    scanned = pending_.size();
    size_t old = pending_.size();
    pending_.resize(old + kChunk);
    auto got = RawRead(pending_.data() + old, kChunk);
    pending_.resize(old + (got.ok() ? *got : 0));
    if (!got.ok()) return got.error();
    if (*got == 0) {
      if (skippingLine_ || pendingOff_ == pending_.size()) {
        skippingLine_ = false;
        pending_.clear();
        pendingOff_ = 0;
        return false;
      }
      return take(pending_.size(), pending_.size());
    }
  }
}

}  // namespace rr::base
