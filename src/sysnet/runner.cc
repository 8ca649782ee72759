#include "sysnet/runner.h"

#include "base/subprocess.h"
#include "base/text.h"
#include "sysnet/text.h"

extern char** environ;

namespace rr::sysnet {

namespace {

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

RunResult ExecRunner::Run(const base::ContextPtr& ctx, const std::string& program,
                          const std::vector<std::string>& args) {
  base::ContextPtr runCtx = ctx ? ctx : base::Background();
  base::CancelFunc cancel;
  if (!runCtx->Deadline()) {
    auto pair = base::WithTimeout(runCtx, timeout > base::Duration::zero() ? timeout : kDefaultTimeout);
    runCtx = pair.ctx;
    cancel = pair.cancel;
  }
  base::ProcessSpec spec;
  auto it = toolPaths.find(program);
  spec.argv.push_back(it == toolPaths.end() ? program : it->second);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = commandEnv(environment ? *environment : processEnv());
  spec.stdout_cap = kOutputCap;
  spec.stderr_cap = kErrorCap;

  RunResult res;
  std::string stderrText;
  base::Result<base::ProcessResult> r = base::RunProcess(runCtx, spec);
  base::Error failure;
  if (!r.ok()) {
    failure = r.error();
  } else {
    res.out = std::move(r->out);
    stderrText = std::move(r->err);
    if (std::string how = base::DescribeExit(*r); !how.empty()) failure = base::Error::New(std::move(how));
  }
  if (failure) {
    if (base::Error ctxErr = runCtx->Err(); ctxErr && !base::Is(failure, ctxErr)) {
      failure = base::Error::Wrap(ctxErr.message() + " (" + failure.message() + ")", base::Join({ctxErr, failure}));
    }
    if (std::string_view detail = base::TrimSpace(stderrText); !detail.empty()) {
      failure = base::Error::Wrap(failure.message() + ": " + std::string(detail), failure);
    }
    res.err = std::move(failure);
  }
  if (cancel) cancel();
  return res;
}

}  // namespace rr::sysnet
