// A small program on the engine's entry code whose teardown takes a while,
// for the signal tests: the teardown prints "teardown: started", sleeps
// RR_TEARDOWN_MS milliseconds (default 1500), then prints "teardown:
// finished". With RR_SETUP_FAIL set, Setup fails with that text.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/app.h"

int main(int argc, char** argv) {
  rr::app::App app;
  app.Spec.Name = "slow-app";
  app.Spec.Label = "com.example.slow";
  app.Name = "Slow test app";
  app.Setup = [](const rr::base::ContextPtr&, const std::shared_ptr<rr::rpc::Server>& srv,
                 rr::app::Mode) -> rr::base::Result<rr::app::Teardown> {
    if (const char* fail = std::getenv("RR_SETUP_FAIL")) return rr::base::Error::New(fail);
    srv->Handle("echo", [](const rr::base::ContextPtr&, rr::rpc::Conn&,
                           std::string_view params) -> rr::base::Result<rr::rpc::Reply> {
      return rr::rpc::Reply::FromJSON(std::string(params));
    });
    int ms = 1500;
    if (const char* v = std::getenv("RR_TEARDOWN_MS")) ms = std::atoi(v);
    return rr::app::Teardown([ms] {
      std::fputs("teardown: started\n", stderr);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::fputs("teardown: finished\n", stderr);
    });
  };
  rr::app::Main(argc, argv, app);
}
