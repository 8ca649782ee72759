// A small driver of the Linux backend with enforcement on, for the
// enforcement tests (there is no Linux service yet). Run as root inside the
// test's "machine" namespace:
//
//   rr_fw_driver DATADIR
//       starts the backend (enforcing, its state in DATADIR), prints
//       "started", then reads commands, one a line:
//         a Policy as JSON  applies it; prints "applied" or "error: ..."
//         batches           prints the enforcer's batch count so far
//         close             closes the backend, prints "closed", exits
//       Log lines go to standard error.
#include <cstdio>
#include <iostream>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "linuxmon/backend.h"

namespace {

class QuietSink : public rr::core::Sink {
 public:
  void Ask(const rr::core::AskRequest&) override {}
  void DNS(const std::string&, const std::vector<rr::core::Addr>&) override {}
  void Log(std::string_view level, std::string_view text) override {
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(level.size()), level.data(), static_cast<int>(text.size()),
                 text.data());
  }
  void Samples(const std::vector<rr::core::FlowSample>&) override {}
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rr_fw_driver DATADIR\n");
    return 2;
  }
  QuietSink sink;
  rr::linuxmon::Options opts;
  opts.enforce = true;
  opts.dataDir = argv[1];
  auto backend = rr::linuxmon::newBackend(std::move(opts));
  if (rr::base::Error err = backend->Start(rr::base::Background(), &sink)) {
    say("error: " + err.message());
    return 1;
  }
  say("started");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "close") break;
    if (line == "batches") {
      say(std::to_string(backend->enforcerBatchesForTest()));
      continue;
    }
    rr::core::Policy policy;
    rr::base::Result<rr::base::json::Value> v = rr::base::json::Parse(line);
    rr::base::Error err = v.ok() ? rr::base::json::FromValue(*v, policy) : v.error();
    if (!err) err = backend->Apply(policy);
    say(err ? "error: " + err.message() : std::string("applied"));
  }
  rr::base::Error err = backend->Close();
  say(err ? "error: " + err.message() : std::string("closed"));
  return err ? 1 : 0;
}
