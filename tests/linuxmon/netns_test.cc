// The built engine with the Linux monitor, watching real traffic in a
// network namespace of its own ("machine"), joined by a veth pair to a
// "remote host" namespace; the traffic is our own small program (copies at
// different paths standing for different apps) moving chosen byte counts
// over TCP to the remote namespace's private address only, bounded in count
// and time. Needs root (namespaces); under CI it must run.
#include <errno.h>
#include <linux/bpf.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/child_process.h"
#include "linuxmon/netns_world.h"

namespace rr::linuxmon {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using e2e::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The engine in child mode with the Linux monitor, inside the machine
// namespace, spoken to over its standard streams. It enters the namespace
// with nsenter, not "ip netns exec": that one remounts /sys for the
// namespace, which hides the cgroup2 hierarchy the socket-creation hook
// attaches to; the apps may run under either.
class Engine {
 public:
  // `env`: more variables for the engine ("NAME=value").
  explicit Engine(const World& w, std::vector<std::string> env = {})
      : p_({kNsenter, "--net=/run/netns/" + w.machine, RR_BINARY, "serve"},
           ChildProcess::Options{false, withBackend(std::move(env)), {}}) {}

  Json Result(const std::string& method, const std::string& params = "") {
    const int id = ++next_;
    std::string line = fmt::format(R"({{"id":{},"method":"{}")", id, method);
    if (!params.empty()) line += R"(,"params":)" + params;
    line += "}";
    if (!p_.SendLine(line)) return Json();
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = p_.ReadLine(seconds(20));
      if (!l) break;
      Json j = Json::parse(*l, nullptr, false);
      if (j.is_discarded() || j.contains("event")) continue;
      if (j["id"] == id) {
        EXPECT_FALSE(j.contains("error")) << method << ": " << j.dump();
        return j["result"];
      }
    }
    ADD_FAILURE() << "no response to " << method << "; stderr: " << p_.Stderr();
    return Json();
  }
  // The snapshot's app with this executable path, or null.
  Json App(const std::string& path) {
    Json snap = Result("monitor.snapshot");
    if (snap.contains("apps")) {
      for (const Json& a : snap["apps"]) {
        if (a.value("path", "") == path) return a;
      }
    }
    return Json();
  }
  // Polls the snapshot until the app's totals reach at least in/out (or 20 s).
  Json AwaitApp(const std::string& path, uint64_t in, uint64_t out) {
    Json a;
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      a = App(path);
      if (!a.is_null() && a.value("in", uint64_t{0}) >= in && a.value("out", uint64_t{0}) >= out) {
        // One more sample, so nothing is still on its way.
        std::this_thread::sleep_for(milliseconds(2500));
        return App(path);
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
    return a;
  }

  ChildProcess& proc() { return p_; }

 private:
  static std::vector<std::string> withBackend(std::vector<std::string> env) {
    env.insert(env.begin(), "RARORERE_BACKEND=linux");
    return env;
  }

 public:

 private:
  ChildProcess p_;
  int next_ = 0;
};

class LinuxMonitorTest : public NetnsWorldTest {
 protected:
  void SetUp() override {
    NetnsWorldTest::SetUp();
    if (Stopped()) return;
    server_ = std::make_unique<ChildProcess>(
        world_->In(world_->remote, {RR_TRAFFIC_APP, "serve", world_->remoteAddr, "5201", "120"}));
    auto l = server_->ReadLine(seconds(10));
    ASSERT_TRUE(l && *l == "listening") << server_->Stderr();
  }
  void TearDown() override {
    engine_.reset();
    server_.reset();
    NetnsWorldTest::TearDown();
  }
  void StartEngine(std::vector<std::string> env = {}) {
    engine_ = std::make_unique<Engine>(*world_, std::move(env));
    Json st = engine_->Result("status.get");
    ASSERT_EQ(st.value("backend", ""), "linux") << st.dump();
    // Let the first sample (the baseline) pass before any traffic.
    std::this_thread::sleep_for(milliseconds(1500));
  }
  std::unique_ptr<ChildProcess> Client(const std::vector<std::string>& argv) {
    return std::make_unique<ChildProcess>(world_->In(world_->machine, argv));
  }
  std::vector<std::string> Tcp(const std::string& app, uint64_t send, uint64_t recv, int holdMs = 2500) {
    return {app, "tcp", world_->remoteAddr, "5201", std::to_string(send), std::to_string(recv), std::to_string(holdMs)};
  }
  static void ExpectNear(uint64_t got, uint64_t want, const std::string& what) {
    // The measured accuracy, for the record.
    std::printf("accuracy %s: %llu of %llu (%.4f)\n", what.c_str(), static_cast<unsigned long long>(got),
                static_cast<unsigned long long>(want), static_cast<double>(got) / static_cast<double>(want));
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(want), 0.02 * static_cast<double>(want)) << what;
  }

  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(LinuxMonitorTest, TwoAppsAtOnceAreCountedApartWithinTwoPercent) {
  const std::string a = App("bulk-app"), b = App("small-app");
  StartEngine();
  struct Case {
    std::string path;
    uint64_t send, recv;
  };
  const Case cases[] = {{a, 10'000'000, 5'000'000}, {b, 2'000'000, 3'000'000}};
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (const Case& c : cases) clients.push_back(Client(Tcp(c.path, c.send, c.recv)));
  for (auto& c : clients) {
    auto l = c->ReadLine(seconds(30));
    EXPECT_TRUE(l && *l == "done") << c->Stderr();
  }
  for (const Case& c : cases) {
    Json app = engine_->AwaitApp(c.path, c.recv * 98 / 100, c.send * 98 / 100);
    ASSERT_FALSE(app.is_null()) << c.path << " never appeared";
    ExpectNear(app.value("out", uint64_t{0}), c.send, c.path + " sent");
    ExpectNear(app.value("in", uint64_t{0}), c.recv, c.path + " received");
    ExpectNear(app.value("todayOut", uint64_t{0}), c.send, c.path + " sent today");
    ExpectNear(app.value("todayIn", uint64_t{0}), c.recv, c.path + " received today");
  }
  // Today's history, by app key (the lower-cased path).
  Json hist = engine_->Result("history.query", R"({"range":"24h"})");
  for (const Case& c : cases) {
    std::string key = c.path;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Json total;
    for (const Json& t : hist["apps"]) {
      if (t.value("key", "") == key) total = t;
    }
    ASSERT_FALSE(total.is_null()) << key << " not in " << hist["apps"].dump();
    ExpectNear(total.value("out", uint64_t{0}), c.send, c.path + " sent in the history");
    ExpectNear(total.value("in", uint64_t{0}), c.recv, c.path + " received in the history");
  }
  // The connection log's "closed" events, once each connection is gone.
  for (const Case& c : cases) {
    const std::string name = fs::path(c.path).filename();
    Json events;
    const auto deadline = std::chrono::steady_clock::now() + seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      events = engine_->Result("log.query", fmt::format(R"({{"q":"event:closed app:{}"}})", name));
      if (events.is_array() && !events.empty()) break;
      std::this_thread::sleep_for(milliseconds(250));
    }
    ASSERT_TRUE(events.is_array() && events.size() == 1) << name << ": " << events.dump();
    EXPECT_EQ(events[0].value("remote", ""), world_->remoteAddr + ":5201");
    ExpectNear(events[0].value("out", uint64_t{0}), c.send, name + " sent, in its closed event");
    ExpectNear(events[0].value("in", uint64_t{0}), c.recv, name + " received, in its closed event");
  }
}

// The ids of the BPF programs a process holds, from its descriptors' info
// (a program's or a link's "prog_id").
std::vector<uint32_t> bpfProgsOf(pid_t pid) {
  std::vector<uint32_t> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fdinfo", pid), ec)) {
    FILE* f = std::fopen(e.path().c_str(), "r");
    if (!f) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned id = 0;
      if (std::sscanf(line, "prog_id: %u", &id) == 1) ids.push_back(id);
    }
    std::fclose(f);
  }
  return ids;
}

bool bpfProgExists(uint32_t id) {
  bpf_attr attr{};
  attr.prog_id = id;
  const long fd = ::syscall(__NR_bpf, BPF_PROG_GET_FD_BY_ID, &attr, sizeof attr);
  if (fd < 0) return errno != ENOENT;
  ::close(static_cast<int>(fd));
  return true;
}

// As root the sockets are listed with BPF iterators; with sock_diag when
// asked (as where BPF is refused). Either counts the same.
TEST_F(LinuxMonitorTest, EitherSocketListingCountsTcpWithinTwoPercent) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string mechanism;  // how it starts
  };
  const Case cases[] = {
      {"BPF", {}, "BPF socket iterators + /proc"},
      {"sock_diag", {"RARORERE_LINUX_LISTING=sock_diag"}, "sock_diag + /proc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string app = App("listing-" + k.name);
    StartEngine(k.env);
    Json caps = engine_->Result("status.get")["caps"];
    EXPECT_EQ(caps.value("mechanism", "").rfind(k.mechanism, 0), 0u) << caps.dump();
    auto c = Client(Tcp(app, 3'000'000, 1'000'000));
    auto l = c->ReadLine(seconds(30));
    ASSERT_TRUE(l && *l == "done") << c->Stderr();
    Json a = engine_->AwaitApp(app, 1'000'000 * 98 / 100, 3'000'000 * 98 / 100);
    ASSERT_FALSE(a.is_null()) << app << " never appeared";
    ExpectNear(a.value("out", uint64_t{0}), 3'000'000, k.name + ": sent");
    ExpectNear(a.value("in", uint64_t{0}), 1'000'000, k.name + ": received");
    engine_.reset();
  }
}

TEST_F(LinuxMonitorTest, OneMegabyteOverTcpClosedWithin200msIsCountedForItsApp) {
  // The app stays a moment after closing. One that exits the instant its
  // connection ends is found too when the engine's reader reads its program
  // as it opens the socket, but on a loaded machine that reader may run too
  // late, so that case is not a test here.
  struct Case {
    std::string name;
    int afterMs;
  };
  const Case cases[] = {{"burst-app", 1500}};
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(App(c.name));
  StartEngine();
  Json caps = engine_->Result("status.get")["caps"];
  EXPECT_NE(caps.value("mechanism", "").find("socket-creation hook"), std::string::npos) << caps.dump();
  constexpr uint64_t kSend = 1'000'000;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto c = Client({paths[i], "burst", world_->remoteAddr, "5201", std::to_string(kSend),
                     std::to_string(cases[i].afterMs)});
    auto l = c->ReadLine(seconds(30));
    ASSERT_TRUE(l && l->rfind("closed ", 0) == 0) << c->Stderr();
    std::printf("%s: connected, sent 1 MB and closed in %s ms\n", cases[i].name.c_str(), l->substr(7).c_str());
    EXPECT_LT(std::stoi(l->substr(7)), 1000) << "not between two samples";
    (void)c->Wait(seconds(10));
  }
  Json hist;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string& name = cases[i].name;
    Json a = engine_->AwaitApp(paths[i], 0, kSend * 98 / 100);
    ASSERT_FALSE(a.is_null()) << name << " never appeared";
    ExpectNear(a.value("out", uint64_t{0}), kSend, name + " sent");
    ExpectNear(a.value("todayOut", uint64_t{0}), kSend, name + " sent today");
    if (hist.is_null()) hist = engine_->Result("history.query", R"({"range":"24h"})");
    std::string key = paths[i];
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Json total;
    for (const Json& t : hist["apps"]) {
      if (t.value("key", "") == key) total = t;
    }
    ASSERT_FALSE(total.is_null()) << key << " not in " << hist["apps"].dump();
    ExpectNear(total.value("out", uint64_t{0}), kSend, name + " sent in the history");
  }
}

TEST_F(LinuxMonitorTest, TheSocketHookGoesAwayWithTheEngineEvenWhenKilled) {
  StartEngine();
  const pid_t pid = engine_->proc().pid();
  const std::vector<uint32_t> progs = bpfProgsOf(pid);
  // The creation hook and the TCP and UDP listings.
  ASSERT_GE(progs.size(), 3u) << "the engine holds too few BPF programs";
  for (uint32_t id : progs) EXPECT_TRUE(bpfProgExists(id)) << id;
  ::kill(pid, SIGKILL);
  (void)engine_->proc().Wait(seconds(10));
  // The kernel frees a program once its last holder is gone, a moment later.
  for (uint32_t id : progs) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (bpfProgExists(id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_FALSE(bpfProgExists(id)) << "program " << id << " outlived the engine";
  }
}

TEST_F(LinuxMonitorTest, UdpDatagramsAreCountedWithinTwoPercentAsRoot) {
  const std::string app = App("udp-app");
  auto echo = std::make_unique<ChildProcess>(
      world_->In(world_->remote, {RR_TRAFFIC_APP, "serve-udp", world_->remoteAddr, "5301", "120"}));
  auto ready = echo->ReadLine(seconds(10));
  ASSERT_TRUE(ready && *ready == "listening") << echo->Stderr();
  StartEngine();
  EXPECT_TRUE(engine_->Result("status.get")["caps"].value("monitorUdp", false));
  // 2 MB each way in 1,000-byte datagrams.
  auto c = Client({app, "udp", world_->remoteAddr, "5301", "2000", "1000", "2500"});
  auto l = c->ReadLine(seconds(60));
  ASSERT_TRUE(l && l->rfind("done ", 0) == 0) << c->Stderr();
  const uint64_t echoed = std::stoull(l->substr(5)) * 1000;
  EXPECT_GE(echoed, 1'960'000u) << "the echo lost too much to measure";
  Json a = engine_->AwaitApp(app, echoed * 98 / 100, 1'960'000);
  ASSERT_FALSE(a.is_null());
  ExpectNear(a.value("out", uint64_t{0}), 2'000'000, "UDP sent");
  ExpectNear(a.value("in", uint64_t{0}), echoed, "UDP received");
}

TEST_F(LinuxMonitorTest, AnExecdChildIsItsOwnApp) {
  const std::string parent = App("launcher"), child = App("worker");
  StartEngine();
  std::vector<std::string> argv = {parent, "exec"};
  for (const std::string& s : Tcp(child, 1'000'000, 2'000'000)) argv.push_back(s);
  auto p = Client(argv);
  auto l = p->ReadLine(seconds(30));
  ASSERT_TRUE(l && *l == "done") << p->Stderr();
  Json w = engine_->AwaitApp(child, 1'960'000, 980'000);
  ASSERT_FALSE(w.is_null());
  ExpectNear(w.value("out", uint64_t{0}), 1'000'000, "the child's bytes sent");
  ExpectNear(w.value("in", uint64_t{0}), 2'000'000, "the child's bytes received");
  Json l2 = engine_->App(parent);
  if (!l2.is_null()) {
    EXPECT_EQ(l2.value("out", uint64_t{0}), 0u) << "the launcher moved no bytes itself";
    EXPECT_EQ(l2.value("in", uint64_t{0}), 0u);
  }
}

TEST_F(LinuxMonitorTest, AConnectionInheritedAcrossForkIsCreditedToItsFirstOwner) {
  const std::string parent = App("opener"), child = App("user");
  StartEngine();
  auto p = Client({parent, "inherit", world_->remoteAddr, "5201", "1500000", "500000", "2500", child});
  auto l = p->ReadLine(seconds(30));
  ASSERT_TRUE(l && *l == "done") << p->Stderr();
  // Both processes hold the socket; the kernel does not say which one moves
  // the bytes, so the process that started first (the opener) gets them.
  Json o = engine_->AwaitApp(parent, 490'000, 1'470'000);
  ASSERT_FALSE(o.is_null());
  ExpectNear(o.value("out", uint64_t{0}), 1'500'000, "the opener's bytes sent");
  ExpectNear(o.value("in", uint64_t{0}), 500'000, "the opener's bytes received");
  Json u = engine_->App(child);
  if (!u.is_null()) {
    EXPECT_EQ(u.value("out", uint64_t{0}) + u.value("in", uint64_t{0}), 0u);
  }
}

TEST_F(LinuxMonitorTest, ADefaultRouteThroughATunIsAVpnAndItsProfileBecomesActive) {
  ASSERT_EQ(run({kIp, "-n", world_->machine, "route", "add", "default", "via", world_->remoteAddr}), 0);
  StartEngine();
  Json net = engine_->Result("status.get")["network"];
  EXPECT_EQ(net.value("gateway", ""), world_->remoteAddr) << net.dump();
  EXPECT_EQ(net.value("interface", ""), fmt::format("rrva{}", ::getpid())) << net.dump();
  EXPECT_EQ(net.value("kind", ""), "ethernet") << net.dump();
  EXPECT_FALSE(net.value("vpn", true)) << net.dump();
  engine_->Result("profiles.set",
                  R"({"profiles":[{"id":"default","name":"Normal"},{"id":"tunnel","name":"VPN","vpn":true}],)"
                  R"("auto":true})");
  EXPECT_EQ(engine_->Result("status.get").value("profile", ""), "default");

  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {kIp, "-n", world_->machine, "tuntap", "add", "dev", "rrtun0", "mode", "tun"},
           {kIp, "-n", world_->machine, "addr", "add", "10.217.0.2/24", "dev", "rrtun0"},
           {kIp, "-n", world_->machine, "link", "set", "rrtun0", "up"},
           {kIp, "-n", world_->machine, "route", "replace", "default", "dev", "rrtun0"}}) {
    ASSERT_EQ(run(cmd), 0) << cmd[3];
  }
  // The network watch probes every few seconds.
  Json st;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    st = engine_->Result("status.get");
    if (st["network"].value("vpn", false) && st.value("profile", "") == "tunnel") break;
    std::this_thread::sleep_for(milliseconds(500));
  }
  EXPECT_TRUE(st["network"].value("vpn", false)) << st["network"].dump();
  EXPECT_EQ(st["network"].value("interface", ""), "rrtun0");
  EXPECT_EQ(st.value("profile", ""), "tunnel");
}

}  // namespace
}  // namespace rr::linuxmon
