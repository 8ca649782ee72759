// Running the system's command-line tools: the part every module shares.
//
// CommandRunner runs a tool by absolute path with an argument list (no
// shell) to completion, or starts it as a stream of its standard output. It
// owns what is the same for every caller: the time limit when the caller's
// context has none, the tool's environment, the optional standard input,
// standard output kept in full (also when the tool failed), standard error
// kept up to a cap, replacement programs for tests, and the kill and cleanup
// when the context ends. What differs per module (the default time limit,
// the environment, the error texts) is a thin layer on top:
//
//   class ExecRunner : public Runner, public base::CommandRunner {
//    public:
//     ExecRunner() : CommandRunner({.timeout = std::chrono::seconds(60), .env = commandEnv}) {}
//     Output Run(ctx, path, args) override {
//       base::CommandResult r = RunCommand(ctx, path, args);
//       // r.out is the whole standard output, also when r.error is set.
//       // r.error already reads "<context error> (<process error>)" when the
//       // context ended, with both recognisable by base::Is; add the module's
//       // own shape, e.g. ": " and the trimmed r.err when that is not blank.
//       return {std::move(r.out), shape(r.error, r.err)};
//     }
//   };
//
// The layer's callers (and tests) set the public fields `timeout`,
// `toolPaths` and `environment` inherited from CommandRunner; the layer fixes
// the Defaults once in its constructor. An environment function receives the
// base environment (the `environment` field, else this process's) and returns
// the tool's; English or C-locale messages are forced there. For a stream,
// the layer passes a StreamEndFunc that words the end of the tool (see
// CommandStream).
//
// Thread safety: RunCommand and StreamCommand may be called from many
// threads at once (each call owns its process); the fields must not change
// after the first call. A CommandStream is read by one thread; Close and Wait
// may come from any thread, any number of times. CapBuffer is internally
// locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "base/time.h"

namespace rr::base {

// Turns the base environment ("K=V" entries) into a tool's environment.
using EnvFunc = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

// This process's environment as "K=V" entries.
std::vector<std::string> ProcessEnv();

// What a finished tool left.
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
  mutable std::mutex mu_;  // a leaf lock; guards buf_
  std::string buf_;
};

// Words the end of a streamed tool for its module. `failure` is how it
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
  std::mutex once_;
  bool waited_ = false;
  Error werr_;
};

class CommandRunner {
 public:
  // What the module's layer fixes once.
  struct Defaults {
    // Time limit of RunCommand when neither the caller's context nor the
    // `timeout` field sets one.
    Duration timeout = std::chrono::seconds(30);
    // The tool's environment from the base one; empty passes it unchanged.
    EnvFunc env;
    // Bytes of standard error kept by RunCommand and by a stream.
    size_t stderrCap = SIZE_MAX;
    size_t streamStderrCap = CapBuffer::kCap;
  };

  explicit CommandRunner(Defaults defaults) : defaults_(std::move(defaults)) {}

  // Time limit of RunCommand when the caller's context has no deadline; zero
  // or negative means the layer's default.
  Duration timeout{0};
  // Replacement programs by tool path (tests run simulated tools this way);
  // error texts still name the requested tool.
  std::map<std::string, std::string> toolPaths;
  // The environment the tools' environment is derived from; absent means
  // this process's environment.
  std::optional<std::vector<std::string>> environment;

  // Runs the tool at `path` with `args` to completion. `input`, when given,
  // is its standard input; otherwise it reads nothing.
  CommandResult RunCommand(const ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args,
                           std::optional<std::string_view> input = std::nullopt) const;

  // Starts a long-running tool and returns its standard output; it runs
  // until the context ends (no time limit of its own), the stream is closed,
  // or it exits. A start failure is returned as is (the layer words it).
  Result<std::unique_ptr<CommandStream>> StreamCommand(const ContextPtr& ctx, const std::string& path,
                                                       const std::vector<std::string>& args,
                                                       StreamEndFunc onEnd) const;

  // The argument list actually started: the replacement program, if any,
  // then `args`.
  std::vector<std::string> Argv(const std::string& path, const std::vector<std::string>& args) const;
  // The environment every tool gets.
  std::vector<std::string> Env() const;

 private:
  Defaults defaults_;
};

}  // namespace rr::base
