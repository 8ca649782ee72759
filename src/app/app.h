// Program entry: the command line, run modes and exit codes, and child-mode
// serving.
//
// The entry knows nothing about traffic limiting: everything product-specific
// reaches it through one App record, built by the program's start-up and
// handed to Main.
//
// Thread safety: the functions here are called from the main thread; the
// functions of an App record may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sys_error.h"
#include "base/log.h"
#include "rpc/server.h"
#include "svc/env.h"
#include "svc/service.h"

namespace rr::app {

// The program version and the platform it is built for, as reported.
inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kOS = "darwin";
inline constexpr std::string_view kArch = "amd64";

// The service description.
using Spec = svc::Spec;

enum Mode : int {
  ModeChild = 0,    // started by the app, serving over standard input/output
  ModeService = 1,  // the launchd service, serving on the Unix socket
};
// "child" or "service".
std::string_view ModeText(Mode m);

// Undoes what a Setup built; may be empty (nothing to do).
using Teardown = std::function<void()>;
// Builds the product's engine on the server.
using SetupFunc = std::function<base::Result<Teardown>(const base::ContextPtr&,
                                                       const std::shared_ptr<rpc::Server>&, Mode)>;
// An extra command: the words after the command word; returns the exit code.
using CommandFunc = std::function<int(const std::vector<std::string>&)>;
// Undoes every system change the product made.
using CleanupFunc = std::function<base::Error(const base::LogFunc&)>;

struct App {
  rr::app::Spec Spec;
  std::string Name;   // printed by version, the usage text and the hello record
  std::string Usage;  // extra usage lines after the built-in ones
  SetupFunc Setup;    // may be empty
  std::map<std::string, CommandFunc> Commands;
  CleanupFunc Cleanup;  // may be empty
};

// "administrator rights are required".
using base::ErrNeedAdmin;

// Runs `run` with the process arguments after the program path and ends the
// process with its code.
[[noreturn]] void Main(int argc, char** argv, const App& app);

// Dispatches on the first word; returns the exit code.
int run(const std::vector<std::string>& args, const App& app);

// The usage text.
void usage(std::ostream& w, const App& app);

// The value of option `name` ("--user"): the word after the first word equal
// to it, or the text after "name=" (non-empty), whichever comes first; empty
// when neither is there.
std::string flagValue(const std::vector<std::string>& args, std::string_view name);
// True when some word equals `flag` exactly.
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// The log function handed to App.Cleanup from the command line: prints
// "level: message" lines to `w` and drops "debug".
base::LogFunc CLILog(std::ostream& w);

// Called with the new server before Setup (service mode watches its app).
using ServerHook = std::function<void(const std::shared_ptr<rpc::Server>&)>;

// The hello record: arch, mode, name, os, pid, privileged, version.
rpc::Reply helloRecord(const App& app, Mode mode);

// Serves the protocol until told to stop, then tears down: 0 after an orderly
// stop, 1 when Setup failed (or, in service mode, listening or accepting
// failed). `parent` may be null. Service mode serves on the service socket
// of `env` until `parent` ends.
int serve(const base::Logger& log, Mode mode, const base::ContextPtr& parent, const ServerHook& hook,
          const App& app, const svc::Env& env = svc::DefaultEnv());

}  // namespace rr::app
