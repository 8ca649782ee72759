// The launchd system daemon: installing, stopping, querying and removing
// the service, its job file, its log and its data folder.
//
// Every operation that changes the system returns base::ErrNeedAdmin first
// when the process is not root. External commands ("launchctl", found
// through the search path) run through Env's runner.
//
// Thread safety: the functions keep no state and may be called from any
// thread; two concurrent installs of the same label race like two admins
// would (each step's file is replaced whole).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/sys_error.h"
#include "svc/env.h"
#include "svc/service.h"

namespace rr::svc {

// & < > and " as XML entities, in one pass; nothing else changes.
std::string xmlEscape(std::string_view s);

// The launchd job file for `spec`: runs BinaryPath with Spec.Args, kept
// alive, both outputs appended to LogPath.
std::string jobFile(const Spec& spec, const Env& env = DefaultEnv());

// Copies `src` to `dst` through dst + ".new" and a rename, creating the
// destination's folders (0755); the copy gets bits `mode`.
base::Error copyFile(const std::string& src, const std::string& dst, mode_t mode);

// The numeric id of the group "admin", or 80.
gid_t adminGID();

// Opens `path` for appending (creating it 0640), never through a symbolic
// link, and makes it root's, group admin, bits 0640.
base::Error secureLog(const std::string& path);

// Installs and starts the service for the user with the decimal id `uid`.
base::Error Install(std::string_view uid, const Spec& spec, const Env& env = DefaultEnv());
// Stops and removes the service; `purge` also removes the data folder. The
// log stays.
base::Error Uninstall(bool purge, const Spec& spec, const Env& env = DefaultEnv());
// The running service removing itself: files first, then its own bootout.
// The data folder and the log stay.
base::Error Retire(const Spec& spec, const Env& env = DefaultEnv());
// Stops the service until the next system start.
base::Error Stop(const Spec& spec, const Env& env = DefaultEnv());

struct ServiceState {
  bool installed = false;  // the job file exists
  bool running = false;    // launchd reports "state = running"
  std::string binary;      // BinaryPath, existing or not
};
// Needs no rights.
ServiceState Query(const Spec& spec, const Env& env = DefaultEnv());

// Creates the data folder (0755). The warning text is empty on macOS.
struct Prepared {
  std::string warning;
  base::Error error;
};
Prepared PrepareDataDir(const Spec& spec, const Env& env = DefaultEnv());

// Makes sure the log file is safe to be written by launchd (as root); the
// service writes its log through its standard error, so no writer is ever
// returned.
base::Result<std::optional<base::Logger>> LogWriter(const Spec& spec, const Env& env = DefaultEnv());

}  // namespace rr::svc
