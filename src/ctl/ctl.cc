/*
 * Turns the command line into an exit status: parse the words, answer help or refuse a top without
 * a terminal before opening a session, fill in the open options, open the session, then pass it to
 * the live view or a one-shot command. Socket and engine given by the user win over the defaults,
 * which come from the service label and from FindEngine.
 */
#include "ctl/ctl.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "base/command_runner.h"
#include "client/client.h"
#include "ctl/args.h"
#include "ctl/commands.h"
#include "ctl/top.h"
#include "svc/env.h"
#include "svc/paths.h"
#include "svc/token.h"

namespace rr::ctl {
namespace {

// The service this program talks to; every path comes from its label.
svc::Spec ServiceSpec() {
  svc::Spec s;
  s.Label = "com.marrowfen.limiter";
  return s;
}

// The engine beside our own executable, else on PATH; empty when neither.
std::string FindEngine() {
  auto self = svc::ExecutablePath();
  if (self.ok()) {
    const size_t slash = self->rfind('/');
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the prefix is empty.
    const std::string beside = self->substr(0, slash + 1) + "rarorere";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  const char* path = std::getenv("PATH");
  auto found = base::LookPath("rarorere", path != nullptr ? path : "");
  return found.ok() ? *found : std::string();
}

}  // namespace

int Main(const std::vector<std::string>& words) {
  ::signal(SIGPIPE, SIG_IGN);
  auto inv = ParseArgs(words);
  if (!inv.ok()) {
    std::cerr << "rarorere-ctl: " << inv.error().message() << "\n(rarorere-ctl help lists the commands)\n";
    return kUsageError;
  }
  if (inv->command == "help") {
    std::cout << UsageText();
    return kOk;
  }
  if (inv->command == "top" && (!::isatty(0) || !::isatty(1))) {
    std::cerr << "rarorere-ctl: top needs a terminal; the other commands work in scripts\n";
    return kUsageError;
  }
  const svc::Spec spec = ServiceSpec();
  client::OpenOptions o;
  o.socketOnly = !inv->socket.empty();
  o.socketPath = o.socketOnly ? inv->socket : svc::SocketAddress(spec);
  o.tokenPath = svc::TokenPath(spec);
  o.engine = inv->engine.empty() ? FindEngine() : inv->engine;
  o.dataDir = inv->data;
  // A relative engine path is made absolute against the current directory; if getcwd fails it
  // stays as it was.
  if (!o.engine.empty() && o.engine[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) o.engine = std::string(cwd) + "/" + o.engine;
  }
  auto session = client::Open(o);
  if (!session.ok()) {
    std::cerr << "rarorere-ctl: " << session.error().message() << "\n";
    return kFailed;
  }
  // RunTop also takes the options, since it opens a new session with them after losing the engine.
  if (inv->command == "top") return RunTop(o, std::move(*session), std::cerr);
  return RunCommand(*inv, *session, std::cout, std::cerr);
}

}  // namespace rr::ctl
