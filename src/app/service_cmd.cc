/*
 * Dispatches the service subcommands, most of which make one call into svc and turn its error into
 * an exit code. The run path is longer: serviceRun prepares the data folder and the log, then runs
 * serviceTask under RunUntilSignal. serviceTask serves on the calling thread while a second thread
 * watches the app, and both share one cancellable context. A retirement is only flagged there;
 * serviceRun carries it out after serving has ended.
 */
#include "app/service_cmd.h"

#include <thread>

#include <fmt/format.h>

#include "app/shutdown.h"
#include "base/json.h"
#include "base/text.h"
#include "svc/apprecord.h"
#include "svc/launchd.h"
#include "svc/paths.h"
#include "svc/token.h"

namespace rr::app {

namespace {

// Gives 77 when the error is or wraps ErrNeedAdmin, and 1 for other errors, so scripts can tell
// missing rights from a real failure.
int adminCode(const base::Error& err) { return base::Is(err, ErrNeedAdmin) ? 77 : 1; }

std::string statusJSON(const svc::ServiceState& st, const Spec& spec, const svc::Env& env) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("binary");
  w.String(st.binary);
  w.Key("installed");
  w.Bool(st.installed);
  w.Key("running");
  w.Bool(st.running);
  w.Key("socket");
  w.String(svc::SocketAddress(spec, env));
  w.Key("token");
  // This is the path of the token file; the token itself is not printed.
  w.String(svc::TokenPath(spec, env));
  w.EndObject();
  return w.take();
}

// Shortens the invoked path for the retry hint: "/opt/bin/tool" gives "tool", and a path without a
// slash comes back whole.
std::string lastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Stops the service before the cleanup so that it cannot put its changes back meanwhile. A failed
// cleanup does not prevent the removal; it turns the exit code into 3 once the service is gone.
int uninstall(const std::vector<std::string>& rest, const App& app, const ServiceOptions& opts, std::ostream& out,
              std::ostream& err) {
  const svc::Env& env = opts.env;
  if (!env.IsPrivileged()) {
    err << fmt::format("uninstall failed: {}\n", ErrNeedAdmin.message());
    return 77;
  }
  base::Error cleanup_err;
  if (app.Cleanup) {
    if (base::Error e = svc::Stop(app.Spec, env)) err << fmt::format("warning: stop the service: {}\n", e.message());
    cleanup_err = app.Cleanup(CLILog(err));
  }
  const bool purge = hasFlag(rest, "--purge");
  if (base::Error e = svc::Uninstall(purge, app.Spec, env)) {
    err << fmt::format("uninstall failed: {}\n", e.message());
    return adminCode(e);
  }
  out << "removed\n";
  if (cleanup_err) {
    err << fmt::format(
        "warning: removed, but some changes could not be undone: {} (run \"{} cleanup\" as administrator to retry)\n",
        cleanup_err.message(), lastElement(opts.invokedAs));
    return 3;
  }
  return 0;
}

}  // namespace

int serviceCommand(const std::vector<std::string>& rest, const App& app, const ServiceOptions& opts,
                   const base::Logger& log, std::ostream& out, std::ostream& err) {
  const std::string& sub = rest.at(0);
  const std::vector<std::string> words(rest.begin() + 1, rest.end());
  const svc::Env& env = opts.env;
  if (sub == "run") return serviceRun(log, app, opts);
  if (sub == "install") {
    if (base::Error e = svc::Install(flagValue(words, "--user"), app.Spec, env)) {
      err << fmt::format("install failed: {}\n", e.message());
      return adminCode(e);
    }
    // The service is already installed here, so trouble recording the app yields a note and the
    // exit code stays 0.
    auto recorded = svc::RecordInstalledApp(flagValue(words, "--app"), app.Spec, env);
    if (!recorded.ok()) {
      err << fmt::format("note: the service cannot keep track of its app: {}\n", recorded.error().message());
    } else if (recorded->empty()) {
      err << "note: the app's location is unknown, so the service stays until it is uninstalled\n";
    }
    out << "installed and started\n";
    return 0;
  }
  if (sub == "uninstall") return uninstall(words, app, opts, out, err);
  if (sub == "stop") {
    if (base::Error e = svc::Stop(app.Spec, env)) {
      err << fmt::format("stop failed: {}\n", e.message());
      return adminCode(e);
    }
    out << "stopped\n";
    return 0;
  }
  if (sub == "status") {
    out << statusJSON(svc::Query(app.Spec, env), app.Spec, env) << "\n";
    return 0;
  }
  // Not reached through run() in app.cc, which passes on just the five known words; it answers a
  // direct caller that passes another one.
  err << fmt::format("unknown command {}\n\n", base::Quote("service"));
  usage(err, app);
  return 2;
}

base::Error serviceTask(const base::ContextPtr& parent, const base::Logger& log, const App& app,
                        const ServiceOptions& opts, int* code, std::atomic<bool>* retire) {
  auto [ctx, cancel] = base::WithCancel(parent);
  AppReports reports = appReports(log, app.Spec, opts.env);
  const svc::Env& env = opts.env;
  // The thread uses reports, opts and env by reference, so it must be joined before this function
  // returns.
  std::thread watcher([&, ctx = ctx, cancel = cancel] {
    watchApp(
        ctx,
        [&](base::Time now) { return svc::CheckApp(ctx, now, reports.anyClient(), app.Spec, env); },
        opts.firstCheck, opts.checkInterval, log,
        [retire, cancel] {
          // The flag is set before the cancel that makes serve return, so it is already in place
          // when serviceRun looks at it.
          retire->store(true);
          cancel();
        },
        env.Clock());
  });
  *code = serve(log, ModeService, ctx, reports.hook, app, env);
  // When serve returns by itself, for example because listening failed, the context is still live.
  // Without this cancel the join would wait for a watcher that may be sleeping until its next
  // check.
  cancel();
  watcher.join();
  if (*code != 0) return base::Error::New("engine stopped with an error");
  return {};
}

int serviceRun(const base::Logger& log, const App& app, const ServiceOptions& opts) {
  const svc::Env& env = opts.env;
  svc::Prepared prep = svc::PrepareDataDir(app.Spec, env);
  if (prep.error) {
    log.Printf("data folder {} cannot be secured, not starting: {}", svc::DataDir(app.Spec, env),
               prep.error.message());
    return 1;
  }
  auto writer = svc::LogWriter(app.Spec, env);
  base::Logger out = log;
  // There are three outcomes: an error is reported and the caller's log stays in use, an empty
  // value silently keeps that log, and a writer replaces it.
  if (!writer.ok()) {
    log.Printf("open the service log {}: {}", svc::LogPath(app.Spec, env), writer.error().message());
  } else if (writer->has_value()) {
    out = **writer;
  }
  if (!prep.warning.empty()) out.Printf("warning: {}", prep.warning);

  int code = 0;
  std::atomic<bool> retire{false};
  base::Error err = RunUntilSignal(
      [&](const base::ContextPtr& ctx) { return serviceTask(ctx, out, app, opts, &code, &retire); });
  // A serving error returns before the retire flag is read, so a retirement follows only a clean
  // stop.
  if (err) {
    out.Printf("service: {}", err.message());
    return 1;
  }
  if (retire.load()) {
    return retireService(
        out, [&](base::Time at) { return svc::PostponeRetire(at, app.Spec, env); },
        [&] { return svc::Retire(app.Spec, env); }, app, env);
  }
  return code;
}

}  // namespace rr::app
