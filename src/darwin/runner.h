// Running the system's command-line tools.
//
// Every tool the macOS backend uses (nettop, lsof, ps, pfctl, dnctl) is run
// through the small Runner interface, so tests substitute fakes or simulated
// tools. ExecRunner runs real programs through base::CommandRunner: argument
// lists, no shell, the C locale (toolEnv), a time limit, and tool errors of
// one shape (toolError):
//
//   "lsof: exit status 1: lsof: WARNING: can't stat() ..."
//   "ps: context deadline exceeded (signal: killed)"
//
// Thread safety: Runner implementations must allow concurrent Run/Stream
// calls; ExecRunner does (each call owns its process). A ByteStream is read
// by one thread; its Close may come from another thread, any number of times.
// CapBuffer is internally locked.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/subprocess.h"
#include "base/time.h"

namespace rr::darwin {

// Absolute paths of the tools, as installed on macOS.
inline constexpr const char* kNettopPath = "/usr/bin/nettop";
inline constexpr const char* kLsofPath = "/usr/sbin/lsof";
inline constexpr const char* kPsPath = "/bin/ps";
inline constexpr const char* kPfctlPath = "/sbin/pfctl";
inline constexpr const char* kDnctlPath = "/usr/sbin/dnctl";

// Standard output of a running tool.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Copies up to n bytes of output into buf: the count, 0 at a clean end of
  // the output, or the error that ended the tool.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Stops the tool (if it still runs) and releases it. Always succeeds;
  // safe to call twice and from another thread than the reader.
  virtual base::Error Close() = 0;
};

// What a finished tool left: its output (kept even when it failed) and how
// it failed, if it did.
struct RunOutput {
  std::string out;
  std::string err;
  base::Error error;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs the tool at `path` with `args` to completion. `input`, when given,
  // is its standard input; otherwise it reads nothing.
  virtual RunOutput Run(const base::ContextPtr& ctx, std::optional<std::string_view> input,
                        const std::string& path, const std::vector<std::string>& args) = 0;
  // Starts a long-running tool and returns its standard output; the tool
  // runs until the context ends, the stream is closed, or it exits.
  virtual base::Result<std::unique_ptr<ByteStream>> Stream(const base::ContextPtr& ctx, const std::string& path,
                                                           const std::vector<std::string>& args) = 0;
};

// Runs real programs through the shared command runner, with the backend's
// defaults: 30 s when the caller's context has no deadline, the toolEnv
// environment, errors in the toolError shape. Set the inherited fields
// (timeout, toolPaths, environment) before the first call; they are read,
// never written, by Run and Stream.
class ExecRunner : public Runner, public base::CommandRunner {
 public:
  static constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

  ExecRunner();

  RunOutput Run(const base::ContextPtr& ctx, std::optional<std::string_view> input, const std::string& path,
                const std::vector<std::string>& args) override;
  base::Result<std::unique_ptr<ByteStream>> Stream(const base::ContextPtr& ctx, const std::string& path,
                                                   const std::vector<std::string>& args) override;
};

// Keeps the first 4096 bytes of a streaming tool's error output.
using CapBuffer = base::CapBuffer;

// The stream ExecRunner::Stream returns. At the end of the output the tool
// is waited for; a tool that failed, or exited cleanly after complaining on
// its standard error, ends the stream with that error instead of a clean end.
class ProcStream : public ByteStream {
 public:
  explicit ProcStream(std::unique_ptr<base::CommandStream> cmd) : cmd_(std::move(cmd)) {}

  base::Result<size_t> Read(char* buf, size_t n) override { return cmd_->Read(buf, n); }
  // How the tool ended is reported by Read; closing always succeeds.
  base::Error Close() override {
    (void)cmd_->Close();
    return {};
  }

 private:
  const std::unique_ptr<base::CommandStream> cmd_;
};

// Every kind of tool failure in one shape: "tool: error" or
// "tool: error: complaint", the complaint's white space collapsed and cut
// after 300 bytes (marked with "…"). Is() sees through to `err`.
base::Error toolError(std::string_view path, const base::Error& err, std::string_view stderrText);

// The environment of every tool: the engine's own, less its locale entries,
// plus "LANG=C" and an LC_CTYPE that keeps UTF-8 (or the engine's own
// LC_CTYPE when that is a real one).
std::vector<std::string> toolEnv(const std::vector<std::string>& engineEnv);

// This process's environment as "K=V" entries.
inline std::vector<std::string> processEnv() { return base::ProcessEnv(); }

// Splits a stream into lines without their line breaks. A line longer than
// the limit is an error (the tool's output is then unusable).
//
// Not thread-safe: belongs to the stream's reader.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  static constexpr size_t kMaxLine = 1024 * 1024;

  explicit LineReader(ByteStream& in, size_t maxLine = kMaxLine) : in_(in), max_(maxLine) {}

  // True and the next line in `line`; false at the end of the output (a
  // last line without a line break is returned first); or the stream's
  // error, or "line too long".
  base::Result<bool> ReadLine(std::string_view& line);

 private:
  ByteStream& in_;
  const size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  size_t end_ = 0;    // end of the valid bytes in buf_
  bool eof_ = false;
};

}  // namespace rr::darwin
