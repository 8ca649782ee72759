// The params of every engine method, decoded and carried out on a fresh
// engine (a scripted backend, a fixed clock, a folder of its own) that
// already sees one app with a flow and a pending question. Whatever the
// params, the answer is a well-formed response to the request, and never
// "INTERNAL": a handler must not fail unexpectedly on any input.
//
// The request goes over one trusted connection that stays open for the
// whole run: opening a connection per input costs several threads each
// time, which made this target a few executions per second. Only the
// engine is made anew for every input, so an input's outcome does not
// depend on the ones before it. Lines the server would drop unanswered
// (broken JSON, a line feed inside, a second "id" or "method") are left to
// the protocol target and skipped here.
//
// Input: one byte choosing the method, then the params text.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "core/engine.h"
#include "fuzz/fuzz_util.h"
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

// One trusted connection to a server, served on a thread of its own for the
// life of the process (never closed: the fuzzer ends the process).
class Wire {
 public:
  Wire() : srv_(rpc::NewServer()) {
    srv_->Log = base::Logger::Discard();
    int in[2], out[2];
    FUZZ_CHECK(::pipe2(in, O_CLOEXEC) == 0);
    FUZZ_CHECK(::pipe2(out, O_CLOEXEC) == 0);
    toServer_ = in[1];
    fromServer_ = out[0];
    std::thread([srv = srv_, rfd = in[0], wfd = out[1]] { srv->ServeConn(rfd, wfd, nullptr, /*trusted=*/true); })
        .detach();
  }

  rpc::Server& server() { return *srv_; }

  // Sends one request line (without its line feed) and returns the reply,
  // which must be the next line the server writes and carry `id`.
  base::json::Value Call(const std::string& line, uint64_t id) {
    std::string framed = line + "\n";
    std::string_view rest = framed;
    while (!rest.empty()) {
      ssize_t n = ::write(toServer_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;  // the fuzzer's own timers
      FUZZ_CHECK(n > 0);  // the server keeps reading the connection
      rest.remove_prefix(static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      char chunk[65536];
      ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      FUZZ_CHECK(n > 0);  // every request is answered; the connection stays open
      buf_.append(chunk, static_cast<size_t>(n));
    }
    std::string reply = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    auto v = base::json::Parse(reply);
    FUZZ_CHECK(v.ok());
    FUZZ_CHECK(v->is_object());
    FUZZ_CHECK(v->contains("id"));
    FUZZ_CHECK((*v)["id"] == id);
    return std::move(*v);
  }

 private:
  std::shared_ptr<rpc::Server> srv_;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string buf_;  // read and not yet handed out
};

// Whether the server answers `line` exactly once, under the id it was
// given: one JSON object, one line, the "id" and "method" members once.
bool answeredOnce(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return false;
  auto members = base::json::ScanObject(line);
  if (!members.ok()) return false;
  int ids = 0, methods = 0;
  for (const auto& m : *members) {
    if (base::EqualFold(m.name, "id")) ++ids;
    if (base::EqualFold(m.name, "method")) ++methods;
  }
  return ids == 1 && methods == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> names = methods();
  static Wire* wire = new Wire();  // kept to the end of the process
  static const std::string dir = fuzz::ScratchDir() + "/engine";
  static uint64_t nextId = 0;

  fuzz::Input in(data, size);
  const std::string& method = names[in.byte() % names.size()];
  std::string_view params = in.rest();

  // The request line as a client would write it.
  const uint64_t id = ++nextId;
  std::string line = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":";
  line.append(params.empty() ? std::string_view("null") : params);
  line += "}";
  if (!answeredOnce(line)) return 0;

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  base::FakeClock clock(base::Time::Date(2024, 1, 16, 12, 0, 0));
  QuietBackend be;
  core::EngineOptions opts;
  opts.clock = &clock;
  opts.runLoops = false;
  // A full-size connection log is megabytes to build and tear down for
  // every input; one input adds a handful of entries.
  opts.connLogSize = 64;
  opts.lookupIP = [](const base::ContextPtr&, const std::string&) -> base::Result<std::vector<core::Addr>> {
    return base::Error::New("no such host");
  };
  auto made = core::Engine::New(&be, dir, [](std::string_view, std::string) {},
                                [](std::string_view, std::string_view) {}, opts);
  FUZZ_CHECK(made.ok());
  std::shared_ptr<core::Engine> eng = std::move(made).value();
  eng->Register(wire->server(), eng);
  FUZZ_CHECK(!eng->Start(base::Background()));
  seed(*eng, clock);

  base::json::Value r = wire->Call(line, id);
  if (r.contains("error")) {
    const auto& err = r["error"];
    FUZZ_CHECK(err.is_object());
    FUZZ_CHECK(!(err.contains("code") && err["code"] == "INTERNAL"));
  }

  wire->server().Unhandle(eng.get());
  eng->Flush();
  eng.reset();
  return 0;
}
