#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/service_cmd.h"
#include "app/shutdown.h"
#include "base/json.h"
#include "base/text.h"
#include "rpc/listen.h"
#include "svc/paths.h"
#include "svc/token.h"

namespace rr::app {

namespace {

// The program's path as invoked, set by Main.
std::string& invokedAs() {
  static std::string* path = new std::string("rarorere");
  return *path;
}

}  // namespace

std::string_view ModeText(Mode m) { return m == ModeService ? "service" : "child"; }

void usage(std::ostream& w, const App& app) {
  w << fmt::format(
      "{0} {1}\n\nUsage:\n  {2} serve --stdio\n"
      "  {2} service run|install --user <uid/SID> [--app <path>]|uninstall [--purge]|stop|status\n"
      "  {2} version\n",
      app.Name, kVersion, app.Spec.Name);
  if (!app.Usage.empty()) w << app.Usage << "\n";
}

std::string flagValue(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view a = args[i];
    if (a == name && i + 1 < args.size()) return args[i + 1];
    if (a.size() > name.size() + 1 && a.substr(0, name.size()) == name && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return "";
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

base::LogFunc CLILog(std::ostream& w) {
  return [&w](std::string_view level, std::string_view message) {
    if (level == "debug") return;
    w << fmt::format("{}: {}\n", level, message);
    w.flush();
  };
}

rpc::Reply helloRecord(const App& app, Mode mode) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("arch");
  w.String(kArch);
  w.Key("mode");
  w.String(ModeText(mode));
  w.Key("name");
  w.String(app.Name);
  w.Key("os");
  w.String(kOS);
  w.Key("pid");
  w.Int(::getpid());
  w.Key("privileged");
  w.Bool(::geteuid() == 0);
  w.Key("version");
  w.String(kVersion);
  w.EndObject();
  return rpc::Reply::FromJSON(w.take());
}

namespace {

bool isServiceSubcommand(std::string_view w) {
  return w == "run" || w == "install" || w == "uninstall" || w == "stop" || w == "status";
}

}  // namespace

int run(const std::vector<std::string>& args, const App& app) {
  base::Logger log = base::Logger::Engine(STDERR_FILENO);
  if (args.empty()) {
    usage(std::cout, app);
    return 0;
  }
  const std::string& first = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "-h" || first == "--help" || first == "help") {
    usage(std::cout, app);
    return 0;
  }
  if (first == "-v" || first == "--version" || first == "version") {
    std::cout << fmt::format("{} {} ({}/{})\n", app.Name, kVersion, kOS, kArch);
    return 0;
  }
  if (first == "serve") return serve(log, ModeChild, nullptr, nullptr, app);
  if (first == "service") {
    if (rest.empty()) {
      usage(std::cerr, app);
      return 2;
    }
    if (isServiceSubcommand(rest[0])) {
      ServiceOptions opts;
      opts.env = svc::DefaultEnv();
      opts.invokedAs = invokedAs();
      return serviceCommand(rest, app, opts, log, std::cout, std::cerr);
    }
    // Any other word falls to the generic path below.
  }
  auto cmd = app.Commands.find(first);
  if (cmd != app.Commands.end() && cmd->second) return cmd->second(rest);
  std::cerr << fmt::format("unknown command {}\n\n", base::Quote(first));
  usage(std::cerr, app);
  return 2;
}

void Main(int argc, char** argv, const App& app) {
  caughtSignals();  // read the start-up dispositions before anything changes them
  IgnoreBrokenPipe();
  if (argc > 0 && argv[0] != nullptr) invokedAs() = argv[0];
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  int code = run(args, app);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Connection threads may still be blocked on standard input; end the
  // process without running static destructors under their feet.
  std::_Exit(code);
}

int serve(const base::Logger& log, Mode mode, const base::ContextPtr& parent, const ServerHook& hook,
          const App& app, const svc::Env& env) {
  // 1. Our own cancellable context.
  // Named members, not a structured binding: the lambdas below capture them.
  base::CancelPair rootPair = base::WithCancel(parent ? parent : base::Background());
  const base::ContextPtr& root = rootPair.ctx;
  const base::CancelFunc& cancel = rootPair.cancel;
  base::ContextPtr ctx = root;

  // 2. Child mode: signals stop the engine.
  std::function<void()> stop_signals;
  if (mode == ModeChild) {
    auto [sctx, stop] = WithShutdownSignals(root, [log](std::string_view line) { log.Print(line); });
    ctx = sctx;
    stop_signals = stop;
  }

  // 3. The server.
  std::shared_ptr<rpc::Server> srv = rpc::NewServer();
  srv->Log = log;
  std::string name = app.Name;
  srv->Info = [name, mode] {
    App a;
    a.Name = name;
    return helloRecord(a, mode);
  };
  auto once = std::make_shared<std::once_flag>();
  srv->OnShutdown = [once, cancel = cancel] { std::call_once(*once, cancel); };

  // 4. The caller's hook.
  if (hook) hook(srv);

  // Child mode: the one trusted connection is opened before the engine is
  // built, so that what the engine announces while starting (the active
  // profile, a damaged settings file) reaches the app. Its requests are read
  // from step 6 on, once every method is registered.
  std::unique_ptr<rpc::OpenedConn> stdio;
  if (mode == ModeChild) stdio = srv->OpenStdio();

  // 5. The product's engine.
  Teardown teardown;
  if (app.Setup) {
    base::Result<Teardown> res = app.Setup(ctx, srv, mode);
    if (!res.ok()) {
      log.Printf("setup: {}", res.error().message());
      if (stop_signals) stop_signals();
      cancel();
      return 1;
    }
    teardown = *res;
  }

  auto finish = [&] {
    if (teardown) teardown();
    if (stop_signals) stop_signals();
    cancel();
  };

  if (mode == ModeChild) {
    // 6. One trusted connection on standard input/output. The thread may stay
    // blocked reading standard input after we return; the process ends
    // around it.
    std::thread([conn = std::move(stdio)] { conn->Serve(); }).detach();
    ctx->Wait();
    finish();
    return 0;
  }

  // 7. Service mode: the socket, with the token read afresh for every
  // authentication.
  const Spec spec = app.Spec;
  srv->Token = [spec, env] { return svc::ReadToken(spec, env); };
  srv->PeerPID = rpc::PeerPID;
  const std::string path = svc::SocketAddress(spec, env);
  auto ln = rpc::Listen(path);
  if (!ln.ok()) {
    log.Printf("listen on {}: {}", path, ln.error().message());
    finish();
    return 1;
  }
  std::shared_ptr<rpc::Listener> listener = std::move(*ln);
  base::DoneRegistration closing = ctx->OnDone([listener] { listener->Close(); });
  log.Printf("{} {} listening on {}", app.Name, kVersion, path);
  base::Error err = srv->Serve(*listener);
  const bool stopping = ctx->Done();
  closing.Reset();
  if (err && !stopping) {
    log.Printf("serve: {}", err.message());
    finish();
    return 1;
  }
  finish();
  return 0;
}

}  // namespace rr::app
