// The assembled service on a simulated Mac: the network watch runs the
// simulated route, netstat, networksetup and ipconfig and feeds the engine,
// which switches to the profile bound to the Wi-Fi it finds.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "rpc/served_conn.h"
#include "rpc/server.h"
#include "assembly/setup.h"
#include "base/wait_clock.h"
#include "sysnet/sim_network.h"
#include "temp_dir.h"

extern char** environ;

namespace rr::assembly {
namespace {

constexpr const char* kWired =
    "net port en0 Wi-Fi\n"
    "net port en7 Thunderbolt Ethernet Slot 1\n"
    "net route default 10.0.1.1 UGScg en7\n";
constexpr const char* kOfficeWiFi =
    "net port en0 Wi-Fi\n"
    "net port en7 Thunderbolt Ethernet Slot 1\n"
    "net route default 192.168.7.1 UGScg en0\n"
    "net summary en0 WiFi Office-WiFi\n";

class NetworkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write(kWired);
    host_ = sysnet::NewHost();
    host_.os = "darwin";
    host_.runner = sysnet::testing::SimNetworkRunner(scenario_);
    host_.clock = &clock_;

    server_ = rpc::NewServer();
    server_->Log = base::Logger::Capture();
  }
  void Write(const std::string& text) { rr::testing::ReplaceFile(scenario_, text); }
  // Reads lines until an event with that name arrives; its data.
  std::optional<base::json::Value> NextEvent(rpc::testing::ServedConn& c, const std::string& name) {
    while (auto line = c.ReadLine(std::chrono::seconds(10))) {
      auto v = base::json::Parse(*line);
      if (v.ok() && v->contains("event") && (*v)["event"] == name) return (*v)["data"];
    }
    return std::nullopt;
  }

  rr::testing::TempDir tmp_{"netwatch"};
  const std::string dir_ = tmp_.path();
  const std::string scenario_ = dir_ + "/scenario";
  base::FakeWaitClock clock_;
  sysnet::Host host_;
  std::shared_ptr<rpc::Server> server_;
};

TEST_F(NetworkWatchTest, AProfileBoundToAWiFiBecomesActiveAtTheNextProbe) {
  std::shared_ptr<NetworkQueue> watched;
  SetupOptions opts;
  opts.dataDir = dir_ + "/data";
  opts.engine.runLoops = false;
  NetworkWatch watch = WatchNetworkOf(host_);
  opts.watch = [&](const base::ContextPtr& ctx) { return watched = watch(ctx); };

  rpc::testing::ServedConn client(server_, true);
  auto td = SetupWith(base::Background(), server_, false, opts);
  ASSERT_TRUE(td.ok()) << td.error().message();

  // The first probe, at once: the wired network.
  auto net = NextEvent(client, "network");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->dump(), R"({"gateway":"10.0.1.1","interface":"en7","kind":"ethernet","vpn":false})");
  ASSERT_TRUE(clock_.AwaitIdle(1));
  EXPECT_EQ(clock_.NextDeadline(), clock_.Mono() + std::chrono::seconds(5));

  ASSERT_TRUE(client.SendLine(
      R"({"id":1,"method":"profiles.set","params":{"profiles":[{"id":"default","name":"Normal"},)"
      R"({"id":"office","name":"Office","ssids":["office-wifi"]}],"auto":true}})"));
  auto prof = NextEvent(client, "profile");
  ASSERT_TRUE(prof);
  EXPECT_EQ(*prof, "default") << "not on the office Wi-Fi yet";

  // Still wired at the next probe: nothing to say.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock_.AwaitIdle(1));

  // The Mac joins the office Wi-Fi; the next tick (at most 5 s later) finds
  // it, and the profile follows with the network that explains it.
  Write(kOfficeWiFi);
  clock_.Advance(std::chrono::seconds(5));
  net = NextEvent(client, "network");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->dump(),
            R"({"gateway":"192.168.7.1","interface":"en0","kind":"wifi","ssid":"Office-WiFi","vpn":false})");
  prof = NextEvent(client, "profile");
  ASSERT_TRUE(prof);
  EXPECT_EQ(*prof, "office");

  // Back on the wire: back to the default profile.
  ASSERT_TRUE(clock_.AwaitIdle(1));
  Write(kWired);
  clock_.Advance(std::chrono::seconds(5));
  prof = NextEvent(client, "profile");
  ASSERT_TRUE(prof);
  EXPECT_EQ(*prof, "default");

  (*td)();
  ASSERT_TRUE(watched);
  while (watched->Pop(nullptr)) {
  }
  EXPECT_TRUE(watched->Closed()) << "the teardown ends the watcher";
}

}  // namespace
}  // namespace rr::assembly
