// The Linux backend enforcing, against the real kernel: the test driver
// (rr_fw_driver, the backend with enforcement on) runs in the "machine"
// namespace, copies of the traffic program stand for apps there, and the
// "remote host" namespace counts what reaches it per source port with an
// nftables counter of its own. Needs root; under CI it must run.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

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

constexpr const char* kNft = "/usr/sbin/nft";
constexpr uint64_t kRate = 200'000;  // bytes a second each pacing app offers

// Standard output of a command.
std::string capture(const std::vector<std::string>& argv) {
  std::string cmd;
  // Single quotes keep the shell from splitting or reading the braces and semicolons of nft
  // scripts, so no argument may hold a single quote itself.
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  // A command that cannot be started reads as empty output, which Reached() turns into 0 bytes.
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Drives the enforcing backend over a line protocol while paced apps send to servers in the remote
// namespace. The verdict comes from counters on the receiving side, so a test sees what really
// arrived and not what the backend reports.
class EnforceTest : public NetnsWorldTest {
 protected:
  void SetUp() override {
    NetnsWorldTest::SetUp();
    // A skip or failure in the base SetUp() returns only from that function, so this one has to
    // stop by itself before it touches world_.
    if (Stopped()) return;
    servers_.push_back(std::make_unique<ChildProcess>(
        world_->In(world_->remote, {RR_TRAFFIC_APP, "serve", world_->remoteAddr, "5201", "120"})));
    servers_.push_back(std::make_unique<ChildProcess>(
        world_->In(world_->remote, {RR_TRAFFIC_APP, "serve-udp", world_->remoteAddr, "5301", "120"})));
    for (auto& s : servers_) {
      // Waiting for "listening" keeps an app from connecting before its server is ready.
      auto l = s->ReadLine(seconds(10));
      ASSERT_TRUE(l && *l == "listening") << s->Stderr();
    }
    // The remote host's tally: one counter per source port, added as apps connect.
    ASSERT_EQ(run(world_->In(world_->remote, {kNft, "add table inet tally; add chain inet tally c { type filter "
                                                    "hook input priority 0; policy accept; }"})),
              0);
  }
  void TearDown() override {
    // The children go first, the driver before the apps, and only then does the base class tear
    // down what they ran in.
    driver_.reset();
    apps_.clear();
    servers_.clear();
    NetnsWorldTest::TearDown();
  }
  std::vector<std::string> InMachine(std::vector<std::string> argv) const {
    // nsenter with --net changes the network namespace alone and leaves /sys as mounted, so the
    // cgroup2 hierarchy stays visible to the driver.
    argv.insert(argv.begin(), {kNsenter, "--net=/run/netns/" + world_->machine});
    return argv;
  }
  void StartDriver() {
    // The state directory is the same at each start within a test, so a later driver finds what a
    // killed one left there.
    driver_ = std::make_unique<ChildProcess>(InMachine({RR_FW_DRIVER, dir_ + "/state"}));
    auto l = driver_->ReadLine(seconds(20));
    ASSERT_TRUE(l && *l == "started") << (l ? *l : "") << driver_->Stderr();
  }
  void Apply(const std::string& policy) {
    ASSERT_TRUE(driver_->SendLine(policy));
    // The driver answers only after the backend's Apply() has returned, so waits in the tests
    // count from a policy already applied. A policy must be a single line, as the driver reads one
    // command a line.
    auto l = driver_->ReadLine(seconds(20));
    ASSERT_TRUE(l && *l == "applied") << (l ? *l : "(nothing)") << " for " << policy << driver_->Stderr();
  }
  // Starts a pacing app; returns its local port, counted from now on at the remote host.
  uint16_t Pace(const std::string& path, bool udp = false, int secs = 15) {
    apps_.push_back(std::make_unique<ChildProcess>(world_->In(
        world_->machine, {path, udp ? "pace-udp" : "pace", world_->remoteAddr, udp ? "5301" : "5201",
                          std::to_string(kRate), std::to_string(secs)})));
    auto l = apps_.back()->ReadLine(seconds(10));
    EXPECT_TRUE(l && l->rfind("connected ", 0) == 0) << apps_.back()->Stderr();
    if (!l || l->rfind("connected ", 0) != 0) return 0;
    // The port follows the ten characters of "connected ", so "connected 40312" gives 40312. A
    // failed start returns 0, which the callers reject.
    const uint16_t port = static_cast<uint16_t>(std::stoi(l->substr(10)));
    // The rule can only be added once the port is known, so bytes sent before this point are not
    // in the tally. Its comment, such as "p40312", is the key by which Reached() finds it again.
    EXPECT_EQ(run(world_->In(world_->remote, {kNft, fmt::format("add rule inet tally c ip saddr {} {} sport {} "
                                                                "counter comment \"p{}\"",
                                                                world_->machineAddr, udp ? "udp" : "tcp", port, port)})),
              0);
    return port;
  }
  // Bytes from that port that reached the remote host so far.
  uint64_t Reached(uint16_t port) {
    const Json j = Json::parse(capture(world_->In(world_->remote, {kNft, "-j", "list", "table", "inet", "tally"})),
                               nullptr, false);
    // Parsing is told not to throw, so unreadable output arrives as a discarded value. The result
    // is 0 then, as it is for a port without a rule.
    if (j.is_discarded()) return 0;
    for (const Json& item : j["nftables"]) {
      // The listing also holds entries for the table and the chain, which have no "rule" key and
      // are passed over.
      if (!item.contains("rule") || item["rule"].value("comment", "") != fmt::format("p{}", port)) continue;
      for (const Json& e : item["rule"]["expr"]) {
        if (e.contains("counter")) return e["counter"].value("bytes", uint64_t{0});
      }
    }
    return 0;
  }
  std::string Ruleset() { return capture(world_->In(world_->machine, {kNft, "list", "ruleset"})); }

  std::vector<std::unique_ptr<ChildProcess>> servers_, apps_;
  std::unique_ptr<ChildProcess> driver_;
};

std::string blockApp(const std::string& path, const char* proto) {
  // Doubled braces are fmt's escape for literal ones. The protocol goes in unquoted, as a JSON
  // number: "6" for TCP, "17" for UDP.
  return fmt::format(R"({{"enforce":true,"blocks":[{{"app":{{"path":"{}"}},"proto":{},"inbound":false}}]}})", path,
                     proto);
}

TEST_F(EnforceTest, ABlockCutsAnAppsOpenConnectionWithinTwoSecondsAndNoOtherApp) {
  struct Case {
    const char* name;
    bool udp;
  };
  for (const Case& c : {Case{"tcp", false}, Case{"udp", true}}) {
    SCOPED_TRACE(c.name);
    StartDriver();
    const std::string blocked = App(std::string("blocked-") + c.name), other = App(std::string("other-") + c.name);
    const uint16_t bp = Pace(blocked, c.udp), op = Pace(other, c.udp);
    ASSERT_TRUE(bp && op);
    std::this_thread::sleep_for(milliseconds(1500));  // the sampler sees both
    Apply(blockApp(blocked, c.udp ? "17" : "6"));
    std::this_thread::sleep_for(seconds(2));
    // Both tallies are read after the two seconds allowed for the cut. From here the blocked port
    // must not gain a single byte, while the other app offers about 600,000 in three seconds and
    // needs only more than 200,000 to pass.
    const uint64_t b0 = Reached(bp), o0 = Reached(op);
    std::this_thread::sleep_for(seconds(3));
    EXPECT_EQ(Reached(bp), b0) << "payload of the blocked app reached the remote host";
    EXPECT_GT(Reached(op) - o0, kRate) << "the other app was cut too";
    ASSERT_TRUE(driver_->SendLine("close"));
    auto l = driver_->ReadLine(seconds(20));
    EXPECT_TRUE(l && *l == "closed") << driver_->Stderr();
    EXPECT_EQ(Ruleset().find("rarorere"), std::string::npos) << "the table outlived the backend";
    driver_.reset();
    apps_.clear();
  }
}

TEST_F(EnforceTest, ANewConnectionOfABlockedAppCarriesAtMostAboutASecond) {
  StartDriver();
  const std::string app = App("late-app");
  Apply(blockApp(app, "6"));
  const uint16_t port = Pace(app);
  ASSERT_TRUE(port);
  std::this_thread::sleep_for(seconds(4));
  const uint64_t got = Reached(port);
  std::printf("a new connection of a blocked app carried %llu bytes (%.2f s at %llu B/s)\n",
              static_cast<unsigned long long>(got), static_cast<double>(got) / kRate,
              static_cast<unsigned long long>(kRate));
  // The limit is 300,000 + 64,000 = 364,000 bytes, about 1.8 seconds of the offered rate.
  EXPECT_LE(got, kRate * 3 / 2 + 64'000) << "more than about a second got through";
  // The app paces for 15 seconds, so it is still trying to send during this second check, and an
  // unchanged tally means the cut holds.
  const uint64_t later = Reached(port);
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(Reached(port), later);
}

TEST_F(EnforceTest, ZoneSwitchesDefaultDenyAndAnAllowDecideWhatPasses) {
  StartDriver();
  struct Case {
    std::string name;
    std::string policy;  // "%s": the app's path
    bool cut;
  };
  // fmt leaves "%s" alone, so it survives until the loop puts in the path, which differs for each
  // case.
  const std::string allowRemote = fmt::format(R"("allows":[{{"app":{{"path":"%s"}},"remote":["{}/32"]}}])",
                                              world_->remoteAddr);
  const Case cases[] = {
      {"block all", R"({"enforce":true,"blockAll":true})", true},
      {"block LAN (the remote host is on it)", R"({"enforce":true,"blockLan":true})", true},
      {"block internet (it is not)", R"({"enforce":true,"blockInternet":true})", false},
      {"default deny", R"({"enforce":true,"defaultDeny":true})", true},
      {"an allow opens default deny", R"({"enforce":true,"defaultDeny":true,)" + allowRemote + "}", false},
      {"an allow opens block all", R"({"enforce":true,"blockAll":true,)" + allowRemote + "}", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path for each case keeps the apps of earlier cases out of the result.
    const std::string app = App(fmt::format("zone-app-{}", n++));
    // Ten seconds outlast the 5.5 seconds of sleeps below, so a still tally cannot come from an
    // app that had finished.
    const uint16_t port = Pace(app, false, 10);
    ASSERT_TRUE(port);
    std::this_thread::sleep_for(milliseconds(1500));
    std::string policy = c.policy;
    for (size_t at = policy.find("%s"); at != std::string::npos; at = policy.find("%s")) policy.replace(at, 2, app);
    Apply(policy);
    std::this_thread::sleep_for(seconds(2));
    const uint64_t before = Reached(port);
    std::this_thread::sleep_for(seconds(2));
    const uint64_t moved = Reached(port) - before;
    if (c.cut) {
      EXPECT_EQ(moved, 0u);
    } else {
      // About 400,000 bytes are offered in the two seconds; a quarter of that is enough to show
      // the traffic passes.
      EXPECT_GT(moved, kRate / 2);
    }
    // Enforcement is lifted before the next case, whose app must connect and send freely until its
    // own policy is applied.
    Apply(R"({"enforce":false})");
    apps_.clear();
  }
}

TEST_F(EnforceTest, AKilledDriversTableGoesAtTheNextStartOrByCleanupAndNothingElse) {
  // A foreign table stands for other software's rules. Its counter matches a documentation address
  // that the test sends nothing to, so it stays at zero and the ruleset text can be compared
  // exactly.
  ASSERT_EQ(run(world_->In(world_->machine,
                           {kNft, "add table ip other; add chain ip other c { type filter hook output priority 10; "
                                  "policy accept; }; add rule ip other c ip daddr 192.0.2.1 counter"})),
            0);
  const std::string before = Ruleset();
  ASSERT_NE(before.find("table ip other"), std::string::npos);
  struct Case {
    const char* name;
    bool byCleanup;
  };
  for (const Case& c : {Case{"next start", false}, Case{"cleanup command", true}}) {
    SCOPED_TRACE(c.name);
    StartDriver();
    Apply(R"({"enforce":true,"blockLan":true,"defaultDeny":true})");
    ASSERT_NE(Ruleset().find("table inet rarorere"), std::string::npos);
    ::kill(driver_->pid(), SIGKILL);
    (void)driver_->Wait(seconds(10));
    // SIGKILL leaves the driver no chance to run its closing code, and nftables tables stay in the
    // kernel after the process that added them.
    driver_.reset();
    EXPECT_NE(Ruleset().find("table inet rarorere"), std::string::npos) << "a killed driver cannot clean up";
    if (c.byCleanup) {
      ChildProcess cleanup(InMachine({RR_BINARY, "cleanup"}));
      EXPECT_EQ(cleanup.Wait(seconds(60)), 0) << cleanup.Stderr();
    } else {
      // No policy is sent after this start, so the old table has to be gone by the time the driver
      // says "started".
      StartDriver();
    }
    // Comparing the full text shows both that the backend's table is gone and that the foreign one
    // is untouched.
    EXPECT_EQ(Ruleset(), before);
    driver_.reset();
  }
}

}  // namespace
}  // namespace rr::linuxmon
