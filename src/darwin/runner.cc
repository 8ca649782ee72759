#include "darwin/runner.h"

#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace rr::darwin {

namespace {

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// How the process failed, as an error; success when it exited with 0.
base::Error exitError(const base::ProcessResult& r) {
  std::string how = base::DescribeExit(r);
  if (how.empty()) return {};
  return base::Error::New(std::move(how));
}

}  // namespace

base::Error toolError(std::string_view path, const base::Error& err, std::string_view stderrText) {
  std::string detail;
  detail.reserve(std::min<size_t>(stderrText.size(), 512));
  bool pendingSpace = false;
  for (char c : stderrText) {
    if (isSpace(c)) {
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

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> ExecRunner::argv(const std::string& path, const std::vector<std::string>& args) const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  auto it = toolPaths.find(path);
  v.push_back(it == toolPaths.end() ? path : it->second);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> ExecRunner::env() const { return toolEnv(environment ? *environment : processEnv()); }

RunOutput ExecRunner::Run(const base::ContextPtr& ctx, std::optional<std::string_view> input, const std::string& path,
                          const std::vector<std::string>& args) {
  base::ContextPtr runCtx = ctx ? ctx : base::Background();
  base::CancelFunc cancel;
  if (!runCtx->Deadline()) {
    auto pair = base::WithTimeout(runCtx, timeout > base::Duration::zero() ? timeout : kDefaultTimeout);
    runCtx = pair.ctx;
    cancel = pair.cancel;
  }
  base::ProcessSpec spec;
  spec.argv = argv(path, args);
  spec.env = env();
  if (input) spec.stdin_data = std::string(*input);

  RunOutput out;
  base::Result<base::ProcessResult> r = base::RunProcess(runCtx, spec);
  base::Error failure;
  if (!r.ok()) {
    failure = r.error();
  } else {
    out.out = std::move(r->out);
    out.err = std::move(r->err);
    failure = exitError(*r);
  }
  if (failure) {
    if (base::Error ctxErr = runCtx->Err(); ctxErr && !base::Is(failure, ctxErr)) {
      failure = base::Wrapf(ctxErr, "{} ({})", ctxErr.message(), failure.message());
    }
    out.error = toolError(path, failure, out.err);
  }
  if (cancel) cancel();
  return out;
}

base::Result<std::unique_ptr<ByteStream>> ExecRunner::Stream(const base::ContextPtr& ctx, const std::string& path,
                                                             const std::vector<std::string>& args) {
  base::ContextPtr runCtx = ctx ? ctx : base::Background();
  base::ProcessSpec spec;
  spec.argv = argv(path, args);
  spec.env = env();
  spec.stderr_cap = CapBuffer::kCap;
  auto started = base::ProcessStream::Start(runCtx, spec);
  if (!started.ok()) return toolError(path, started.error(), "");
  return std::unique_ptr<ByteStream>(new ProcStream(std::move(*started), path, runCtx));
}

size_t CapBuffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (buf_.size() < kCap) buf_.append(data.substr(0, kCap - buf_.size()));
  return data.size();
}

std::string CapBuffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

ProcStream::ProcStream(std::unique_ptr<base::ProcessStream> cmd, std::string name, base::ContextPtr ctx)
    : cmd_(std::move(cmd)), name_(std::move(name)), ctx_(std::move(ctx)) {}

ProcStream::~ProcStream() { Close(); }

base::Result<size_t> ProcStream::Read(char* buf, size_t n) {
  base::Result<size_t> r = cmd_->Read(buf, n);
  if (!r.ok()) return toolError(name_, r.error(), stderr_.String());
  if (*r == 0 && n > 0) {
    if (base::Error err = wait()) return err;
  }
  return r;
}

base::Error ProcStream::wait() {
  std::lock_guard<std::mutex> lock(once_);
  if (waited_) return werr_;
  waited_ = true;
  base::ProcessResult res = cmd_->Wait();
  stderr_.Write(res.err);
  std::string complaint = stderr_.String();
  if (base::Error failed = exitError(res)) {
    if (base::Error ctxErr = ctx_->Err(); ctxErr && res.killed) {
      failed = base::Wrapf(ctxErr, "{} ({})", ctxErr.message(), failed.message());
    }
    werr_ = toolError(name_, failed, complaint);
  } else {
    bool blank = true;
    for (char c : complaint) blank = blank && isSpace(c);
    if (!blank) werr_ = toolError(name_, base::Error::New("exited"), complaint);
  }
  return werr_;
}

base::Error ProcStream::Close() {
  cmd_->Kill();
  wait();
  return {};
}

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
