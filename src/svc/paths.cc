/*
 * Builds the service's file locations by inserting Spec.Label into fixed macOS folders and passing
 * the result through Env::Path. The token and the app record are placed under DataDir, so they
 * move with it.
 */
#include "svc/paths.h"

#include "svc/token.h"

namespace rr::svc {

std::string BinaryPath(const Spec& spec, const Env& env) {
  return env.Path("/Library/PrivilegedHelperTools/" + spec.Label);
}
std::string plistPath(const Spec& spec, const Env& env) {
  return env.Path("/Library/LaunchDaemons/" + spec.Label + ".plist");
}
std::string LogPath(const Spec& spec, const Env& env) { return env.Path("/Library/Logs/" + spec.Label + ".log"); }
std::string DataDir(const Spec& spec, const Env& env) {
  return env.Path("/Library/Application Support/" + spec.Label);
}
std::string SocketAddress(const Spec& spec, const Env& env) { return env.Path("/var/run/" + spec.Label + ".sock"); }
// DataDir has already gone through env.Path, so only the file name is appended.
std::string TokenPath(const Spec& spec, const Env& env) { return DataDir(spec, env) + "/token"; }
std::string appRecordPath(const Spec& spec, const Env& env) { return DataDir(spec, env) + "/app.json"; }

}  // namespace rr::svc
