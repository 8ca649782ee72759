// Network identity on Linux: the default route and tunnels on the real
// kernel (in a network namespace of a child process, as root), and the
// Wi-Fi name from the simulated iw.
#include "sysnet/netid_linux.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysnet/host.h"
#include "sysnet/runner.h"

namespace rr::sysnet {
namespace {

// Runs `setup` (shell lines of ip commands) in a fresh network namespace of
// a child process, then reads the default route there. The answer as
// "interface|gateway|tunnel|ethernet", or "error: ..." / "setup failed".
std::string routeIn(const std::string& setup) {
  // The child's answer has to travel through a pipe, as the two processes share no memory after
  // the fork.
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    // Only the child changes namespace, so the links and routes made by setup leave the machine's
    // own network alone and vanish with the child.
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "unshare failed";
    } else if (std::system(("set -e; PATH=/usr/sbin:/sbin:/usr/bin:/bin; " + setup).c_str()) != 0) {
      out = "setup failed";
    } else {
      base::Result<LinuxDefaultRoute> r = readLinuxDefaultRoute();
      out = r.ok() ? r->interface + "|" + r->gateway + "|" + (r->tunnel ? "tunnel" : "-") + "|" +
                         (r->ethernet ? "ethernet" : "-")
                   : "error: " + r.error().message();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  // End of file arrives only when no write end is open, so the parent must have closed its own
  // copy before this loop, or it would wait forever.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(LinuxNetworkTest, DefaultRouteAndTunnelsOnTheKernel) {
  if (::geteuid() != 0) {
    // A skip under CI would look like a pass, so missing root is a failure there.
    if (std::getenv("CI") != nullptr) FAIL() << "must run as root under CI";
    GTEST_SKIP() << "needs root for a network namespace";
  }
  const std::string lan =
      "ip link set lo up; ip link add lan0 type veth peer name lan1; ip link set lan0 up; ip link set lan1 up; "
      "ip addr add 10.214.0.2/24 dev lan0; ";
  const std::string tun = "ip tuntap add dev tun7 mode tun; ip link set tun7 up; ip addr add 10.215.0.2/24 dev tun7; ";
  struct Case {
    std::string name, setup, want;
  };
  const Case cases[] = {
      {"no default route", "ip link set lo up", "||-|-"},
      {"wired", lan + "ip route add default via 10.214.0.1", "lan0|10.214.0.1|-|ethernet"},
      {"the lowest metric wins",
       lan + "ip link add lan2 type veth peer name lan3; ip link set lan2 up; ip link set lan3 up; "
             "ip addr add 10.216.0.2/24 dev lan2; "
             "ip route add default via 10.216.0.1 metric 50; ip route add default via 10.214.0.1 metric 10",
       "lan0|10.214.0.1|-|ethernet"},
      {"default route moved onto a tun", lan + tun + "ip route add default dev tun7", "tun7||tunnel|-"},
      {"half routes on a tun over a wired default",
       lan + tun + "ip route add default via 10.214.0.1; ip route add 0.0.0.0/1 dev tun7; "
                   "ip route add 128.0.0.0/1 dev tun7",
       "tun7||tunnel|-"},
      {"one half route is not a VPN",
       lan + tun + "ip route add default via 10.214.0.1; ip route add 0.0.0.0/1 dev tun7",
       "lan0|10.214.0.1|-|ethernet"},
  };
  for (const Case& c : cases) EXPECT_EQ(routeIn(c.setup), c.want) << c.name;
}

TEST(LinuxNetworkTest, WifiNameFromTheSimulatedIw) {
  char tmpl[] = "/tmp/rr-iw-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, scenario = dir + "/scenario";
  Host h;
  auto runner = std::make_shared<base::CommandRunner>(ToolOptions());
  std::vector<std::string> env;
  // The environment set on the runner replaces the inherited one, so the current variables are
  // copied before the scenario path is added.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("RR_SIM_SCENARIO=" + scenario);
  runner->environment = env;
  runner->toolPaths[kIwPath] = std::string(RR_BINARY_DIR) + "/sim/iw";
  h.runner = runner;
  struct Case {
    std::string name, scenario, iface, want;
  };
  // The name may contain spaces, must belong to the interface asked for, and is empty rather than
  // an error when iw fails.
  const Case cases[] = {
      {"connected", "net airport wlan0 Home Net\n", "wlan0", "Home Net"},
      {"another interface", "net airport wlan1 Office\n", "wlan0", ""},
      {"iw fails", "net airport wlan0 Home\nnet fail iw 237 command failed: No such device (-19)\n", "wlan0", ""},
  };
  for (const Case& c : cases) {
    // The temporary stream closes at the end of this statement, so the scenario is on disk before
    // iw reads it.
    std::ofstream(scenario) << c.scenario;
    EXPECT_EQ(linuxWifiName(h, base::Background(), c.iface), c.want) << c.name;
  }
  // The Host shares this runner, so the change reaches h as well.
  runner->toolPaths[kIwPath] = dir + "/no-iw-here";
  EXPECT_EQ(linuxWifiName(h, base::Background(), "wlan0"), "") << "without iw";
  EXPECT_EQ(parseIwLink("Not connected.\n"), "");
  // Spaces around the name are trimmed and its non-ASCII bytes kept.
  EXPECT_EQ(parseIwLink("Connected to 02:00 (on wlan0)\n\tSSID:   café  \n\tfreq: 2412\n"), "café");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace rr::sysnet
