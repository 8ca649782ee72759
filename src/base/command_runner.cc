#include "base/command_runner.h"

extern char** environ;

namespace rr::base {

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Error WithContextError(const ContextPtr& ctx, const Error& failure) {
  Error ctxErr = ctx ? ctx->Err() : Error();
  if (!failure || !ctxErr || Is(failure, ctxErr)) return failure;
  // Wrapping the joined pair keeps both findable by Is().
  return Wrapf(Join({ctxErr, failure}), "{} ({})", ctxErr.message(), failure.message());
}

Error ExitError(const ProcessResult& r) {
  std::string how = DescribeExit(r);
  if (how.empty()) return {};
  return Error::New(std::move(how));
}

bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

size_t CapBuffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (buf_.size() < cap_) buf_.append(data.substr(0, cap_ - buf_.size()));
  return data.size();
}

std::string CapBuffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

CommandStream::CommandStream(std::unique_ptr<ProcessStream> proc, ContextPtr ctx, size_t stderrCap,
                             StreamEndFunc onEnd)
    : proc_(std::move(proc)), ctx_(std::move(ctx)), onEnd_(std::move(onEnd)), stderr_(stderrCap) {}

CommandStream::~CommandStream() { (void)Close(); }  // how it ended was the reader's business

Result<size_t> CommandStream::Read(char* buf, size_t n) {
  Result<size_t> r = proc_->Read(buf, n);
  if (!r.ok()) return onEnd_(r.error(), stderr_.String());
  if (*r == 0 && n > 0) {
    if (Error err = Wait()) return err;
  }
  return r;
}

Error CommandStream::Wait() {
  std::lock_guard<std::mutex> lock(once_);
  if (waited_) return werr_;
  waited_ = true;
  ProcessResult res = proc_->Wait();
  stderr_.Write(res.err);
  Error failed = ExitError(res);
  // Only a kill is the context's doing; a tool that failed on its own while
  // the context ended anyway reports its own failure.
  if (failed && res.killed) failed = WithContextError(ctx_, failed);
  werr_ = onEnd_(failed, stderr_.String());
  return werr_;
}

Error CommandStream::Close() {
  proc_->Kill();
  return Wait();
}

std::vector<std::string> CommandRunner::Argv(const std::string& path, const std::vector<std::string>& args) const {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  auto it = toolPaths.find(path);
  v.push_back(it == toolPaths.end() ? path : it->second);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> CommandRunner::Env() const {
  std::vector<std::string> base = environment ? *environment : ProcessEnv();
  return defaults_.env ? defaults_.env(base) : base;
}

CommandResult CommandRunner::RunCommand(const ContextPtr& ctx, const std::string& path,
                                        const std::vector<std::string>& args,
                                        std::optional<std::string_view> input) const {
  ContextPtr runCtx = ctx ? ctx : Background();
  CancelFunc cancel;
  if (!runCtx->Deadline()) {
    auto pair = WithTimeout(runCtx, timeout > Duration::zero() ? timeout : defaults_.timeout);
    runCtx = pair.ctx;
    cancel = pair.cancel;
  }
  ProcessSpec spec;
  spec.argv = Argv(path, args);
  spec.env = Env();
  spec.stderr_cap = defaults_.stderrCap;
  if (input) spec.stdin_data = std::string(*input);

  CommandResult out;
  Result<ProcessResult> r = RunProcess(runCtx, spec);
  if (!r.ok()) {
    out.error = r.error();
  } else {
    out.out = std::move(r->out);
    out.err = std::move(r->err);
    out.error = ExitError(*r);
  }
  out.error = WithContextError(runCtx, out.error);
  if (cancel) cancel();
  return out;
}

Result<std::unique_ptr<CommandStream>> CommandRunner::StreamCommand(const ContextPtr& ctx, const std::string& path,
                                                                   const std::vector<std::string>& args,
                                                                   StreamEndFunc onEnd) const {
  ContextPtr runCtx = ctx ? ctx : Background();
  ProcessSpec spec;
  spec.argv = Argv(path, args);
  spec.env = Env();
  spec.stderr_cap = defaults_.streamStderrCap;
  auto started = ProcessStream::Start(runCtx, spec);
  if (!started.ok()) return started.error();
  return std::make_unique<CommandStream>(std::move(*started), runCtx, defaults_.streamStderrCap, std::move(onEnd));
}

}  // namespace rr::base
