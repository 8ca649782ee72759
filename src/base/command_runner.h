// Running the system's command-line tools: the one runner every module uses.
//
// Runner is the interface: a tool run by absolute path with an argument list
// (no shell) to completion, or started as a stream of its standard output.
// Code that runs tools holds a Runner, so tests substitute a fake (one
// scripted fake is in tests/base/fake_runner.h) or a CommandRunner whose
// toolPaths point at simulated tools.
//
// CommandRunner is the real one. It owns what is the same for every caller:
// the time limit when the caller's context has none, the tool's environment,
// the optional standard input, standard output kept in full (also when the
// tool failed), standard error kept up to a cap, replacement programs for
// tests, and the kill and cleanup when the context ends. What differs per
// module (the default time limit, the environment, the error texts) is a
// set of RunnerOptions the module hands to it:
//
//   auto run = std::make_shared<base::CommandRunner>(darwin::ToolOptions());
//   base::CommandResult r = run->Run(ctx, "/bin/ps", {"-o", "pid="});
//   // r.out is the whole standard output, also when r.error is set;
//   // r.error reads as the module's RunnerOptions::wordError shaped it.
//
// Callers (and tests) set the public fields `timeout`, `toolPaths`,
// `environment` and `searchPath` before the first call. An environment
// function receives the base environment (the `environment` field, else this
// process's) and returns the tool's; English or C-locale messages are forced
// there.
//
// Thread safety: Runner implementations must allow concurrent Run and Stream
// calls; CommandRunner does (each call owns its process), and its fields must
// not change after the first call. A ByteStream (and a CommandStream) is read
// by one thread; Close (and Wait) may come from any thread, any number of
// times. CapBuffer is internally locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/subprocess.h"
#include "base/time.h"

namespace rr::base {

// Turns the base environment ("K=V" entries) into a tool's environment.
using EnvFunc = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// This process's environment as "K=V" entries.
std::vector<std::string> ProcessEnv();

// What a finished tool left: the one result record of every runner.
struct CommandResult {
  std::string out;  // standard output, complete, also when the tool failed
  std::string err;  // standard error, up to the runner's cap
  // How it failed, success when it exited with status 0: the start error,
  // "exit status N" or "signal: killed"; when the caller's context (or the
  // runner's time limit) ended, "<context error> (<that failure>)", through
  // which Is() finds both.
  Error error;
};

// How a failed run reads once its context has ended: "<context error>
// (<failure>)", both recognisable by Is(). Returns `failure` unchanged while
// the context runs or when the failure already is the context's error.
Error WithContextError(const ContextPtr& ctx, const Error& failure);

// How the process ended as an error ("exit status 1", "signal: killed");
// success when it exited with status 0.
Error ExitError(const ProcessResult& r);

// True when the text holds nothing but white space.
bool IsBlank(std::string_view text);

// Keeps the first `cap` bytes written to it and drops the rest, so a tool
// flooding its error output is never blocked or failed by it.
class CapBuffer {
 public:
  static constexpr size_t kCap = 4096;
  explicit CapBuffer(size_t cap = kCap) : cap_(cap) {}
  // Appends what still fits; always reports the full length as written.
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  const size_t cap_;
  mutable Mutex mu_;  // a leaf lock
  std::string buf_ GUARDED_BY(mu_);
};

// Words the end of a streamed tool. `failure` is how it
// failed, success when it exited with status 0: a failing read of its output,
// or the exit as in CommandResult::error (wrapped with the context's error
// when the context's end killed it). `stderrText` is what it wrote to
// standard error so far (capped). Returns the error the stream ends with, or
// success for a clean end.
using StreamEndFunc = std::function<Error(const Error& failure, std::string_view stderrText)>;

// Standard output of a running tool. At the end of the output the tool is
// waited for (once) and the StreamEndFunc decides between a clean end and an
// error.
class CommandStream {
 public:
  CommandStream(std::unique_ptr<ProcessStream> proc, ContextPtr ctx, size_t stderrCap, StreamEndFunc onEnd);
  // Kills the tool if it still runs and waits for it.
  ~CommandStream();
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;

  // Copies up to n bytes of output into buf: the count, 0 at a clean end, or
  // the error the tool ended with.
  Result<size_t> Read(char* buf, size_t n);
  // Stops the tool (if it still runs), waits for it and returns how it ended
  // (as Wait). Safe to call twice and from another thread than the reader.
  Error Close();
  // Waits for the tool to exit and returns the error it ended with (success
  // for a clean end); later calls return the same. Do not call while the
  // tool may be blocked on output nobody reads (read to the end, or Close).
  Error Wait();

 private:
  const std::unique_ptr<ProcessStream> proc_;
  const ContextPtr ctx_;
  const StreamEndFunc onEnd_;
  CapBuffer stderr_;
  // Lock order: once_ is a leaf; it serialises Wait so the tool is waited
  // for once and werr_ is written once.
  Mutex once_;
  bool waited_ GUARDED_BY(once_) = false;
  Error werr_ GUARDED_BY(once_);
};

// Standard output of a running tool.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Copies up to n bytes of output into buf: the count, 0 at a clean end of
  // the output, or the error that ended the tool.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Stops the tool (if it still runs) and releases it. Safe to call twice
  // and from another thread than the reader; how the tool ended is Read's
  // to report.
  virtual Error Close() = 0;
};

// The one way code runs a tool.
class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the tool at `path` with `args` to completion; it is stopped when
  // `ctx` ends. `input`, when given, is its standard input; otherwise it
  // reads nothing.
  virtual CommandResult Run(const ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
                            std::optional<std::string_view> input) = 0;
  CommandResult Run(const ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args) {
    return Run(ctx, path, args, std::nullopt);
  }
  // Starts a long-running tool and returns its standard output; the tool
  // runs until the context ends, the stream is closed, or it exits. A runner
  // that cannot stream fails every call with ErrStreamNotSupported.
  virtual Result<std::unique_ptr<ByteStream>> Stream(const ContextPtr& ctx, const std::string& path,
                                                     const std::vector<std::string>& args);
};

// "streaming is not supported by this runner"
extern const Error ErrStreamNotSupported;

// Words a failed tool for its module: `path` is the tool asked for,
// `failure` how it failed (as in CommandResult::error, or a start failure),
// `stderrText` what it wrote to standard error (capped; empty for a start
// failure).
using ErrorFunc = std::function<Error(std::string_view path, const Error& failure, std::string_view stderrText)>;

// The first executable regular file called `name` in the folders of
// `search_path` (separated by ":"; entries that are not absolute are
// skipped); a name holding a "/" is taken as it is when it names an
// executable file. Fails with `exec: "NAME": executable file not found in
// $PATH` or `exec: "NAME": no such executable file`.
Result<std::string> LookPath(std::string_view name, std::string_view search_path);

// What a module fixes once for its tools: the options of a CommandRunner.
struct RunnerOptions {
  // Time limit of RunCommand when neither the caller's context nor the
  // `timeout` field sets one.
  Duration timeout = std::chrono::seconds(30);
  // The tool's environment from the base one; empty passes it unchanged.
  EnvFunc env;
  // Bytes of standard error kept by RunCommand and by a stream.
  size_t stderrCap = SIZE_MAX;
  // Bytes of standard output kept by RunCommand; the rest is read and
  // dropped (a module whose tools may print without end sets it).
  size_t stdoutCap = SIZE_MAX;
  size_t streamStderrCap = CapBuffer::kCap;
  // How Run and Stream word a failure; null leaves it as it is.
  ErrorFunc wordError;
  // A streamed tool that exits cleanly after writing to standard error
  // ends its stream with the error "exited" (worded as above).
  bool complaintFailsStream = false;
  // Run looks the program up with LookPath first (through `searchPath`,
  // else $PATH), so it may be named without a folder.
  bool lookUp = false;
};

class CommandRunner : public Runner {
 public:

  explicit CommandRunner(RunnerOptions options = {}) : options_(std::move(options)) {}

  // Time limit of RunCommand when the caller's context has no deadline; zero
  // or negative means the options' time limit.
  Duration timeout{0};
  // Replacement programs by tool path (tests run simulated tools this way);
  // error texts still name the requested tool.
  std::map<std::string, std::string> toolPaths;
  // The environment the tools' environment is derived from; absent means
  // this process's environment.
  std::optional<std::vector<std::string>> environment;
  // The folders RunnerOptions::lookUp searches; absent: this process's $PATH.
  std::optional<std::string> searchPath;

  // RunCommand (after the look-up, when the options ask for it), its
  // failure worded by the options.
  using Runner::Run;
  CommandResult Run(const ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
                    std::optional<std::string_view> input) override;
  // StreamCommand with the end and a start failure worded by the options.
  // Closing the returned stream always succeeds.
  Result<std::unique_ptr<ByteStream>> Stream(const ContextPtr& ctx, const std::string& path,
                                             const std::vector<std::string>& args) override;

  // Runs the tool at `path` with `args` to completion, its failure unworded.
  // `input`, when given, is its standard input; otherwise it reads nothing.
  CommandResult RunCommand(const ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
                           std::optional<std::string_view> input = std::nullopt) const;

  // Starts a long-running tool and returns its standard output; it runs
  // until the context ends (no time limit of its own), the stream is closed,
  // or it exits. A start failure is returned as is, and `onEnd` words the
  // end.
  Result<std::unique_ptr<CommandStream>> StreamCommand(const ContextPtr& ctx, const std::string& path,
                                                       const std::vector<std::string>& args,
                                                       StreamEndFunc onEnd) const;

  // The argument list actually started: the replacement program, if any,
  // then `args`.
  std::vector<std::string> Argv(const std::string& path, const std::vector<std::string>& args) const;
  // The environment every tool gets.
  std::vector<std::string> Env() const;

 private:
  RunnerOptions options_;
};

}  // namespace rr::base
