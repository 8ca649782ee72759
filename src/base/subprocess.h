// Running external programs: posix_spawn with an argument list (no shell),
// separate capture of standard output and standard error, and a kill when
// the caller's context ends.
//
// Common rules for RunProcess and ProcessStream:
//  - argv[0] must be an absolute path; argv is passed to the program as is.
//  - env: the child's whole environment ("K=V" entries); when absent the
//    child inherits this process's environment.
//  - stdinData: fed to the child's standard input, which is then closed;
//    when absent the child reads /dev/null. A child that stops reading early
//    does not fail the run (the rest of the input is dropped).
//  - Caps: bytes beyond stdoutCap / stderrCap are read and dropped, so a
//    chatty child never blocks on a full pipe.
//  - The child starts with an empty signal mask and every signal at its
//    default disposition, whatever this process ignores or blocks. All our
//    descriptors are close-on-exec; the child sees only its 0, 1 and 2.
//  - When the context ends, the child gets SIGKILL; its pipes are then read
//    for at most 2 s more (a grandchild that inherited them cannot hold us
//    up), the child is reaped, and the result has killed = true. Mapping
//    that to ctx->Err() is the caller's business.
//
// Thread safety: RunProcess may be called from many threads at once. A
// ProcessStream is read by one thread; Kill, Close and Wait may be called
// from any thread, any number of times.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace rr::base {

struct ProcessSpec {
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env = std::nullopt;
  std::optional<std::string> stdinData = std::nullopt;
  size_t stdoutCap = SIZE_MAX;
  size_t stderrCap = SIZE_MAX;
};

struct ProcessResult {
  int exitCode = -1;   // the exit status; -1 when ended by a signal
  int signal = 0;       // the signal that ended it, 0 when it exited
  bool killed = false;  // we sent SIGKILL because the context ended (or Kill)
  std::string out, err;
};

// How the process ended, in the usual short form: "exit status 1",
// "signal: killed", "signal: terminated"; "" for exit status 0.
std::string DescribeExit(const ProcessResult& r);

// Runs the program to completion. An Error means it could not be started
// (missing program, argv[0] not absolute, ctx already done: ctx->Err());
// otherwise the result tells how it ended, whatever its exit status. The
// pipes are served by poll() on the calling thread.
Result<ProcessResult> RunProcess(const ContextPtr& ctx, const ProcessSpec& spec);

// A running program whose standard output is read as it arrives (a
// long-running tool printing one sample per second). Standard error is
// collected in the background (up to stderrCap bytes) and returned by Wait.
// spec.stdoutCap does not apply: the reader takes what it wants.
class ProcessStream {
 public:
  static Result<std::unique_ptr<ProcessStream>> Start(const ContextPtr& ctx, const ProcessSpec& spec);

  // Kills the child if still running, reaps it and frees everything.
  ~ProcessStream();
  ProcessStream(const ProcessStream&) = delete;
  ProcessStream& operator=(const ProcessStream&) = delete;

  // Blocks until some standard output is available and copies up to `n`
  // bytes into `buf`: the count, 0 at the end of the output. After a kill
  // the output still buffered is delivered for at most 2 s, then the end is
  // reported. Errors only on a failing read.
  Result<size_t> Read(char* buf, size_t n);

  // Reads one line into `line` without its "\n" (and without a "\r" before
  // it): true; false at the end of the output (a last line without "\n" is
  // still returned first). A line longer than `max_line` bytes is an error;
  // the rest of it is skipped so the next call starts at the next line.
  Result<bool> ReadLine(std::string& line, size_t max_line);

  // Sends SIGKILL (once) if the child has not been reaped; marks the result
  // killed. Does not wait.
  void Kill();

  // Kill, then Wait. Safe to call twice and concurrently with a reader.
  void Close();

  // Waits for the child to exit and for its standard error to be collected
  // (bounded by 2 s after the exit), then returns how it ended, with `err`
  // holding its standard error; `out` is empty. Later calls return the same.
  // Do not call Wait while the child may still be blocked on standard output
  // nobody reads (read to the end, or Kill first).
  ProcessResult Wait();

  pid_t Pid() const { return pid_; }

 private:
  ProcessStream() = default;
  // Background thread: feeds standard input, collects standard error,
  // notices the exit and reaps the child.
  void Supervise();
  // Marks the end (kill or exit) and wakes pollers. Caller holds mu_.
  void SignalEnd() REQUIRES(mu_);
  // One read of standard output honouring the end grace period.
  Result<size_t> RawRead(char* buf, size_t n);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int inFd_ = -1;    // supervisor thread only (after Start)
  int exitFd_ = -1;  // pidfd where available, else -1 (supervisor only)
  int wakeRd_ = -1;  // readable once the child was killed or reaped
  int wakeWr_ = -1;
  size_t stderrCap_ = 0;
  std::string stdinData_;  // supervisor thread only
  size_t stdinOff_ = 0;    // supervisor thread only

  // Reader thread only.
  std::string pending_;         // read but not yet handed out, from pendingOff_
  size_t pendingOff_ = 0;
  bool outEof_ = false;
  bool skippingLine_ = false;  // dropping the rest of an over-long line
  size_t afterEndBytes_ = 0;  // bytes read after the grace period ran out

  // Lock order: waitMu_ before mu_. mu_ guards the fields below it and is
  // never held while blocking; waitMu_ serialises Wait.
  Mutex waitMu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;                                // killed or reaped
  std::chrono::steady_clock::time_point endTime_ GUARDED_BY(mu_){};  // when ended_ became true
  std::string err_ GUARDED_BY(mu_);
  ProcessResult result_ GUARDED_BY(mu_);
  bool waited_ GUARDED_BY(waitMu_) = false;

  std::thread supervisor_;
  DoneRegistration ctxReg_;
};

}  // namespace rr::base
