// The current network's identity: over a fake runner with captured outputs,
// and over the simulated tools through the real runner.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sysnet/captures.h"
#include "base/fake_runner.h"
#include "sysnet/host.h"
#include "sysnet/sim_network.h"
#include "temp_dir.h"

extern char** environ;

namespace rr::sysnet {
namespace {

namespace cap = captures;

// These lines serve as keys of the fake's answer table and as the expected call log. They must
// therefore match path and arguments exactly, joined by single spaces.
constexpr const char* kRoute = "/sbin/route -n get default";
constexpr const char* kNetstat = "/usr/sbin/netstat -rn -f inet";
constexpr const char* kPorts = "/usr/sbin/networksetup -listallhardwareports";

std::string summaryOf(const std::string& iface) { return "/usr/sbin/ipconfig getsummary " + iface; }
std::string airportOf(const std::string& iface) { return "/usr/sbin/networksetup -getairportnetwork " + iface; }

struct Answer {
  // Left implicit so that a table entry can be just the output text in braces. One string means
  // success, and a second one makes the command fail with that text.
  Answer(std::string o, std::string e = "") : out(std::move(o)), err(std::move(e)) {}
  std::string out;
  std::string err;  // non-empty: the command fails
};

struct Case {
  // Leaving out the last argument leaves the call list unchecked, for cases where only the
  // resulting identity matters.
  Case(std::string n, std::map<std::string, Answer> a, Network w, std::vector<std::string> c = {})
      : name(std::move(n)), answers(std::move(a)), want(std::move(w)), calls(std::move(c)) {}
  std::string name;
  std::map<std::string, Answer> answers;
  Network want;
  std::vector<std::string> calls;  // checked when not empty
};

// A fake whose commands missing from its table fail as missing programs.
std::shared_ptr<base::testing::FakeRunner> newFake() {
  auto r = std::make_shared<base::testing::FakeRunner>();
  // A case therefore lists only the tools it wants to work; any other command fails as if the
  // program were not there.
  r->FailUnknown();
  return r;
}

Host hostWith(std::shared_ptr<base::Runner> runner) {
  Host h;
  // Fixing the system name sends the query down the macOS path on whichever system the tests run.
  h.os = "darwin";
  h.runner = std::move(runner);
  return h;
}

// The recorded calls show the order of the questions: route, netstat, then the port listing once
// an interface is known. The summary follows for wifi, or when the listing does not settle the
// kind, and the airport query only when the summary gives no name. Wired and iPhone ports stop
// after the listing, and without an interface only the first two commands run.
TEST(CurrentNetworkTest, ScenariosOverAFakeRunner) {
  const std::string wifiSummary = summaryOf("en0");
  // The expected values are the network name, interface, gateway, kind and whether a tunnel takes
  // the traffic. With the default on utun4, an unscoped physical row wins over a scoped one even
  // when it comes later: en0 is chosen although en7 stands above it. If all physical rows are
  // scoped, the first wins. A link#6 gateway is no address, so the gateway stays empty while the
  // interface is kept. When route fails, the netstat row alone still names en8.
  const std::vector<Case> cases = {
      {"wifi with its name",
       {{kRoute, {cap::kRouteGetEn0}}, {kNetstat, {cap::kNetstatPlain}}, {kPorts, {cap::kHardwarePorts}},
        {wifiSummary, {cap::kSummaryWiFi}}},
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", false},
       {kRoute, kNetstat, kPorts, wifiSummary}},
      {"wired ethernet asks no wifi questions",
       {{kRoute, {"gateway: 10.0.1.1\ninterface: en7\n"}},
        {kNetstat, {"Destination Gateway Flags Netif\ndefault 10.0.1.1 UGScg en7\n"}},
        {kPorts, {cap::kHardwarePorts}}},
       {"", "en7", "10.0.1.1", "ethernet", false},
       {kRoute, kNetstat, kPorts}},
      {"vpn on the two halves keeps the physical route",
       {{kRoute, {cap::kRouteGetEn0}}, {kNetstat, {cap::kNetstatVPNHalves}}, {kPorts, {cap::kHardwarePorts}},
        {wifiSummary, {cap::kSummaryWiFi}}},
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", true}},
      {"default on utun4 takes the first scoped physical row",
       {{kRoute, {cap::kRouteGetUtun4}}, {kNetstat, {cap::kNetstatUtun4Default}}, {kPorts, {cap::kHardwarePorts}}},
       {"", "en7", "10.0.1.1", "ethernet", true}},
      {"default on utun4 prefers an unscoped physical row",
       {{kRoute, {cap::kRouteGetUtun4}},
        {kNetstat,
         {"Destination Gateway Flags Netif\ndefault link#23 UCSg utun4\ndefault 10.0.1.1 UGScIg en7\n"
          "default 192.168.1.1 UGScg en0\n"}},
        {kPorts, {cap::kHardwarePorts}},
        {wifiSummary, {cap::kSummaryWiFi}}},
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", true}},
      {"default on utun4 without a physical route",
       {{kRoute, {cap::kRouteGetUtun4}},
        {kNetstat, {"Destination Gateway Flags Netif\ndefault link#23 UCSg utun4\ndefault link#9 UCSIg utun2\n"}}},
       {"", "", "", "other", true},
       {kRoute, kNetstat}},
      {"a physical row through a link has no gateway",
       {{kRoute, {"", "exit status 1"}},
        {kNetstat, {"Destination Gateway Flags Netif\ndefault link#6 UCSg en8\n"}},
        {kPorts, {cap::kHardwarePorts}}},
       {"", "en8", "", "ethernet", false}},
      {"link gateway from route get",
       {{kRoute, {"gateway: link#6\ninterface: en0\n"}}, {kPorts, {cap::kHardwarePorts}},
        {wifiSummary, {cap::kSummaryWiFi}}},
       {"Office-WiFi", "en0", "", "wifi", false}},
      {"hidden name falls back to the airport query",
       {{kRoute, {cap::kRouteGetEn0}}, {kPorts, {cap::kHardwarePorts}}, {wifiSummary, {cap::kSummaryRedacted}},
        {airportOf("en0"), {"Current Wi-Fi Network: Office-WiFi\n"}}},
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", false},
       {kRoute, kNetstat, kPorts, wifiSummary, airportOf("en0")}},
      {"hidden name and no network line",
       {{kRoute, {cap::kRouteGetEn0}}, {kPorts, {cap::kHardwarePorts}}, {wifiSummary, {cap::kSummaryRedacted}},
        {airportOf("en0"), {"You are not associated with an AirPort network.\n"}}},
       {"", "en0", "192.168.1.1", "wifi", false}},
      {"airport error line counts as a failure",
       {{kRoute, {cap::kRouteGetEn0}}, {kPorts, {cap::kHardwarePorts}}, {wifiSummary, {"", "exit status 1"}},
        {airportOf("en0"), {"Current Wi-Fi Network: X\n** Error: Error obtaining wireless information.\n"}}},
       {"", "en0", "192.168.1.1", "wifi", false}},
      {"unlisted interface takes its kind from the summary",
       {{kRoute, {"gateway: 10.1.1.1\ninterface: en12\n"}}, {kPorts, {cap::kHardwarePorts}},
        {summaryOf("en12"), {cap::kSummaryEthernet}}},
       {"", "en12", "10.1.1.1", "ethernet", false}},
      {"failed port listing: the summary decides, wifi with its name",
       {{kRoute, {cap::kRouteGetEn0}}, {kPorts, {"** Error: The operation couldn't be completed.\n"}},
        {wifiSummary, {cap::kSummaryWiFi}}},
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", false}},
      {"iphone usb is other and asks nothing more",
       {{kRoute, {"gateway: 172.20.10.1\ninterface: en9\n"}}, {kPorts, {cap::kHardwarePorts}}},
       {"", "en9", "172.20.10.1", "other", false},
       {kRoute, kNetstat, kPorts}},
      {"unknown kind everywhere",
       {{kRoute, {"gateway: 10.1.1.1\ninterface: en12\n"}}, {summaryOf("en12"), {"<dictionary> {\n}\n"}}},
       {"", "en12", "10.1.1.1", "other", false}},
      {"every tool missing", {}, {"", "", "", "other", false}, {kRoute, kNetstat}},
      {"every tool printing junk",
       {{kRoute, {"\x01\xff\xfe\ngateway\n::\n"}},
        {kNetstat, {"\xff\xff Destination\n\x01"}},
        {kPorts, {"\x00\x01"}}},
       {"", "", "", "other", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new fake, so neither answers nor recorded calls carry over to the next.
    auto runner = newFake();
    for (const auto& [line, a] : c.answers) runner->Answer(line, a.out, a.err);
    NetworkResult r = hostWith(runner).CurrentNetwork(base::Background());
    // Failing or garbled tools are not reported as an error: the identity only comes out with
    // fewer fields, down to kind "other" and nothing else.
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.network, c.want) << *base::json::Encode(r.network);
    if (!c.calls.empty()) {
      EXPECT_EQ(runner->Lines(), c.calls);
    }
  }
}

TEST(CurrentNetworkTest, OtherSystemsAreNotSupported) {
  Host h = hostWith(newFake());
  h.os = "plan9";
  NetworkResult r = h.CurrentNetwork(base::Background());
  // Even with an error the network is filled in, with kind "other", so a caller can use it without
  // a special case.
  EXPECT_EQ(r.network, (Network{"", "", "", "other", false}));
  EXPECT_EQ(r.error.message(), "network identity on plan9: sysnet: not supported on this system");
  // The message names the system, and the error must still match the general one beneath it.
  EXPECT_TRUE(base::Is(r.error, ErrNotSupported));
}

TEST(HostTest, RunWithoutARunnerFails) {
  Host h;
  // A Host made without NewHost has no runner. The call must come back with an error naming the
  // full command line.
  base::CommandResult r = h.run(base::Background(), "/sbin/route", {"-n", "get", "default"});
  EXPECT_EQ(r.error.message(), "/sbin/route -n get default: no Runner configured");
}

TEST(HostTest, RunKeepsTheOutputOfAFailedCommand) {
  auto runner = newFake();
  // The failure says "Operation not permitted" in its text, and run has to turn that into an error
  // matching ErrNeedAdmin.
  runner->Answer("/bin/tool -x", "partial\n", "exit status 2: tool: Operation not permitted");
  base::CommandResult r = hostWith(runner).run(base::Background(), "/bin/tool", {"-x"});
  EXPECT_EQ(r.out, "partial\n");
  // The message is built from the command line, the runner's error and the trimmed output, while
  // r.out keeps the output as printed, newline included.
  EXPECT_EQ(r.error.message(), "/bin/tool -x: exit status 2: tool: Operation not permitted: partial");
  EXPECT_TRUE(base::Is(r.error, base::ErrNeedAdmin));
}

TEST(HostTest, NetworksetupErrorLinesFailTheRun) {
  auto runner = newFake();
  // The fake answers with success here, so the "** Error" line in the output is the only sign that
  // the command failed.
  runner->Answer(airportOf("en5"), "en5 is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n");
  runner->Answer(kPorts, cap::kHardwarePorts);
  Host h = hostWith(runner);
  base::CommandResult bad = h.networksetup(base::Background(), {"-getairportnetwork", "en5"});
  // The error line comes first as the reason, followed by the whole output with its lines joined
  // by " | ".
  EXPECT_EQ(bad.error.message(),
            "/usr/sbin/networksetup -getairportnetwork en5: ** Error: Error obtaining wireless information.: "
            "en5 is not a Wi-Fi interface. | ** Error: Error obtaining wireless information.");
  EXPECT_NE(bad.out.find("not a Wi-Fi interface"), std::string::npos);
  // The same wrapper must let a listing without an error line through as a success.
  EXPECT_TRUE(h.networksetup(base::Background(), {"-listallhardwareports"}).error.ok());
}

TEST(HostTest, NewHostAndLocal) {
  Host h = NewHost();
#ifdef __APPLE__
  EXPECT_EQ(h.os, "darwin");
#else
  EXPECT_EQ(h.os, "linux");
  // Linux reads its identity from the kernel, never with the macOS tools.
  EXPECT_FALSE(h.CurrentNetwork(base::Background()).error);
#endif
  ASSERT_NE(h.runner, nullptr);
  auto* exec = dynamic_cast<base::CommandRunner*>(h.runner.get());
  ASSERT_NE(exec, nullptr);
  // The default runner is the real one and carries no timeout of its own.
  EXPECT_EQ(exec->timeout, base::Duration::zero());
  // One instance, also when first asked from several threads.
  std::vector<const Host*> seen(8);
  std::vector<std::thread> ts;
  // Each thread writes only its own slot of a vector that does not grow, so no lock is needed. The
  // joins come before the slots are read.
  for (size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&, i] { seen[i] = &Local(); });
  for (auto& t : ts) t.join();
  for (const Host* p : seen) EXPECT_EQ(p, &Local());
}

// The simulated Mac: the real runner running the simulated tools, driven
// by a scenario file the test rewrites.
class SimNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner receives only the path; the file appears later, when a test calls Write.
    runner_ = testing::SimNetworkRunner(scenario_);
    host_ = hostWith(runner_);
  }
  void Write(const std::string& text) { rr::testing::ReplaceFile(scenario_, text); }

  rr::testing::TempDir tmp_{"simnet"};
  // Must stay below tmp_: members are initialised in the order of their declaration, and this one
  // uses the folder's path.
  const std::string scenario_ = tmp_.path() + "/scenario";
  // Kept under its concrete type so that a test can change the timeout. host_ shares the same
  // object and sees the change.
  std::shared_ptr<base::CommandRunner> runner_;
  Host host_;
};

// These ports go in front of each scenario, which is why the scenarios name only routes, summaries
// and faults. The last line needs its newline because the scenario text is appended directly.
constexpr const char* kSimPorts =
    "net port en0 Wi-Fi\n"
    "net port en7 Thunderbolt Ethernet Slot 1\n"
    "net port en9 iPhone USB\n";

TEST_F(SimNetworkTest, ScenariosThroughTheRealRunner) {
  struct SimCase {
    std::string name, scenario;
    Network want;
  };
  // A "net route" line gives destination, gateway, flags and interface, as in the netstat table.
  // The fault lines show which source steps in: with route failing, netstat still gives en7, but
  // with both printing junk nothing is left. With ipconfig printing junk, the port listing gives
  // the kind and the airport query the name Home. With networksetup printing errors, the summary
  // supplies both kind and name.
  const std::vector<SimCase> cases = {
      {"wifi on en0",
       "net route default 192.168.1.1 UGScg en0\nnet summary en0 WiFi Office-WiFi\n",
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", false}},
      {"wired ethernet", "net route default 10.0.1.1 UGScg en7\n", {"", "en7", "10.0.1.1", "ethernet", false}},
      {"vpn on the two halves",
       "net route 0/1 10.8.0.1 UGScg utun3\nnet route default 192.168.1.1 UGScg en0\n"
       "net route default link#23 UCSIg utun3\nnet route 128.0/1 10.8.0.1 UGSc utun3\n"
       "net default en0 192.168.1.1\nnet summary en0 WiFi Office-WiFi\n",
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", true}},
      {"default only on utun4",
       "net route default link#23 UCSg utun4\nnet route default 10.0.1.1 UGScIg en7\n",
       {"", "en7", "10.0.1.1", "ethernet", true}},
      {"hidden name", "net route default 192.168.1.1 UGScg en0\nnet summary en0 WiFi <redacted>\nnet airport en0 Attic\n",
       {"Attic", "en0", "192.168.1.1", "wifi", false}},
      {"hidden name, not associated", "net route default 192.168.1.1 UGScg en0\nnet summary en0 WiFi <redacted>\n",
       {"", "en0", "192.168.1.1", "wifi", false}},
      {"no route at all", "", {"", "", "", "other", false}},
      {"route failing", "net route default 10.0.1.1 UGScg en7\nnet fail route 1 route: must be root\n",
       {"", "en7", "10.0.1.1", "ethernet", false}},
      {"netstat and route printing junk", "net route default 10.0.1.1 UGScg en7\nnet junk route\nnet junk netstat\n",
       {"", "", "", "other", false}},
      {"ipconfig printing junk", "net route default 192.168.1.1 UGScg en0\nnet junk ipconfig\nnet airport en0 Home\n",
       {"Home", "en0", "192.168.1.1", "wifi", false}},
      {"networksetup error lines",
       "net route default 192.168.1.1 UGScg en0\nnet summary en0 WiFi Office-WiFi\n"
       "net nserror ** Error: The operation couldn't be completed.\n",
       {"Office-WiFi", "en0", "192.168.1.1", "wifi", false}},
  };
  for (const SimCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole file is replaced, so a fault such as "net junk" from one case cannot reach the
    // next.
    Write(std::string(kSimPorts) + c.scenario);
    NetworkResult r = host_.CurrentNetwork(base::Background());
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.network, c.want) << *base::json::Encode(r.network);
  }
}

TEST_F(SimNetworkTest, AHangingToolIsKilledAtItsDeadline) {
  // Without this short limit the hanging tool would hold up the test; host_ uses the same runner,
  // so it applies to both calls below.
  runner_->timeout = std::chrono::milliseconds(200);
  Write(std::string(kSimPorts) + "net route default 10.0.1.1 UGScg en7\nnet hang route\n");
  auto start = std::chrono::steady_clock::now();
  // Run directly first, because CurrentNetwork returns no error for a failed tool and would hide
  // the missed deadline.
  base::CommandResult r = host_.run(base::Background(), kRoutePath, {"-n", "get", "default"});
  EXPECT_EQ(r.error.message(), "/sbin/route -n get default: context deadline exceeded (signal: killed)");
  EXPECT_TRUE(base::Is(r.error, base::ErrDeadlineExceeded));
  // The identity goes on without the hung tool.
  NetworkResult n = host_.CurrentNetwork(base::Background());
  // The interface and gateway come from the netstat table and the kind from the port listing,
  // neither of which hangs.
  EXPECT_EQ(n.network, (Network{"", "en7", "10.0.1.1", "ethernet", false}));
  // Route hangs twice, once in each call, which costs about 2 x 200 ms. The 5 s bound leaves room
  // for starting the other tools and still fails if a hang is not cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace rr::sysnet
