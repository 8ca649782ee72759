// Simulated netstat: answers "netstat -rn -f inet" with the routes of the
// scenario (see net_scenario.h) under the usual section headers.
#include "net_scenario.h"

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  rr::sim::NetScenario sc = rr::sim::loadNetScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  if (a != std::vector<std::string>{"-rn", "-f", "inet"}) {
    std::fprintf(stderr, "netstat: unexpected arguments\n");
    return 64;
  }
  if (int st = rr::sim::netMisbehave(sc, "netstat"); st >= 0) return st;
  std::printf("Routing tables\n\nInternet:\n");
  std::printf("%-18s %-18s %-10s %10s %6s\n", "Destination", "Gateway", "Flags", "Netif", "Expire");
  for (const auto& r : sc.routes) {
    std::printf("%-18s %-18s %-10s %10s %6s\n", r.dest.c_str(), r.gateway.c_str(), r.flags.c_str(), r.netif.c_str(),
                r.gateway.rfind("link#", 0) == 0 ? "!" : "");
  }
  return 0;
}
