// The program's start-up: describes the product and hands it to the entry.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cleanup_cmd.h"
#include "base/memory.h"
#include "assembly/cleanup.h"
#include "assembly/setup.h"

int main(int argc, char** argv) {
  rr::base::UseLeanAllocator();
  rr::app::App app;
  app.Spec = rr::app::Spec{
      "vorn-bandwidth-limiter",
      "com.marrowfen.limiter",
      "Vorn Bandwidth Limiter Service",
      "Vorn Bandwidth Limiter per-app traffic monitor, bandwidth limiter and firewall",
      {"service", "run"},
  };
  app.Name = "Vorn Bandwidth Limiter engine";
  app.Usage =
      "  rarorere cleanup [--uninstall]   remove every rule the service ever installed (administrator)";
  // The lambda holds app by reference, so app has to outlive every call of the command; as a local
  // of main it lasts until Main returns.
  app.Commands["cleanup"] = [&app](const std::vector<std::string>& words) {
    return rr::app::CleanupCommand(words, app, rr::svc::DefaultEnv(), std::cout, std::cerr);
  };
  app.Cleanup = rr::assembly::Cleanup;
  // Setup gets the mode as a bool: true for ModeService, false for every other mode.
  app.Setup = [](const auto& ctx, const auto& srv, rr::app::Mode m) { return rr::assembly::Setup(ctx, srv, m == rr::app::ModeService); };
  // Runs last because it takes app with the fields set above; if it returns, the process ends with
  // status 0.
  rr::app::Main(argc, argv, app);
}
