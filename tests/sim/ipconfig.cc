// Simulated ipconfig: "ipconfig getsummary IFACE" prints the interface's
// summary from the scenario (see net_scenario.h) as the indented property
// list of the real tool.
#include "net_scenario.h"

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  rr::sim::NetScenario sc = rr::sim::loadNetScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  if (a.size() != 2 || a[0] != "getsummary") {
    std::fprintf(stderr, "usage: ipconfig getsummary <interface>\n");
    return 64;
  }
  if (int st = rr::sim::netMisbehave(sc, "ipconfig"); st >= 0) return st;
  auto it = sc.summaries.find(a[1]);
  if (it == sc.summaries.end()) {
    std::fprintf(stderr, "ipconfig: getsummary %s failed\n", a[1].c_str());
    return 1;
  }
  std::printf("<dictionary> {\n");
  std::printf("  IPv4 : <array> {\n    0 : <dictionary> {\n      Addresses : <array> {\n"
              "        0 : 192.168.1.20\n      }\n      ConfigMethod : DHCP\n    }\n  }\n");
  std::printf("  InterfaceType : %s\n  LinkStatusActive : TRUE\n", it->second.type.c_str());
  if (!it->second.ssid.empty()) std::printf("  SSID : %s\n", it->second.ssid.c_str());
  std::printf("}\n");
  return 0;
}
