// The built program watching and enforcing on the simulated Mac: child-mode
// monitoring from the simulated nettop (with and without root, and with
// nettop gone for a while), and the service enforcing a client's limits and
// blocks through the simulated pfctl and dnctl, following ports, surviving
// a crash, keeping out a second engine and leaving nothing behind.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/child_process.h"
#include "e2e/sandboxed.h"
#include "e2e/service_conn.h"
#include "sim/attacks.h"
#include "sim/pf_sim.h"

namespace rr::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kAnchor = "com.apple/250.VornLimiter";
const std::string kStateFile = kDataDir + "/backend/darwin-pf-state.json";
const std::string kMonitorOnly = "Monitor only: install the background service to limit speeds and block apps.";

// Two apps of the simulated Mac: Safari sends and receives on one local
// port, curl on another.
struct Traffic {
  int safariPort = 50000;
  int curlPort = 50001;
  int samples = 6;            // the first is the baseline
  int intervalMs = 300;
  bool repeatLast = true;     // nettop's reader takes a sample once the next begins
  bool hold = true;           // nettop stays silent (alive) after its samples

  // Per sample after the baseline.
  static constexpr unsigned long long kSafariIn = 10000, kSafariOut = 1000, kCurlIn = 100, kCurlOut = 200;

  std::string Scenario(const std::string& stateDir) const {
    std::string s = "state " + stateDir + "\n";
    s += "proc 100 Safari alice 1764579903 /Applications/Safari.app/Contents/MacOS/Safari\n";
    s += "proc 200 curl bob 1764579903 /usr/bin/curl\n";
    s += fmt::format("interval {}\n", intervalMs);
    const int n = samples + (repeatLast ? 1 : 0);
    for (int i = 0; i < n; i++) {
      const unsigned long long k = static_cast<unsigned long long>(std::min(i, samples - 1));
      s += "sample\n";
      s += fmt::format("sock 100 tcp4 192.168.1.10:{} 93.184.216.34:443 en0 Established {} {}\n", safariPort,
                       1000 + k * kSafariIn, 500 + k * kSafariOut);
      s += fmt::format("sock 200 tcp4 192.168.1.10:{} 1.1.1.1:443 en0 Established {} {}\n", curlPort,
                       100 + k * kCurlIn, 100 + k * kCurlOut);
    }
    if (hold) s += "nettop-hold\n";
    return s;
  }
  // What the engine counts: every sample but the baseline.
  unsigned long long SafariIn() const { return (samples - 1) * kSafariIn; }
  unsigned long long SafariOut() const { return (samples - 1) * kSafariOut; }
  unsigned long long CurlIn() const { return (samples - 1) * kCurlIn; }
  unsigned long long CurlOut() const { return (samples - 1) * kCurlOut; }
};

// The processes whose parent is `parent` and whose command name is `comm`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// How many lines of the simulated tools' run log start with `prefix`.
int RunsOf(const std::string& log, const std::string& prefix) {
  int n = 0;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) n++;
  }
  return n;
}

class Sandboxed : public MacTest {
 protected:
  void SetUp() override {
    MacTest::SetUp();
    if (!InSandbox() || HasFatalFailure()) return;
    simLog_ = dir_ + "/runs";
    ::setenv("RR_SIM_LOG", simLog_.c_str(), 1);
    WriteFile(simLog_, "");
    ::chmod(simLog_.c_str(), 0666);
  }
  void Scenario(const Traffic& t) {
    WriteFile(dir_ + "/scenario", t.Scenario(dir_));
    ::chmod((dir_ + "/scenario").c_str(), 0644);
  }

  std::string simLog_;
};

// ---------------------------------------------------------------------------
// Child mode.

class ChildMonitorE2E : public Sandboxed {
 protected:
  // Follows the ticks until the totals reach what the scenario sends;
  // returns whether they did, and notes whether a rate was seen.
  bool TotalsReach(ChildProcess& p, unsigned long long in, unsigned long long out, bool* sawRate,
                   std::chrono::milliseconds timeout = seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = p.ReadLine(milliseconds(1500));
      if (!line || line->rfind("{\"event\":\"tick\"", 0) != 0) continue;
      json tick = json::parse(*line, nullptr, false)["data"];
      if (tick.value("rateIn", 0.0) > 0 && sawRate != nullptr) *sawRate = true;
      const auto tin = tick.value("totalIn", 0ull), tout = tick.value("totalOut", 0ull);
      EXPECT_LE(tin, in) << *line;  // never more than was sent after the baseline
      if (tin == in && tout == out) return true;
    }
    return false;
  }
  static json Result(ChildProcess& p, const std::string& request) {
    auto line = p.Call(request);
    if (!line) return json();
    json reply = json::parse(*line, nullptr, false);
    return reply.is_object() ? reply.value("result", json()) : json();
  }
  // Checks what the engine shows of the two apps after `t` was sent.
  void ExpectTheApps(ChildProcess& p, const Traffic& t) {
    json snap = Result(p, R"({"id":"s","method":"monitor.snapshot","params":{"flows":true}})");
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> apps;
    for (const json& a : snap.value("apps", json::array())) apps[a.value("name", "")] = {a.value("in", 0ull), a.value("out", 0ull)};
    EXPECT_EQ(apps["Safari"], std::make_pair(t.SafariIn(), t.SafariOut())) << snap.dump();
    EXPECT_EQ(apps["curl"], std::make_pair(t.CurlIn(), t.CurlOut())) << snap.dump();
    std::set<std::string> flows;
    for (const json& f : snap.value("flows", json::array())) {
      flows.insert(f.value("app", "") + " " + f.value("local", "") + " " + f.value("remote", "") + " " +
                   f.value("proto", ""));
    }
    EXPECT_EQ(flows, (std::set<std::string>{
                         fmt::format("/applications/safari.app 192.168.1.10:{} 93.184.216.34:443 tcp", t.safariPort),
                         fmt::format("/usr/bin/curl 192.168.1.10:{} 1.1.1.1:443 tcp", t.curlPort)}))
        << snap.dump();

    // Today's usage per app.
    json hist = Result(p, R"({"id":"h","method":"history.query","params":{"range":"hour"}})");
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> used;
    for (const json& a : hist.value("apps", json::array())) used[a.value("name", "")] = {a.value("in", 0ull), a.value("out", 0ull)};
    EXPECT_EQ(used["Safari"], std::make_pair(t.SafariIn(), t.SafariOut())) << hist.dump();
    EXPECT_EQ(used["curl"], std::make_pair(t.CurlIn(), t.CurlOut())) << hist.dump();
    json conns = Result(p, R"({"id":"c","method":"history.connections","params":{"range":"hour"}})");
    EXPECT_THAT(conns.dump(), HasSubstr("93.184.216.34")) << conns.dump();

    // The connection log.
    json log = Result(p, R"({"id":"l","method":"log.query"})");
    std::set<std::string> events;
    for (const json& e : log) events.insert(e.value("event", "") + " " + e.value("app", "") + " " + e.value("remote", ""));
    EXPECT_EQ(events, (std::set<std::string>{"connect Safari 93.184.216.34:443", "connect curl 1.1.1.1:443"}))
        << log.dump();
  }
  void ExpectMonitorOnlyStatus(ChildProcess& p) {
    json st = Result(p, R"({"id":"st","method":"status.get"})");
    EXPECT_EQ(st.value("backend", ""), "darwin") << st.dump();
    json caps = st.value("caps", json::object());
    EXPECT_EQ(caps.value("monitor", false), true);
    for (const char* off : {"limitOut", "limitIn", "block", "ask"}) EXPECT_EQ(caps.value(off, true), false) << off;
    EXPECT_EQ(caps.value("mechanism", ""), "nettop + pf + dummynet");
    json notes = caps.value("notes", json::array());
    ASSERT_EQ(notes.size(), 11u) << caps.dump();
    EXPECT_THAT(notes[0].get<std::string>(), ::testing::StartsWith("Monitoring uses nettop: "));
    EXPECT_EQ(notes[10], kMonitorOnly);
  }
};

TEST_F(ChildMonitorE2E, TicksSnapshotsUsageAndLogShowTheApps) {
  RR_RUN_IN_SANDBOX();
  Traffic t;
  Scenario(t);
  ChildProcess p({RR_BINARY, "serve"});
  bool sawRate = false;
  // The first sample is a baseline: its bytes are never counted.
  ASSERT_TRUE(TotalsReach(p, t.SafariIn() + t.CurlIn(), t.SafariOut() + t.CurlOut(), &sawRate)) << p.Stderr();
  EXPECT_TRUE(sawRate);
  ExpectTheApps(p, t);
  ExpectMonitorOnlyStatus(p);
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
  // Child mode never enforces: no anchor, no pipe.
  EXPECT_EQ(sim::pf::anchorText(dir_, kAnchor), "");
  EXPECT_TRUE(sim::pf::readPipes(dir_).empty());
}

TEST_F(ChildMonitorE2E, WithoutRootMonitoringWorks) {
  RR_RUN_IN_SANDBOX();
  Traffic t;
  Scenario(t);
  // A copy of the program the user can reach, wherever the build lives,
  // and the simulated tools it watches with.
  std::string why;
  const std::string binary =
      ReachableCopy(RR_BINARY, dir_, kOtherUid, {"/usr/bin/nettop", "/usr/sbin/lsof", "/bin/ps"}, &why);
  ASSERT_FALSE(binary.empty()) << why;
  ChildProcess::Options opts;
  opts.uid = kOtherUid;
  ChildProcess p({binary, "serve"}, opts);
  ASSERT_TRUE(TotalsReach(p, t.SafariIn() + t.CurlIn(), t.SafariOut() + t.CurlOut(), nullptr)) << p.Stderr();
  ExpectTheApps(p, t);
  ExpectMonitorOnlyStatus(p);
  json hello = Result(p, R"({"id":"x","method":"hello"})");
  EXPECT_EQ(hello.value("privileged", true), false);
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("not running as root: monitoring only (pf and dnctl need root)"));
  EXPECT_EQ(RunsOf(simLog_, "/sbin/pfctl"), 0);
  EXPECT_EQ(RunsOf(simLog_, "/usr/sbin/dnctl"), 0);
}

TEST_F(ChildMonitorE2E, NettopGoneSwitchesToLsofAndBack) {
  RR_RUN_IN_SANDBOX();
  Traffic t;
  t.samples = 200;  // a long run: traffic goes on until nettop is taken away
  t.intervalMs = 200;
  Scenario(t);
  ChildProcess p({RR_BINARY, "serve"});
  auto totalIn = [&] {
    json st = Result(p, R"({"id":"t","method":"status.get"})");
    return st.value("totalIn", 0ull);
  };
  ASSERT_TRUE(WaitFor([&] { return totalIn() > 0; })) << p.Stderr();
  std::vector<pid_t> nettop = ChildrenNamed(p.pid(), "nettop");
  ASSERT_EQ(nettop.size(), 1u);

  // nettop disappears from the machine, and the running one ends.
  ASSERT_EQ(::umount2("/usr/bin/nettop", MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(::kill(nettop[0], SIGKILL), 0);
  const int lsofBefore = RunsOf(simLog_, "/usr/sbin/lsof");
  const auto gone = std::chrono::steady_clock::now();
  // After 5 s without nettop the sockets are polled with lsof.
  EXPECT_TRUE(WaitFor([&] { return RunsOf(simLog_, "/usr/sbin/lsof") > lsofBefore; }, seconds(10))) << p.Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - gone, milliseconds(4500));
  EXPECT_THAT(p.Stderr(), HasSubstr("nettop stopped ("));
  // The apps stay listed from lsof's listing.
  json snap = Result(p, R"({"id":"s","method":"monitor.snapshot"})");
  EXPECT_EQ(snap.value("apps", json::array()).size(), 2u) << snap.dump();

  // nettop is back: it runs again, traffic is counted again and the polling
  // stops.
  const int nettopRuns = RunsOf(simLog_, "/usr/bin/nettop");
  ASSERT_EQ(::mount((kSimDir + "/nettop").c_str(), "/usr/bin/nettop", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  ASSERT_TRUE(WaitFor([&] { return RunsOf(simLog_, "/usr/bin/nettop") > nettopRuns; }, seconds(20))) << p.Stderr();
  const unsigned long long before = totalIn();
  EXPECT_TRUE(WaitFor([&] { return totalIn() > before; }, seconds(5)));
  const int lsofNow = RunsOf(simLog_, "/usr/sbin/lsof");
  std::this_thread::sleep_for(milliseconds(5500));
  EXPECT_EQ(RunsOf(simLog_, "/usr/sbin/lsof"), lsofNow) << "lsof polling went on with nettop running";
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
}

// The network the Mac is on, as the simulated route, netstat, networksetup
// and ipconfig report it: wired, or the office Wi-Fi.
constexpr const char* kWiredNetwork =
    "net port en0 Wi-Fi\n"
    "net port en7 Thunderbolt Ethernet Slot 1\n"
    "net route default 10.0.1.1 UGScg en7\n";
constexpr const char* kOfficeNetwork =
    "net port en0 Wi-Fi\n"
    "net port en7 Thunderbolt Ethernet Slot 1\n"
    "net route default 192.168.7.1 UGScg en0\n"
    "net summary en0 WiFi Office-WiFi\n";

// The data of the next event named `name`, or null after `timeout`.
json NextEvent(ChildProcess& p, const std::string& name, std::chrono::milliseconds timeout = seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return json();
    auto line = p.ReadLine(left);
    if (!line) return json();
    json v = json::parse(*line, nullptr, false);
    if (v.is_object() && v.value("event", "") == name) return v["data"];
  }
}

TEST_F(ChildMonitorE2E, ProfilesFollowTheWiFiTheMacJoins) {
  RR_RUN_IN_SANDBOX();
  const std::string scenario = dir_ + "/scenario";
  auto network = [&](const char* net) {
    WriteFile(scenario + ".tmp", net);
    ::chmod((scenario + ".tmp").c_str(), 0644);
    ASSERT_EQ(::rename((scenario + ".tmp").c_str(), scenario.c_str()), 0) << std::strerror(errno);
  };
  network(kWiredNetwork);
  ChildProcess p({RR_BINARY, "serve"});
  // The watcher's first look, at start: the wired network.
  json net = NextEvent(p, "network");
  ASSERT_FALSE(net.is_null()) << p.Stderr();
  EXPECT_EQ(net.dump(), R"({"gateway":"10.0.1.1","interface":"en7","kind":"ethernet","vpn":false})");

  ASSERT_TRUE(p.SendLine(R"({"id":1,"method":"profiles.set","params":{"profiles":[{"id":"default","name":"Normal"},)"
                         R"({"id":"office","name":"Office","ssids":["office-wifi"]}],"auto":true}})"));
  EXPECT_EQ(NextEvent(p, "profile"), "default") << "not on the office Wi-Fi yet";

  // The Mac joins the office Wi-Fi: the watcher finds it within its period,
  // and the profile bound to it becomes active.
  network(kOfficeNetwork);
  net = NextEvent(p, "network");
  ASSERT_FALSE(net.is_null()) << p.Stderr();
  EXPECT_EQ(net.dump(), R"({"gateway":"192.168.7.1","interface":"en0","kind":"wifi","ssid":"Office-WiFi","vpn":false})");
  EXPECT_EQ(NextEvent(p, "profile"), "office");
  json st = Result(p, R"({"id":"st","method":"status.get"})");
  EXPECT_EQ(st.value("profile", ""), "office") << st.dump();

  // Back on the wire: the previous profile again.
  network(kWiredNetwork);
  net = NextEvent(p, "network");
  EXPECT_EQ(net.value("kind", ""), "ethernet") << net.dump();
  EXPECT_EQ(NextEvent(p, "profile"), "default");
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
}

// Every attack of the table through the built program: the honest apps'
// flows are whole and theirs, and no socket is credited to a process that
// does not own it.
TEST_F(ChildMonitorE2E, NoProcessPassesItsSocketsOffAsAnotherApps) {
  RR_RUN_IN_SANDBOX();
  for (const sim::AttackCase& c : sim::kAttackCases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ + "/scenario", sim::attackScenario(c, 5, 200) + "nettop-hold\n");
    ::chmod((dir_ + "/scenario").c_str(), 0644);
    ChildProcess p({RR_BINARY, "serve"});
    std::set<std::string> flows;
    auto safariCounted = [&] {
      json snap = Result(p, R"({"id":"s","method":"monitor.snapshot","params":{"flows":true}})");
      flows.clear();
      unsigned long long safariIn = 0;
      for (const json& f : snap.value("flows", json::array())) {
        flows.insert(fmt::format("{} {} {} {}", f.value("pid", 0), f.value("app", ""), f.value("local", ""),
                                 f.value("remote", "")));
        if (f.value("local", "") == "192.168.1.10:50412") safariIn = f.value("in", 0ull);
      }
      return safariIn >= 3000;  // the three samples after the baseline
    };
    ASSERT_TRUE(WaitFor(safariCounted, seconds(15))) << p.Stderr();
    const std::vector<std::string> must = sim::attackMust(c);
    for (const std::string& flow : must) EXPECT_TRUE(flows.count(flow)) << "missing " << flow;
    for (const std::string& flow : flows) {
      const bool allowed = std::find(must.begin(), must.end(), flow) != must.end() ||
                           std::find(c.may.begin(), c.may.end(), flow) != c.may.end();
      EXPECT_TRUE(allowed) << flow;
    }
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 0);
  }
}

// ---------------------------------------------------------------------------
// The service as root.

class ServiceEnforceE2E : public Sandboxed {
 protected:
  void Install() {
    RunResult r = Exec({RR_BINARY, "service", "install", "--user", "501"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(WaitFor([this] { return Connect(); })) << ServiceLog();
  }
  // A client authenticated with the token.
  bool Connect() {
    client_ = std::make_unique<ServiceConn>(kSocketPath);
    if (!client_->connected()) return false;
    std::string token = ReadFile(kTokenPath);
    while (!token.empty() && token.back() == '\n') token.pop_back();
    return ServiceConn::ErrorCode(client_->Call("auth", {{"token", token}})) == "" &&
           client_->Call("status.get").contains("result");
  }
  void LimitAndBlock() {
    json limit = client_->Call("rules.add", {{"kind", "limit"},
                                             {"app", {{"path", "/Applications/Safari.app"}}},
                                             {"direction", "out"},
                                             {"out", 100000},
                                             {"enabled", true}});
    ASSERT_EQ(ServiceConn::ErrorCode(limit), "") << limit.dump();
    json block = client_->Call("rules.add", {{"kind", "block"}, {"app", {{"path", "/usr/bin/curl"}}}, {"enabled", true}});
    ASSERT_EQ(ServiceConn::ErrorCode(block), "") << block.dump();
  }
  static std::string ServiceLog() { return ReadFile(kLogPath); }
  pid_t ServicePid() const { return static_cast<pid_t>(std::atol(ReadFile(dir_ + "/launchd/" + kLabel + ".pid").c_str())); }
  std::string Anchor() const { return sim::pf::anchorText(dir_, kAnchor); }
  std::map<int, sim::pf::Pipe> Pipes() const { return sim::pf::readPipes(dir_); }
  std::vector<std::string> Tokens() const { return sim::pf::pfTokens(dir_); }

  static std::string LimitRule(int port) {
    return fmt::format("dummynet out quick on ! lo0 proto tcp from any port {} to any pipe 52000", port);
  }
  static std::string BlockRule(int port) { return fmt::format("block drop out quick proto tcp from any port {} to any", port); }
  // pipe 52000 at 100,000 bytes/s: 800000 bit/s, 7 slots, no mask.
  static std::map<int, sim::pf::Pipe> OnePipe() { return {{52000, sim::pf::Pipe{800000, 7, false}}}; }
  bool Enforced(int safariPort, int curlPort) const {
    const std::string a = Anchor();
    return Pipes() == OnePipe() && a.find(LimitRule(safariPort)) != std::string::npos &&
           a.find(BlockRule(curlPort)) != std::string::npos;
  }
  // pf holds one reference and the state file records it, so whatever a
  // kill leaves from now on is on record (the token is written to the file
  // just after pfctl prints it).
  bool OneTokenRecorded() const {
    const std::vector<std::string> t = Tokens();
    return t.size() == 1 && ReadFile(kStateFile).find('"' + t[0] + '"') != std::string::npos;
  }
  bool NothingInstalled() const {
    return Anchor().empty() && Pipes().empty() && Tokens().empty() && !fs::exists(kStateFile);
  }

  std::unique_ptr<ServiceConn> client_;
};

TEST_F(ServiceEnforceE2E, LimitsAndBlocksFollowTheAppsPorts) {
  RR_RUN_IN_SANDBOX();
  Traffic t;
  t.samples = 400;
  t.intervalMs = 250;
  Scenario(t);
  Install();
  LimitAndBlock();
  ASSERT_TRUE(WaitFor([&] { return Enforced(50000, 50001); }, seconds(5))) << Anchor() << ServiceLog();
  // pf is enabled once, with a reference the state file records.
  EXPECT_TRUE(WaitFor([&] { return Tokens().size() == 1 && fs::exists(kStateFile); }));
  EXPECT_EQ(RunsOf(simLog_, "/usr/sbin/dnctl pipe 52000 config bw 800000bit/s queue 7"), 1);

  {
    SUCCEED() << "Safari moves to a new port";
    t.safariPort = 50100;
    Scenario(t);
    // The running nettop ends; the next one reports the new port.
    std::vector<pid_t> nettop = ChildrenNamed(ServicePid(), "nettop");
    ASSERT_EQ(nettop.size(), 1u);
    ASSERT_EQ(::kill(nettop[0], SIGKILL), 0);
    // When the engine first shows the new port...
    ASSERT_TRUE(WaitFor(
        [&] {
          json snap = client_->Call("monitor.snapshot", {{"flows", true}});
          return snap.dump().find("192.168.1.10:50100") != std::string::npos;
        },
        seconds(10)));
    const auto seen = std::chrono::steady_clock::now();
    // ... the rules follow within about a second (the one-second debounce,
    // a loop tick and the pfctl run; slower sanitized builds included).
    EXPECT_TRUE(WaitFor([&] { return Enforced(50100, 50001); }, seconds(3))) << Anchor();
    EXPECT_LE(std::chrono::steady_clock::now() - seen, milliseconds(2500));
    EXPECT_THAT(Anchor(), Not(HasSubstr("port 50000 ")));
  }
  {
    SUCCEED() << "someone flushes the pipes behind the engine's back";
    RunResult r = Exec({"/usr/sbin/dnctl", "-q", "flush"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Pipes().empty());
    const auto flushed = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitFor([&] { return Pipes() == OnePipe(); }, seconds(8))) << ServiceLog();
    EXPECT_LE(std::chrono::steady_clock::now() - flushed, milliseconds(6000));
    EXPECT_TRUE(WaitFor([] { return ServiceLog().find("dummynet pipes") != std::string::npos; })) << ServiceLog();
  }
}

TEST_F(ServiceEnforceE2E, CrashRecoverySecondEngineStopAndCleanup) {
  RR_RUN_IN_SANDBOX();
  Traffic t;
  t.samples = 400;
  t.intervalMs = 250;
  Scenario(t);
  Install();
  LimitAndBlock();
  ASSERT_TRUE(WaitFor([&] { return Enforced(50000, 50001) && OneTokenRecorded(); }, seconds(5)))
      << Anchor() << ServiceLog();
  const std::vector<std::string> tokens = Tokens();

  {
    SUCCEED() << "kill -9: launchd starts the service again; it removes what the dead one left and installs again";
    const pid_t dead = ServicePid();
    ASSERT_EQ(::kill(dead, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] { return ServicePid() != dead && ServicePid() > 0 && ::kill(ServicePid(), 0) == 0; }))
        << ServiceLog();
    // The dead one's pf reference is released, not leaked.
    EXPECT_TRUE(WaitFor([&] { return RunsOf(simLog_, "/sbin/pfctl -X " + tokens[0]) == 1; })) << ReadFile(simLog_);
    ASSERT_TRUE(WaitFor([&] { return Connect(); })) << ServiceLog();
    EXPECT_TRUE(WaitFor([&] { return Enforced(50000, 50001) && OneTokenRecorded(); }, seconds(5)))
        << Anchor() << ServiceLog();
    EXPECT_NE(Tokens(), tokens);
  }
  {
    SUCCEED() << "a second engine on the same data folder";
    const std::string anchor = Anchor();
    RunResult r = RunAs(std::nullopt, {RR_BINARY, "service", "run"}, {}, seconds(20));
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("another Vorn Bandwidth Limiter engine is using " + kDataDir));
    EXPECT_EQ(Anchor(), anchor);
    EXPECT_EQ(Pipes(), OnePipe());
    EXPECT_TRUE(Connect());
  }
  {
    SUCCEED() << "service stop, then cleanup";
    RunResult r = Exec({RR_BINARY, "service", "stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(NothingInstalled()) << Anchor() << ServiceLog();
    r = Exec({RR_BINARY, "cleanup"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Stopped the Vorn Bandwidth Limiter service; it starts again at the next boot (add --uninstall to "
              "remove it).\nRemoved everything Vorn Bandwidth Limiter's service had installed.\n");
    EXPECT_TRUE(NothingInstalled()) << Anchor();
    EXPECT_EQ(RunsOf(simLog_, "/sbin/pfctl -E"), RunsOf(simLog_, "/sbin/pfctl -X "));
  }
}

TEST_F(ServiceEnforceE2E, CleanupRemovesWhatACrashedServiceLeft) {
  RR_RUN_IN_SANDBOX();
  Traffic t;
  t.samples = 400;
  t.intervalMs = 250;
  Scenario(t);
  Install();
  LimitAndBlock();
  ASSERT_TRUE(WaitFor([&] { return Enforced(50000, 50001) && OneTokenRecorded(); }, seconds(5)))
      << Anchor() << ServiceLog();
  // The service is gone for good (its job too) while its rules stay.
  const pid_t pid = ServicePid();
  const pid_t supervisor =
      static_cast<pid_t>(std::atol(ReadFile(dir_ + "/launchd/" + kLabel + ".supervisor").c_str()));
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }));
  ASSERT_FALSE(Anchor().empty());
  ASSERT_TRUE(fs::exists(kStateFile));
  RunResult r = Exec({RR_BINARY, "cleanup"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(NothingInstalled()) << Anchor() << "pipes " << Pipes().size() << " tokens " << Tokens().size()
                                  << " state " << fs::exists(kStateFile) << "\n"
                                  << r.out << r.err;
  r = Exec({RR_BINARY, "cleanup"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(NothingInstalled());
}

}  // namespace
}  // namespace rr::e2e
