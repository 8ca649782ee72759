// The backends' own app matching: app keys of processes, selectors against
// processes, membership in key sets, and the platforms' system services.
// Unlike the engine's matching, a selector with neither path nor name
// matches nothing here, and a process with neither path nor name has no key.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/records.h"

namespace rr::monitor {

// "" stays ""; otherwise the path cleaned lexically and lower-cased.
std::string normPath(std::string_view path);
// The path up to and including the first ".app" folder (found after the
// first character), or "" when the path is not inside a bundle.
std::string bundleOf(std::string_view path);
// The bundle of the normalised path, or the normalised path; "name:" and the
// lower-case name without a path; "" with neither.
std::string appKey(const core::Proc& p);
// Both normalised: "x*" matches by prefix, "x.app" matches itself and every
// path below it, anything else only the equal path.
bool pathMatches(std::string_view pattern, std::string_view path);
// Whether the selector names this process (by path when it has one, else by
// name ignoring case). An empty selector matches nothing.
bool matchApp(const core::AppMatch& m, const core::Proc& p);
// Whether the process belongs to an app of the set (by name key, path,
// bundle, or a path pattern among the keys).
bool appInSet(const core::AppSet& set, const core::Proc& p);
// Whether the process's key (or its normalised path, or its name key) is in
// a plain key set.
bool inKeySet(const core::AppSet& set, const core::Proc& p);
// An AppSet prepared once for testing many processes: Matches gives the
// answer of appInSet without normalising every key for every process.
// Keeps a reference to nothing; later changes to the set are not seen.
class AppSetMatcher {
 public:
  explicit AppSetMatcher(const core::AppSet& set);
  // normPath and the lower-case name (core::foldCase) of the process.
  bool Matches(std::string_view normPath, std::string_view lowerName) const;
  bool Matches(const core::Proc& p) const;

 private:
  bool empty_ = true;
  std::unordered_set<std::string> names_;    // "name:" keys
  std::unordered_set<std::string> exact_;    // normalised keys
  std::unordered_set<std::string> bundles_;  // normalised keys ending in ".app"
  std::vector<std::string> prefixes_;        // normalised keys ending in "*", without it
};

// One platform's system services the network depends on: a process that
// runs one of the programs as a system user is left alone where unknown apps
// would be asked about or denied. Each backend passes its platform's list.
struct Exemptions {
  std::vector<std::string> paths;         // executable paths, normalised (normPath)
  std::vector<std::string> users;         // system users by exact name ("root")
  std::vector<std::string> userPrefixes;  // and by prefix ("_" on macOS)
};

// Whether the process runs a listed program (its normalised path is listed)
// as a listed user.
bool systemExempt(const Exemptions& list, const core::Proc& p);

}  // namespace rr::monitor
