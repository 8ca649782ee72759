/*
 * Implements a backend that records what the engine asks of it, and a bench that runs an engine
 * over it in a temporary folder. Tests script the backend, drive the engine, then read copies of
 * what was recorded; one mutex in each class guards those records against the engine's threads.
 * SetUp creates the folder, Make builds an engine on it, and TearDown destroys the engine before
 * the folder.
 */
#include "core/engine_fixture.h"

#include <stdlib.h>

namespace rr::core::testing {

base::Error FakeBackend::Apply(const Policy& p) {
  std::unique_lock lk(mu_);
  // Counted before the wait, so WaitApplies can see a call that is still held: with one call held,
  // entered_ is 1 and applies_ is empty. The wait gives up mu_, which lets the other methods run
  // meanwhile.
  ++entered_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return !blocked_; });
  // Failed applications are recorded too. The failure text is read after the hold, so a change
  // made during it affects the held call.
  applies_.push_back(p);
  if (!failApply_.empty()) return base::Error::New(failApply_);
  return {};
}

rr::core::Caps FakeBackend::Caps() {
  rr::core::Caps c;
  c.monitor = true;
  c.mechanism = "fake";
  return c;
}

base::Error FakeBackend::Close() { return {}; }

base::Error FakeBackend::Decide(uint64_t id, bool allow) {
  std::lock_guard lk(mu_);
  decides_.emplace_back(id, allow);
  return {};
}

base::Error FakeBackend::Kill(const FlowKey& key) {
  std::lock_guard lk(mu_);
  kills_.push_back(key);
  return base::Error::New("fake cannot close connections");
}

base::Error FakeBackend::Start(const base::ContextPtr&, Sink* sink) {
  std::lock_guard lk(mu_);
  // A failed start leaves sink_ as it was.
  if (!failStart_.empty()) return base::Error::New(failStart_);
  sink_ = sink;
  return {};
}

void FakeBackend::FailApply(std::string text) {
  std::lock_guard lk(mu_);
  failApply_ = std::move(text);
}

void FakeBackend::FailStart(std::string text) {
  std::lock_guard lk(mu_);
  failStart_ = std::move(text);
}

void FakeBackend::BlockApply() {
  std::lock_guard lk(mu_);
  blocked_ = true;
}

void FakeBackend::Unblock() {
  std::lock_guard lk(mu_);
  blocked_ = false;
  cv_.notify_all();
}

bool FakeBackend::WaitApplies(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Counts entries since the backend was built, so callers add to an earlier count. Returns false
  // on timeout.
  return cv_.wait_for(lk, timeout, [&] { return entered_ >= n; });
}

std::vector<Policy> FakeBackend::applies() {
  std::lock_guard lk(mu_);
  return applies_;
}

std::vector<std::pair<uint64_t, bool>> FakeBackend::decides() {
  std::lock_guard lk(mu_);
  return decides_;
}

std::vector<FlowKey> FakeBackend::kills() {
  std::lock_guard lk(mu_);
  return kills_;
}

size_t FakeBackend::applyCount() {
  std::lock_guard lk(mu_);
  // Counts applications past the hold, so it lags behind entered_ while one is blocked.
  return applies_.size();
}

// ---------------------------------------------------------------------------

void EngineBench::SetUp() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/rr-engine-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void EngineBench::TearDown() {
  // The engine keeps its data in the folder, so it has to go first.
  Drop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void EngineBench::Make(bool start) {
  EngineOptions opts;
  opts.clock = &clock_;
  // Without loops, tests step time themselves through Tick and Maintain.
  opts.runLoops = false;
  opts.fs = fs_;
  opts.lookupIP = [this](const base::ContextPtr&, const std::string& name) -> base::Result<std::vector<Addr>> {
    // Read at each lookup, so answers added after Make count as well; a name not listed fails.
    for (const auto& [n, addrs] : dnsAnswers_) {
      if (n == name) return addrs;
    }
    return base::Error::New("no such host");
  };
  auto emit = [this](std::string_view name, std::string data) {
    std::lock_guard lk(mu_);
    events_.push_back(Event{std::string(name), std::move(data)});
  };
  auto logf = [this](std::string_view level, std::string_view text) {
    std::lock_guard lk(mu_);
    logs_.push_back(fmt::format("[{}] {}", level, text));
  };
  auto e = Engine::New(&be_, dir_, emit, logf, opts);
  // A failed ASSERT leaves only Make, not the test that called it.
  ASSERT_TRUE(e.ok()) << e.error().message();
  eng_ = std::move(e).value();
  if (start) {
    ASSERT_FALSE(eng_->Start(base::Background()));
  }
}

void EngineBench::Drop() { eng_.reset(); }

std::vector<Event> EngineBench::events() {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<Event> EngineBench::events(const std::string& name) {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

void EngineBench::clearEvents() {
  std::lock_guard lk(mu_);
  events_.clear();
}

std::vector<std::string> EngineBench::logs() {
  std::lock_guard lk(mu_);
  return logs_;
}

bool EngineBench::logged(const std::string& part) {
  // Searches the copy from logs(), which takes mu_ itself; holding mu_ here as well would
  // deadlock.
  for (const auto& l : logs()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

FlowKey EngineBench::Key(const std::string& local, const std::string& remote, Proto proto) {
  FlowKey k;
  k.proto = proto;
  k.local = *ParseAddrPort(local);
  k.remote = *ParseAddrPort(remote);
  return k;
}

Proc EngineBench::ProcOf(const std::string& path, const std::string& name, int pid) {
  Proc p;
  p.pid = pid;
  p.path = path;
  p.name = name;
  return p;
}

FlowSample EngineBench::Sample(const FlowKey& key, const Proc& proc, uint64_t in, uint64_t out, bool totals) {
  FlowSample s;
  s.key = key;
  s.proc = proc;
  s.hasTotals = totals;
  // Totals are running counters of the flow, so 400 followed by 1500 means 1100 new bytes; deltas
  // carry the new bytes alone.
  if (totals) {
    s.inTotal = in;
    s.outTotal = out;
  } else {
    s.inDelta = in;
    s.outDelta = out;
  }
  return s;
}

Rule EngineBench::MustAdd(Rule r) {
  auto stored = eng_->AddRule(std::move(r));
  // EXPECT is used because ASSERT cannot return from a function with a result; on failure the
  // caller gets an empty rule.
  EXPECT_TRUE(stored.ok()) << stored.error().message();
  return stored.ok() ? *stored : Rule{};
}

base::json::Value EngineBench::Json(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::json::Value();
}

}  // namespace rr::core::testing
