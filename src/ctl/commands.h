// The one-shot commands: each asks the engine, prints a table (or, with
// --json, the engine's answer as it is) and returns the exit status.
//
// Thread safety: one command at a time per Client.
#pragma once

#include <ostream>

#include "client/client.h"
#include "ctl/args.h"

namespace rr::ctl {

// Exit statuses.
inline constexpr int kOk = 0, kFailed = 1, kUsageError = 2;

// Runs `inv` (any command but "top" and "help") over `s`. Errors go to
// `err` as one line starting "rarorere-ctl: ".
int RunCommand(const Invocation& inv, client::Session& s, std::ostream& out, std::ostream& err);

}  // namespace rr::ctl
