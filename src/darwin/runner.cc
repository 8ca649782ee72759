/*
 * Runs the command-line tools under one locale setup and one error shape, and cuts their output
 * into lines. ToolOptions hands toolEnv and toolError to base::CommandRunner as callbacks, so a
 * runner from NewToolRunner applies both by itself. LineReader keeps its unread bytes between
 * start_ and end_ of one buffer, and the view ReadLine returns points into that buffer, so the
 * line must be used or copied before the next call.
 */
#include "darwin/runner.h"

#include <cstring>

#include <fmt/format.h>

namespace rr::darwin {

namespace {

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

base::Error toolError(std::string_view path, const base::Error& err, std::string_view stderrText) {
  std::string detail;
  detail.reserve(std::min<size_t>(stderrText.size(), 512));
  bool pendingSpace = false;
  for (char c : stderrText) {
    if (isSpace(c)) {
      // A run of white space is held as one pending space and written only when another character
      // follows, so leading and trailing space vanish: "\n a \n\n b\n" gives "a b".
      pendingSpace = !detail.empty();
      continue;
    }
    if (pendingSpace) detail += ' ';
    pendingSpace = false;
    detail += c;
    if (detail.size() > 300) break;  // enough to know it must be cut
  }
  if (detail.size() > 300) {
    detail.resize(300);
    detail += "\u2026";
  }
  std::string_view tool = baseName(path);
  if (detail.empty()) return base::Wrapf(err, "{}: {}", tool, err.message());
  return base::Wrapf(err, "{}: {}: {}", tool, err.message(), detail);
}

std::vector<std::string> toolEnv(const std::vector<std::string>& engineEnv) {
  std::vector<std::string> out;
  out.reserve(engineEnv.size() + 2);
  std::string ctype;
  for (const std::string& kv : engineEnv) {
    size_t eq = kv.find('=');
    std::string_view name = std::string_view(kv).substr(0, eq);
    // LC_ALL has to go because it would override both the LANG and the LC_CTYPE added below.
    if (name == "LANG" || name == "LC_ALL" || name == "LC_TIME" || name == "LC_NUMERIC" || name == "LC_MESSAGES") {
      continue;
    }
    if (name == "LC_CTYPE") {
      ctype = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
      continue;
    }
    out.push_back(kv);
  }
  if (ctype.empty() || ctype == "C" || ctype == "POSIX") ctype = "UTF-8";
  out.push_back("LANG=C");
  out.push_back("LC_CTYPE=" + ctype);
  return out;
}

base::RunnerOptions ToolOptions() {
  return {.timeout = kToolTimeout,
          .env = toolEnv,
          .stderrCap = SIZE_MAX,
          .streamStderrCap = base::CapBuffer::kCap,
          .wordError = toolError,
          .complaintFailsStream = true};
}

std::shared_ptr<base::CommandRunner> NewToolRunner() { return std::make_shared<base::CommandRunner>(ToolOptions()); }

base::Result<bool> LineReader::ReadLine(std::string_view& line) {
  if (buf_.empty()) buf_.resize(kBufferSize);
  size_t scanned = start_;  // bytes before this hold no line break
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned, '\n', end_ - scanned)) {
      size_t at = static_cast<const char*>(nl) - buf_.data();
      line = std::string_view(buf_.data() + start_, at - start_);
      start_ = at + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_) return base::Errorf("line too long (over {} bytes)", max_);
      return true;
    }
    scanned = end_;
    if (end_ - start_ > max_) return base::Errorf("line too long (over {} bytes)", max_);
    if (eof_) {
      if (start_ == end_) return false;
      line = std::string_view(buf_.data() + start_, end_ - start_);
      start_ = end_;
      return true;
    }
    // Make room: move the partial line to the front, grow only when a single
    // line fills the whole buffer.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    // Only a pending line of at most max_ bytes gets here, so the new size is larger than the old
    // and Read has room for at least one byte; with no room, a count of 0 would pass for the end
    // of the stream. By default the buffer grows from 64 KiB by doubling up to max_ + 2, which
    // holds a line of max_ bytes and its "\r\n".
    if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, max_ + 2));
    base::Result<size_t> n = in_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

}  // namespace rr::darwin
