/*
 * Undoes the product's system changes from the command line in a fixed order: parse, check rights,
 * stop the service, clean up, then optionally uninstall. Nothing is touched until the words and
 * the rights have been accepted. From then on a failing step does not end the command; cleanup and
 * removal errors are gathered and decide the exit code at the end.
 */
#include "app/cleanup_cmd.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "svc/launchd.h"

namespace rr::app {

const std::string_view kCleanupHelp =
    "Usage: rarorere cleanup [--uninstall]\n"
    "\n"
    "Removes every firewall rule, traffic shaper and other system change Vorn Bandwidth Limiter's service\n"
    "ever made, even if the service is gone or crashed. Needs administrator rights (sudo on macOS and\n"
    "Linux, an elevated prompt on Windows). A running service is stopped first, since it would put\n"
    "its rules back; it starts again at the next boot unless you add --uninstall, which also removes\n"
    "the service. Safe to run more than once.\n";

int CleanupCommand(const std::vector<std::string>& words, const App& app, const svc::Env& env, std::ostream& out,
                   std::ostream& err) {
  // 1. The options; the first word that is not one ends the command.
  bool uninstall = false;
  // Words are judged left to right, so "--uninstall help" prints the help and returns 0, while
  // "--uninstall x" returns 2.
  for (const std::string& w : words) {
    if (w == "-h" || w == "--help" || w == "help") {
      out << kCleanupHelp;
      return 0;
    }
    if (w == "--uninstall") {
      uninstall = true;
      continue;
    }
    err << fmt::format("unknown option {}\n\n{}", base::Quote(w), kCleanupHelp);
    return 2;
  }

  // 2. Rights.
  if (!env.IsPrivileged()) {
    err << "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an elevated prompt "
           "(Windows)\n";
    return 77;
  }

  // 3. A running service would put its rules back.
  svc::ServiceState state = svc::Query(app.Spec, env);
  // A failed stop is only a warning, because the cleanup is still worth trying.
  if (state.installed || state.running) {
    if (base::Error e = svc::Stop(app.Spec, env)) {
      err << fmt::format("warning: stop the service: {}\n", e.message());
    } else if (!uninstall) {
      out << "Stopped the Vorn Bandwidth Limiter service; it starts again at the next boot (add --uninstall to "
             "remove it).\n";
    }
  }

  // 4. Undo what the product installed.
  base::Error cleanupErr;
  if (app.Cleanup) cleanupErr = app.Cleanup(CLILog(err));

  // 5. Remove the service, keeping its settings.
  base::Error removeErr;
  if (uninstall) {
    // Runs even when the cleanup failed, unlike retireService, which keeps the service in that
    // case. The false turns purging off.
    if (base::Error e = svc::Uninstall(false, app.Spec, env)) {
      removeErr = base::Wrapf(e, "remove the service: {}", e.message());
    } else {
      out << "Removed the Vorn Bandwidth Limiter service.\n";
    }
  }

  // 6, 7. The outcome.
  base::Error all = base::Join({cleanupErr, removeErr});
  if (!all) {
    out << "Removed everything Vorn Bandwidth Limiter's service had installed.\n";
    return 0;
  }
  err << fmt::format("cleanup incomplete: {}\n", all.message());
  return 1;
}

}  // namespace rr::app
