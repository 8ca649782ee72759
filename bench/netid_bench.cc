// The cost of reading the network identity: the parsers alone (a fake runner
// with captured outputs), CurrentNetwork over the simulated tools (each run
// is a process start), and the CPU the watcher costs at the service's 5 s
// interval (one 60 s run, scaled to an hour).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sysnet/captures.h"
#include "base/fake_runner.h"
#include "sysnet/host.h"
#include "sysnet/sim_network.h"
#include "temp_dir.h"

extern char** environ;

namespace rr::sysnet {
namespace {

class SimMac {
 public:
  explicit SimMac(const std::string& scenario) {
    rr::testing::ReplaceFile(tmp_.path() + "/scenario", scenario);
    host.os = "darwin";
    host.runner = testing::SimNetworkRunner(tmp_.path() + "/scenario");
  }
  Host host;

 private:
  rr::testing::TempDir tmp_{"netid-bench"};
};

constexpr const char* kWiFi =
    "net port en0 Wi-Fi\nnet port en7 Thunderbolt Ethernet Slot 1\n"
    "net route default 192.168.1.1 UGScg en0\nnet route 192.168.1 link#6 UCS en0\n"
    "net summary en0 WiFi Office-WiFi\n";
constexpr const char* kHidden =
    "net port en0 Wi-Fi\nnet route default 192.168.1.1 UGScg en0\n"
    "net summary en0 WiFi <redacted>\nnet airport en0 Attic\n";

void BM_CurrentNetworkParsersOnly(benchmark::State& state) {
  auto runner = std::make_shared<base::testing::FakeRunner>();
  runner->Answer("/sbin/route -n get default", captures::kRouteGetEn0);
  runner->Answer("/usr/sbin/netstat -rn -f inet", captures::kNetstatVPNHalves);
  runner->Answer("/usr/sbin/networksetup -listallhardwareports", captures::kHardwarePorts);
  runner->Answer("/usr/sbin/ipconfig getsummary en0", captures::kSummaryWiFi);
  Host h;
  h.os = "darwin";
  h.runner = runner;
  for (auto _ : state) {
    NetworkResult r = h.CurrentNetwork(base::Background());
    benchmark::DoNotOptimize(r);
    if (r.network.ssid != "Office-WiFi") state.SkipWithError("wrong identity");
  }
}
BENCHMARK(BM_CurrentNetworkParsersOnly);

void BM_CurrentNetworkSimulated(benchmark::State& state) {
  SimMac mac(state.range(0) == 0 ? kWiFi : kHidden);
  for (auto _ : state) {
    NetworkResult r = mac.host.CurrentNetwork(base::Background());
    benchmark::DoNotOptimize(r);
    if (r.network.ssid.empty()) state.SkipWithError("no SSID");
  }
  state.SetLabel(state.range(0) == 0 ? "wifi, 4 tools" : "hidden name, 5 tools");
}
BENCHMARK(BM_CurrentNetworkSimulated)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One minute of watching at the service's interval; the counters give the
// CPU seconds per hour of the engine's process and of the tools it starts.
void BM_WatchCPUPerHour(benchmark::State& state) {
  SimMac mac(kWiFi);
  for (auto _ : state) {
    double self0 = cpuSeconds(RUSAGE_SELF), kids0 = cpuSeconds(RUSAGE_CHILDREN);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    auto q = mac.host.WatchNetwork(ctx, std::chrono::seconds(5));
    int delivered = 0;
    while (q->Pop(nullptr)) ++delivered;
    cancel();
    double self = cpuSeconds(RUSAGE_SELF) - self0, kids = cpuSeconds(RUSAGE_CHILDREN) - kids0;
    state.counters["engine_cpu_s_per_hour"] = self * 60;
    state.counters["tools_cpu_s_per_hour"] = kids * 60;
    state.counters["deliveries"] = delivered;
  }
}
BENCHMARK(BM_WatchCPUPerHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace rr::sysnet
