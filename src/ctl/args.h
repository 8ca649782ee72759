// The command line of rarorere-ctl: options anywhere among the words, then
// a command and its arguments, checked before anything connects.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rr::ctl {

struct Invocation {
  std::string command;            // "top", "status", ... or "help"
  std::vector<std::string> args;  // the command's positional words
  bool json = false;
  std::string socket, engine, data;
  std::optional<std::string> in, out, range;
};

// Usage errors carry this code; their message says what is wrong.
inline constexpr std::string_view kUsage = "USAGE";

base::Result<Invocation> ParseArgs(const std::vector<std::string>& words);

// The usage text.
std::string UsageText();

}  // namespace rr::ctl
