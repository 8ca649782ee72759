// The params of every engine method, decoded and carried out on a fresh
// engine (a scripted backend, a fixed clock, a folder of its own) that
// already sees one app with a flow and a pending question. Whatever the
// params, the answer is a well-formed response to the request, and never
// "INTERNAL": a handler must not fail unexpectedly on any input.
//
// Input: one byte choosing the method, then the params text.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/engine.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/serve_util.h"
#include "rpc/server.h"

namespace {

using namespace rr;

class QuietBackend : public core::Backend {
 public:
  base::Error Apply(const core::Policy&) override { return {}; }
  core::Caps Caps() override {
    core::Caps c;
    c.monitor = true;
    c.mechanism = "fake";
    return c;
  }
  base::Error Close() override { return {}; }
  base::Error Decide(uint64_t, bool) override { return {}; }
  base::Error Kill(const core::FlowKey&) override { return base::Error::New("cannot close connections"); }
  std::string Name() override { return "fake"; }
  base::Error Start(const base::ContextPtr&, core::Sink*) override { return {}; }
};

// The methods that stay on this machine ("lookup" asks whois servers).
std::vector<std::string> methods() {
  std::vector<std::string> out;
  for (auto& m : core::EngineMethodNames()) {
    if (m != "lookup") out.push_back(m);
  }
  return out;
}

void seed(core::Engine& eng, base::FakeClock& clock) {
  core::FlowSample s;
  s.key.proto = core::Proto::kTCP;
  s.key.local = *core::ParseAddrPort("192.168.1.10:50000");
  s.key.remote = *core::ParseAddrPort("93.184.216.34:443");
  s.proc.pid = 100;
  s.proc.path = "/Applications/Safari.app/Contents/MacOS/Safari";
  s.proc.name = "Safari";
  s.hasTotals = true;
  s.inTotal = 5000;
  s.outTotal = 700;
  eng.Samples({s});
  core::AskRequest ask;
  ask.id = 1;
  ask.proc = s.proc;
  ask.proto = "tcp";
  ask.direction = "out";
  ask.local = "192.168.1.10:50000";
  ask.remote = "93.184.216.34:443";
  eng.Ask(ask);
  clock.Advance(std::chrono::seconds(1));
  eng.Tick(clock.Now());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> names = methods();
  static std::shared_ptr<rpc::Server> srv = [] {
    auto s = rpc::NewServer();
    s->Log = base::Logger::Discard();
    return s;
  }();
  static const std::string dir = fuzz::ScratchDir() + "/engine";

  fuzz::Input in(data, size);
  const std::string& method = names[in.byte() % names.size()];
  std::string_view params = in.rest();

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  base::FakeClock clock(base::Time::Date(2024, 1, 16, 12, 0, 0));
  QuietBackend be;
  core::EngineOptions opts;
  opts.clock = &clock;
  opts.runLoops = false;
  opts.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<core::Addr>> {
    return base::Error::New("no such host");
  };
  auto made = core::Engine::New(&be, dir, [](std::string_view, std::string) {},
                                [](std::string_view, std::string_view) {}, opts);
  FUZZ_CHECK(made.ok());
  std::shared_ptr<core::Engine> eng = std::move(made).value();
  eng->Register(*srv, eng);
  FUZZ_CHECK(!eng->Start(base::Background()));
  seed(*eng, clock);

  // The request line as a client would write it; params that are not JSON
  // make a line the server rejects as a whole, which is fine too.
  std::string line = "{\"id\":7,\"method\":\"" + method + "\",\"params\":";
  line.append(params.empty() ? std::string_view("null") : params);
  line += "}\n";
  auto replies = fuzz::CheckReplies(fuzz::ServeBytes(*srv, line, /*trusted=*/true));
  for (const auto& r : replies) {
    if (!r.contains("error")) continue;
    const auto& err = r["error"];
    FUZZ_CHECK(err.is_object());
    FUZZ_CHECK(!(err.contains("code") && err["code"] == "INTERNAL"));
  }

  srv->Unhandle(eng.get());
  eng->Flush();
  eng.reset();
  return 0;
}
