// What the macOS backend is built from (its options and their defaults), and
// the backend side of the cleanup command: removing everything any engine
// installed, also after a crash, without starting a backend.
//
// Thread safety: the functions are thread-safe; Cleanup runs tools and
// blocks for at most 30 s plus the runner's own limits.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "darwin/enforce_state.h"
#include "darwin/runner.h"

namespace rr::darwin {

// What the caller passes to the backend.
struct Options {
  std::string dataDir;              // state and lock files; "" = neither
  LogFn log;                        // absent: the sink's Log
  std::string anchor;               // "" = "com.apple/250.VornLimiter"
  int pipeBase = 0;                 // out of range = 52000
  std::shared_ptr<base::Runner> runner;  // absent: NewToolRunner()
  base::FileSystem* fs = nullptr;        // the state file's; absent: base::OSFileSystem()
  // Watch only, whatever the user id: never run pfctl or dnctl, take no lock
  // and recover nothing. The app's own child engine runs so: the rules
  // belong to the service, and a child started as root must not remove them.
  bool monitorOnly = false;
};

// The first pipe number in use: `base` when its 4096 numbers fit in 1 to
// 65536, else 52000.
int effectivePipeBase(int base);
// The anchor name in use.
std::string effectiveAnchor(const std::string& anchor);
// dataDir joined with the state file's name, or "" without a data folder.
std::string statePathFor(const std::string& dataDir);

// "darwin: another Vorn Bandwidth Limiter engine is running"
extern const base::Error ErrAnotherEngine;
// "darwin: limits and blocks need the engine to run as root"
extern const base::Error ErrNeedRoot;

// Removes the anchor's rules and tables, every pipe of the backend's range
// and the pf reference an earlier run recorded (strictly: a failure to empty
// the anchor is an error). Needs root unless a runner is given. When another
// engine holds the data folder's lock, its rules are removed all the same
// and the result says that it may install them again; otherwise the lock is
// held during the removal and its file deleted afterwards.
base::Error Cleanup(const Options& opts);

// Cleanup with the root check's answer given (for tests).
base::Error cleanupAs(const Options& opts, bool root);

}  // namespace rr::darwin
