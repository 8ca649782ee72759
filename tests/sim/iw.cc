// Simulated iw: answers "iw dev IFACE link" from the network of the scenario
// (see net_scenario.h): an interface named by "net airport IFACE SSID" is
// connected to that network; any other is not connected.
#include "net_scenario.h"

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  rr::sim::NetScenario sc = rr::sim::loadNetScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  if (a.size() != 3 || a[0] != "dev" || a[2] != "link") {
    std::fprintf(stderr, "iw: unexpected arguments\n");
    return 64;
  }
  if (int st = rr::sim::netMisbehave(sc, "iw"); st >= 0) return st;
  auto it = sc.airport.find(a[1]);
  if (it == sc.airport.end()) {
    std::printf("Not connected.\n");
    return 0;
  }
  std::printf("Connected to 02:00:00:00:01:00 (on %s)\n", a[1].c_str());
  std::printf("\tSSID: %s\n\tfreq: 5180\n\tRX: 1000 bytes (10 packets)\n\tTX: 900 bytes (9 packets)\n",
              it->second.c_str());
  std::printf("\tsignal: -40 dBm\n\trx bitrate: 866.7 MBit/s\n\n\tbss flags:\tshort-slot-time\n\tdtim period:\t1\n");
  return 0;
}
