// Simulated networksetup: "-listallhardwareports" and
// "-getairportnetwork IFACE" from the scenario (see net_scenario.h). Like
// the real tool it reports most errors on standard output with status 0.
#include "net_scenario.h"

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  rr::sim::NetScenario sc = rr::sim::loadNetScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  // The fail, hang and junk modes act before the arguments are examined, so they apply to every
  // command; -1 lets the run continue.
  if (int st = rr::sim::netMisbehave(sc, "networksetup"); st >= 0) return st;
  // An nserror message likewise replaces the answer to whatever command was given, valid or not.
  if (!sc.nsError.empty()) {
    std::printf("%s\n", sc.nsError.c_str());
    return 0;
  }
  if (a == std::vector<std::string>{"-listallhardwareports"}) {
    for (const auto& [dev, name] : sc.ports) {
      std::printf("\nHardware Port: %s\nDevice: %s\nEthernet Address: 3c:22:fb:01:02:03\n", name.c_str(), dev.c_str());
    }
    std::printf("\nVLAN Configurations\n===================\n");
    return 0;
  }
  if (a.size() == 2 && a[0] == "-getairportnetwork") {
    bool wifi = false;
    // The port must be named exactly "Wi-Fi", so an airport line for a device without such a port
    // line still gets the non-Wi-Fi error.
    for (const auto& [dev, name] : sc.ports) wifi = wifi || (dev == a[1] && name == "Wi-Fi");
    if (!wifi) {
      std::printf("%s is not a Wi-Fi interface.\n** Error: Error obtaining wireless information.\n", a[1].c_str());
      return 0;
    }
    auto it = sc.airport.find(a[1]);
    // An airport line with no SSID counts as not associated, the same as no line at all.
    if (it == sc.airport.end() || it->second.empty()) {
      std::printf("You are not associated with an AirPort network.\n");
    } else {
      std::printf("Current Wi-Fi Network: %s\n", it->second.c_str());
    }
    return 0;
  }
  std::printf("** Error: unknown command\n");
  return 0;
}
