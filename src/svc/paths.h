// Where the service lives on disk, every path built from Spec.Label (and
// prefixed with Env.root, empty on a real machine).
//
// Thread safety: pure functions.
#pragma once

#include <string>

#include "svc/env.h"
#include "svc/service.h"

namespace rr::svc {

// The installed copy of the engine: /Library/PrivilegedHelperTools/LABEL.
std::string BinaryPath(const Spec& spec, const Env& env = DefaultEnv());
// The launchd job: /Library/LaunchDaemons/LABEL.plist.
std::string plistPath(const Spec& spec, const Env& env = DefaultEnv());
// The service log: /Library/Logs/LABEL.log.
std::string LogPath(const Spec& spec, const Env& env = DefaultEnv());
// Settings, token, app record, backend state: /Library/Application Support/LABEL.
std::string DataDir(const Spec& spec, const Env& env = DefaultEnv());
// The service socket: /var/run/LABEL.sock.
std::string SocketAddress(const Spec& spec, const Env& env = DefaultEnv());
// DataDir joined with "app.json".
std::string appRecordPath(const Spec& spec, const Env& env = DefaultEnv());

}  // namespace rr::svc
