// The backend's tools and how it runs them.
//
// Every tool the macOS backend uses (nettop, lsof, ps, pfctl, dnctl) is run
// through base::Runner, so tests substitute fakes or simulated tools. The
// backend's own defaults for the shared base::CommandRunner are ToolOptions:
// the C locale (toolEnv), a time limit of 30 s, and tool errors of one shape
// (toolError), also for the end of a stream:
//
//   "lsof: exit status 1: lsof: WARNING: can't stat() ..."
//   "ps: context deadline exceeded (signal: killed)"
//
// Thread safety: the functions are pure; a LineReader belongs to the
// stream's reader.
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
#include "base/time.h"

namespace rr::darwin {

// Absolute paths of the tools, as installed on macOS.
inline constexpr const char* kNettopPath = "/usr/bin/nettop";
inline constexpr const char* kLsofPath = "/usr/sbin/lsof";
inline constexpr const char* kPsPath = "/bin/ps";
inline constexpr const char* kPfctlPath = "/sbin/pfctl";
inline constexpr const char* kDnctlPath = "/usr/sbin/dnctl";

// The backend's time limit for a tool when the caller's context has none.
inline constexpr base::Duration kToolTimeout = std::chrono::seconds(30);

// The backend's options for base::CommandRunner: kToolTimeout, the toolEnv
// environment, standard error kept in full by Run and up to 4096 bytes by a
// stream, failures in the toolError shape, and a stream whose tool exits
// cleanly after complaining on its standard error ends in an error.
base::RunnerOptions ToolOptions();

// A CommandRunner with ToolOptions.
std::shared_ptr<base::CommandRunner> NewToolRunner();

// Every kind of tool failure in one shape: "tool: error" or
// "tool: error: complaint", the complaint's white space collapsed and cut
// after 300 bytes (marked with "…"). Is() sees through to `err`.
base::Error toolError(std::string_view path, const base::Error& err, std::string_view stderrText);

// The environment of every tool: the engine's own, less its locale entries,
// plus "LANG=C" and an LC_CTYPE that keeps UTF-8 (or the engine's own
// LC_CTYPE when that is a real one).
std::vector<std::string> toolEnv(const std::vector<std::string>& engineEnv);

// Splits a stream into lines without their line breaks. A line longer than
// the limit is an error (the tool's output is then unusable).
//
// Not thread-safe: belongs to the stream's reader.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  static constexpr size_t kMaxLine = 1024 * 1024;

  explicit LineReader(base::ByteStream& in, size_t maxLine = kMaxLine) : in_(in), max_(maxLine) {}

  // True and the next line in `line`; false at the end of the output (a
  // last line without a line break is returned first); or the stream's
  // error, or "line too long".
  base::Result<bool> ReadLine(std::string_view& line);

 private:
  base::ByteStream& in_;
  const size_t max_;
  std::string buf_;
  size_t start_ = 0;  // first unread byte of buf_
  size_t end_ = 0;    // end of the valid bytes in buf_
  bool eof_ = false;
};

}  // namespace rr::darwin
