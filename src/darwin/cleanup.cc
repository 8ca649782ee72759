/*
 * Turns the backend's options into usable values and removes an engine's rules, pipes and pf
 * reference on request. cleanupAs checks for root, builds a short-lived Enforcer from the resolved
 * options, tries the data folder's lock and then runs a strict removeLeftovers. The lock's outcome
 * does not stop the removal; it decides what is reported and whether the lock file is deleted.
 */
#include "darwin/cleanup.h"

#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "darwin/enforce.h"
#include "darwin/ifaces.h"
#include "darwin/pf_anchor.h"
#include "darwin/pipes.h"

namespace rr::darwin {

const base::Error ErrAnotherEngine = base::Error::Sentinel("darwin: another Vorn Bandwidth Limiter engine is running");
const base::Error ErrNeedRoot = base::Error::Sentinel("darwin: limits and blocks need the engine to run as root");

namespace {

constexpr auto kOpTimeout = std::chrono::seconds(30);

}  // namespace

int effectivePipeBase(int base) {
  // The default pipeBase of 0 falls back here. With 4096 numbers the highest base accepted is
  // 61440, whose range ends at 65535.
  if (base < 1 || base > 65536 - PipeTable::kCount) return PipeTable::kBase;
  return base;
}

std::string effectiveAnchor(const std::string& anchor) {
  return anchor.empty() ? std::string(kDefaultAnchor) : anchor;
}

std::string statePathFor(const std::string& dataDir) {
  return dataDir.empty() ? std::string() : dataDir + "/" + kStateFileName;
}

base::Error Cleanup(const Options& opts) { return cleanupAs(opts, ::geteuid() == 0); }

base::Error cleanupAs(const Options& opts, bool root) {
  if (!opts.runner && !root) return ErrNeedRoot;
  // Held here for the whole call, because the Enforcer keeps only a reference to the runner.
  std::shared_ptr<base::Runner> runner = opts.runner ? opts.runner : NewToolRunner();
  Enforcer enf(*runner, effectiveAnchor(opts.anchor), statePathFor(opts.dataDir), opts.log,
               PipeTable(effectivePipeBase(opts.pipeBase)), opts.fs ? *opts.fs : base::OSFileSystem());

  base::Error lockErr;
  FileLock lock;
  std::string lockPath;
  if (!opts.dataDir.empty()) {
    lockPath = opts.dataDir + "/" + kLockFileName;
    base::Result<FileLock> taken = lockFile(lockPath);
    if (taken.ok()) {
      lock = std::move(*taken);
    } else if (base::Is(taken.error(), ErrLockHeld)) {
      lockErr = base::Wrapf(ErrAnotherEngine,
                            "{} (it holds {}): its rules were removed, but it may install them again; stop it first",
                            ErrAnotherEngine.message(), lockPath);
    }
    // Any other lock failure: go on without it.
  }

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kOpTimeout);
  base::Error err = enf.removeLeftovers(ctx, true);
  cancel();

  // Unlink while the lock is still held: after a release another engine could lock this same file
  // and then have it deleted from under it.
  if (lock.held()) {
    ::unlink(lockPath.c_str());
    lock.release();
  }
  return base::Join({err, lockErr});
}

}  // namespace rr::darwin
