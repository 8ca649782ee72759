// Termination signals: turning interrupt, terminate and hang-up into context
// cancellation, and keeping a broken pipe from ending the process.
//
// Signals reach the program through one process-wide hub: a handler that
// writes the signal number to a self-pipe, and a thread that hands each
// number to the queues subscribed to it (4 entries each; a full queue drops
// the signal). While nobody subscribes to a signal, its disposition is the
// one the process had before (so an interrupt then ends the process as
// usual). A broken pipe never ends the process: from the first use of the
// hub on, SIGPIPE has a handler that does nothing, so the failing write
// returns EPIPE instead (handlers, unlike an ignored disposition, are not
// passed on to the tools the engine starts).
//
// Thread safety: every function here may be called from any thread.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace rr::app {

// The signals that ask for a shutdown: SIGINT, SIGTERM, SIGHUP.
const std::vector<int>& ShutdownSignals();

// "interrupt", "terminated", "hangup", "broken pipe", else "signal N".
std::string SignalText(int sig);

// ShutdownSignals without those whose disposition was "ignore" when the
// process started. The dispositions are read on the first call, so the
// program calls this before anything installs a handler (Main does).
std::vector<int> caughtSignals();

// Prints one log line; may be empty (nothing is logged).
using LineLog = std::function<void(std::string_view)>;

// A derived context cancelled by the first caught shutdown signal, and a stop
// function (idempotent, callable from any thread) that stops the watching and
// cancels the context. While the watching runs:
//  - first signal: logs "<sig>: stopping (releasing everything the engine
//    holds)" and cancels the context;
//  - a later interrupt or terminate: logs "<desc>: exiting without finishing
//    the cleanup" and ends the process at once with exit code 1;
//  - a later hang-up: logged, and the cleanup goes on.
std::pair<base::ContextPtr, std::function<void()>> WithShutdownSignals(const base::ContextPtr& parent,
                                                                       LineLog log);

// What a shutdown signal arriving after `first` does: the log line, and
// whether the process must end at once.
struct LaterSignal {
  std::string line;
  bool exit = false;
};
LaterSignal laterSignal(int first, int sig);

// Runs `fn` with a context cancelled by the first caught shutdown signal and
// returns its error. Further such signals are absorbed while `fn` runs; the
// previous dispositions come back when it returns.
base::Error RunUntilSignal(const std::function<base::Error(const base::ContextPtr&)>& fn);

// Makes a broken pipe return EPIPE instead of ending the process. Idempotent.
void IgnoreBrokenPipe();

}  // namespace rr::app
