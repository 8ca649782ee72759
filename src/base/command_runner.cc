/*
 * Runs command-line tools either to completion or as a stream of their standard output. Both ways
 * build the argument list and environment through Argv and Env. A completed run goes from Run
 * through RunCommand, which supplies a time limit if the context has no deadline. A stream goes
 * from Stream through StreamCommand to a CommandStream, whose Wait collects the exit once under a
 * lock and caches the resulting error. Module-specific wording is applied only in the outer Run
 * and Stream, so the inner calls return plain failures.
 */
#include "base/command_runner.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/mutex.h"
#include "base/text.h"

extern char** environ;

namespace rr::base {

const Error ErrStreamNotSupported = Error::Sentinel("streaming is not supported by this runner");

Result<std::unique_ptr<ByteStream>> Runner::Stream(const ContextPtr&, const std::string&,
                                                   const std::vector<std::string>&) {
  return ErrStreamNotSupported;
}

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any one of the three execute bits is enough: mode 0755 passes and 0644 does not. Directories
  // usually carry these bits too, hence the regular-file test.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The stream CommandRunner::Stream returns: how the tool ended is reported
// by Read, so closing always succeeds.
class ToolStream : public ByteStream {
 public:
  explicit ToolStream(std::unique_ptr<CommandStream> cmd) : cmd_(std::move(cmd)) {}
  Result<size_t> Read(char* buf, size_t n) override { return cmd_->Read(buf, n); }
  Error Close() override {
    (void)cmd_->Close();
    return {};
  }

 private:
  const std::unique_ptr<CommandStream> cmd_;
};

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) {
    if (isExecutableFile(std::string(name))) return std::string(name);
    return Errorf("exec: {}: no such executable file", Quote(name));
  }
  for (const std::string& dir : Split(search_path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;  // relative entries are never searched
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

std::vector<std::string> ProcessEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Error WithContextError(const ContextPtr& ctx, const Error& failure) {
  // A null context counts as one that is still running, so the failure passes through unchanged.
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
  MutexLock lock(mu_);
  // With a cap of 10 and 8 bytes held, a 5-byte write adds its first 2. The size test also keeps
  // the unsigned subtraction from wrapping.
  if (buf_.size() < cap_) buf_.append(data.substr(0, cap_ - buf_.size()));
  return data.size();
}

std::string CapBuffer::String() const {
  MutexLock lock(mu_);
  return buf_;
}

CommandStream::CommandStream(std::unique_ptr<ProcessStream> proc, ContextPtr ctx, size_t stderrCap,
                             StreamEndFunc onEnd)
    : proc_(std::move(proc)), ctx_(std::move(ctx)), onEnd_(std::move(onEnd)), stderr_(stderrCap) {}

CommandStream::~CommandStream() { (void)Close(); }  // how it ended was the reader's business

Result<size_t> CommandStream::Read(char* buf, size_t n) {
  Result<size_t> r = proc_->Read(buf, n);
  // A failed read is worded here without waiting for the tool, so werr_ stays unset until Wait or
  // Close runs.
  if (!r.ok()) return onEnd_(r.error(), stderr_.String());
  // A zero-length request also returns 0, so only n > 0 marks the end of the output.
  if (*r == 0 && n > 0) {
    if (Error err = Wait()) return err;
  }
  return r;
}

Error CommandStream::Wait() {
  // Held through the process wait, so a second caller blocks until werr_ is final instead of
  // reading it half-way.
  MutexLock lock(once_);
  if (waited_) return werr_;
  waited_ = true;
  ProcessResult res = proc_->Wait();
  stderr_.Write(res.err);
  Error failed = ExitError(res);
  // Only a kill is the context's doing; a tool that failed on its own while
  // the context ended anyway reports its own failure.
  if (failed && res.killed) failed = WithContextError(ctx_, failed);
  // Called after a clean exit too, which lets onEnd_ turn success into an error.
  werr_ = onEnd_(failed, stderr_.String());
  return werr_;
}

Error CommandStream::Close() {
  // Kill comes before once_ is taken: another thread may hold that lock inside Wait until the tool
  // exits, and this is what releases it.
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
  return options_.env ? options_.env(base) : base;
}

CommandResult CommandRunner::RunCommand(const ContextPtr& ctx, const std::string& path,
                                        const std::vector<std::string>& args,
                                        std::optional<std::string_view> input) const {
  ContextPtr runCtx = ctx ? ctx : Background();
  CancelFunc cancel;
  // A deadline already on the context wins, even one later than the runner's own limit.
  if (!runCtx->Deadline()) {
    auto pair = WithTimeout(runCtx, timeout > Duration::zero() ? timeout : options_.timeout);
    runCtx = pair.ctx;
    cancel = pair.cancel;
  }
  ProcessSpec spec;
  spec.argv = Argv(path, args);
  spec.env = Env();
  spec.stderrCap = options_.stderrCap;
  spec.stdoutCap = options_.stdoutCap;
  if (input) spec.stdinData = std::string(*input);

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
  // Must follow WithContextError: cancelling first would end runCtx and make an ordinary "exit
  // status 1" read as a cancelled run.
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
  spec.stderrCap = options_.streamStderrCap;
  auto started = ProcessStream::Start(runCtx, spec);
  if (!started.ok()) return started.error();
  return std::make_unique<CommandStream>(std::move(*started), runCtx, options_.streamStderrCap, std::move(onEnd));
}

}  // namespace rr::base

namespace rr::base {

CommandResult CommandRunner::Run(const ContextPtr& ctx, const std::string& path,
                                 const std::vector<std::string>& args, std::optional<std::string_view> input) {
  std::string program = path;
  if (options_.lookUp) {
    std::string search;
    // A searchPath that is set but empty still replaces $PATH, and the look-up then finds no bare
    // name.
    if (searchPath) {
      search = *searchPath;
    } else if (const char* p = std::getenv("PATH")) {
      search = p;
    }
    Result<std::string> found = LookPath(path, search);
    // A failed look-up returns directly, without passing through wordError.
    if (!found.ok()) return {{}, {}, found.error()};
    program = std::move(*found);
  }
  CommandResult r = RunCommand(ctx, program, args, input);
  // Worded with the requested path, not the program the look-up found.
  if (r.error && options_.wordError) r.error = options_.wordError(path, r.error, r.err);
  return r;
}

Result<std::unique_ptr<ByteStream>> CommandRunner::Stream(const ContextPtr& ctx, const std::string& path,
                                                          const std::vector<std::string>& args) {
  // Captures copies because the stream calls this after Stream has returned.
  auto word = [word = options_.wordError, path](const Error& failure, std::string_view complaint) {
    return word ? word(path, failure, complaint) : failure;
  };
  auto onEnd = [word, complain = options_.complaintFailsStream](const Error& failure,
                                                                std::string_view complaint) -> Error {
    if (failure) return word(failure, complaint);
    // With the option on, exit status 0 plus "bad flag\n" on standard error ends the stream with
    // an error, while a lone "\n" is still a clean end.
    if (complain && !IsBlank(complaint)) return word(Error::New("exited"), complaint);
    return {};
  };
  auto started = StreamCommand(ctx, path, args, onEnd);
  // The tool never started, so there is no standard error text to pass.
  if (!started.ok()) return word(started.error(), "");
  return std::unique_ptr<ByteStream>(new ToolStream(std::move(*started)));
}

}  // namespace rr::base
