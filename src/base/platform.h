// Which system the engine runs on, decided in one place.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>

namespace rr::base {

// Every Mac carries this file; the project's simulated Mac provides it too.
inline constexpr const char* kMacSystemMarker = "/System/Library/CoreServices/SystemVersion.plist";

// Whether this is a Mac: always on macOS; elsewhere exactly when `marker`
// exists (a simulated Mac). The macOS tools, pf and the network identity
// are used only where this holds.
bool IsMacSystem(const std::string& marker = kMacSystemMarker);

}  // namespace rr::base
