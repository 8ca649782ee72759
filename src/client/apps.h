// Naming an app on the command line: by its key, its path or its display
// name, against the apps the engine lists.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/records.h"

namespace rr::client {

// Error codes of FindApp, beside its message.
inline constexpr std::string_view kAmbiguous = "AMBIGUOUS";
inline constexpr std::string_view kNoSuchApp = "NO_SUCH_APP";

// The one app `query` names, tried in this order: an exact app key
// ("/applications/safari.app", "name:curl"); a path (anything with a "/"),
// compared without regard to case with the app's path or key, a path inside
// an app bundle naming the bundle; a display name, without regard to case.
// A name shared by several apps fails with code kAmbiguous and lists their
// keys; nothing found fails with code kNoSuchApp.
base::Result<App> FindApp(const std::vector<App>& apps, std::string_view query);

// What a rule should name for `query` when no listed app matches: a path
// (with a "/") as the rule's path, anything else as the process name.
AppMatch RuleTarget(std::string_view query);
// What a rule names for a listed app: its path, or its name when it has none.
AppMatch RuleTarget(const App& app);

}  // namespace rr::client
