// Simulated route: answers "route -n get default" from the network of the
// scenario (see net_scenario.h).
#include "net_scenario.h"

// The order of checks decides the outcome: wrong arguments give 64 before any scripted
// misbehaviour applies, and a missing default route gives 1.
int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  rr::sim::NetScenario sc = rr::sim::loadNetScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  if (a != std::vector<std::string>{"-n", "get", "default"}) {
    std::fprintf(stderr, "route: unexpected arguments\n");
    return 64;
  }
  // A negative result means carry on; zero or more ends the run with that status, so even 0 skips
  // the normal answer.
  if (int st = rr::sim::netMisbehave(sc, "route"); st >= 0) return st;
  std::string iface = sc.defaultIface, gateway = sc.defaultGateway;
  if (!sc.haveDefault) {
    for (const auto& r : sc.routes) {
      if (r.dest == "default" && r.flags.find('I') == std::string::npos) {
        iface = r.netif;
        gateway = r.gateway;
        break;
      }
    }
  }
  // Also reached when an explicit default names no interface.
  if (iface.empty()) {
    std::fprintf(stderr, "route: writing to routing socket: not in table\n");
    return 1;
  }
  std::printf("   route to: default\ndestination: default\n       mask: default\n");
  // A default without a gateway omits this line entirely.
  if (!gateway.empty()) std::printf("    gateway: %s\n", gateway.c_str());
  std::printf("  interface: %s\n", iface.c_str());
  std::printf("      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n");
  std::printf(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n");
  std::printf("       0         0         0         0         0         0      1500         0\n");
  return 0;
}
