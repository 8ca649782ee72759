// The socket listing from lsof's field output ("lsof -nP -w -iTCP -iUDP
// -F pcnPTt"): used once at start-up, so connections opened before the engine
// are known, and as a fallback while nettop is down. Rows carry no byte
// counters.
//
// Thread safety: all functions are thread-safe (the Runner must be, too).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "darwin/nettop.h"
#include "darwin/runner.h"
#include "monitor/sock_row.h"

namespace rr::darwin {

// The arguments lsof is run with.
const std::vector<std::string>& lsofArgs();

// Runs lsof and parses its output. Output is used even when lsof failed, as
// long as it yielded sockets; only a failure without any socket is an error.
base::Result<std::vector<monitor::SockRow>> lsofObservation(base::Runner& run, const base::ContextPtr& ctx);

// Parses lsof's field output: lines "p<pid>", "c<command>", "f<fd>",
// "t<type>", "P<protocol>", "n<name>", "T<detail>". Any bytes are accepted;
// unusable files are skipped. Lines longer than 1 MiB are ignored.
std::vector<monitor::SockRow> parseLsof(std::string_view out);

// The socket of one open file, when it is a TCP or UDP socket with readable
// endpoints. `state` is the text after "ST=".
std::optional<monitor::SockRow> lsofSocket(int pid, std::string_view command, std::string_view type,
                                           std::string_view proto, std::string_view name, std::string_view state);

}  // namespace rr::darwin
