// The network of the simulated Mac, for the fake route, netstat,
// networksetup and ipconfig programs. It lives in the same scenario file as
// the rest (RR_SIM_SCENARIO, see scenario.h), on lines starting with "net";
// each run re-reads the file, so a test changes the network by rewriting it.
//
//   net route DEST GATEWAY FLAGS NETIF   a row of "netstat -rn -f inet", in order
//   net default IFACE [GATEWAY]          what "route -n get default" reports;
//                                        without it, the first "default" row
//                                        without the I flag; with no such row
//                                        route fails ("not in table")
//   net port DEVICE NAME...              a hardware port of networksetup
//   net summary IFACE TYPE [SSID...]     "ipconfig getsummary IFACE": its
//                                        InterfaceType and SSID (<redacted> allowed)
//   net airport IFACE SSID...            what -getairportnetwork IFACE names;
//                                        other Wi-Fi ports are not associated,
//                                        non-Wi-Fi ones print networksetup's error
//   net fail TOOL STATUS MESSAGE...      TOOL (route, netstat, networksetup,
//                                        ipconfig) writes MESSAGE on stderr and
//                                        exits with STATUS
//   net hang TOOL                        TOOL prints nothing until killed
//   net junk TOOL                        TOOL prints binary bytes and a 1 MB line
//   net nserror MESSAGE...               networksetup prints MESSAGE and exits 0
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"

namespace rr::sim {

struct NetRoute {
  std::string dest, gateway, flags, netif;
};

struct NetSummary {
  std::string type, ssid;
};

struct NetScenario {
  std::vector<NetRoute> routes;
  bool haveDefault = false;
  std::string defaultIface, defaultGateway;
  std::vector<std::pair<std::string, std::string>> ports;  // device, name
  std::map<std::string, NetSummary> summaries;
  std::map<std::string, std::string> airport;
  std::map<std::string, Failure> fail;
  std::map<std::string, bool> hang, junk;
  std::string nsError;
};

inline NetScenario loadNetScenario() {
  const char* path = std::getenv("RR_SIM_SCENARIO");
  if (path == nullptr) die("RR_SIM_SCENARIO is not set");
  std::ifstream file(path);
  if (!file) die(std::string("cannot read ") + path);
  NetScenario sc;
  std::string line;
  int lineNo = 0;
  while (std::getline(file, line)) {
    ++lineNo;
    std::istringstream in(line);
    std::string word, kind;
    if (!(in >> word) || word != "net") continue;
    auto bad = [&] { die(std::string(path) + ":" + std::to_string(lineNo) + ": bad line: " + line); };
    if (!(in >> kind)) bad();
    if (kind == "route") {
      NetRoute r;
      if (!(in >> r.dest >> r.gateway >> r.flags >> r.netif)) bad();
      sc.routes.push_back(r);
    } else if (kind == "default") {
      if (!(in >> sc.defaultIface)) bad();
      in >> sc.defaultGateway;
      sc.haveDefault = true;
    } else if (kind == "port") {
      std::string dev;
      if (!(in >> dev)) bad();
      sc.ports.emplace_back(dev, restOf(in));
    } else if (kind == "summary") {
      std::string iface;
      NetSummary s;
      if (!(in >> iface >> s.type)) bad();
      s.ssid = restOf(in);
      sc.summaries[iface] = s;
    } else if (kind == "airport") {
      std::string iface;
      if (!(in >> iface)) bad();
      sc.airport[iface] = restOf(in);
    } else if (kind == "fail") {
      std::string tool;
      Failure f;
      f.set = true;
      if (!(in >> tool >> f.status)) bad();
      f.message = restOf(in);
      sc.fail[tool] = f;
    } else if (kind == "hang" || kind == "junk") {
      std::string tool;
      if (!(in >> tool)) bad();
      (kind == "hang" ? sc.hang : sc.junk)[tool] = true;
    } else if (kind == "nserror") {
      sc.nsError = restOf(in);
    } else {
      bad();
    }
  }
  return sc;
}

// Applies the failure modes the scenario gives `tool`: returns the exit
// status when the tool must stop now, -1 to carry on.
inline int netMisbehave(const NetScenario& sc, const std::string& tool) {
  if (auto it = sc.fail.find(tool); it != sc.fail.end()) {
    std::fprintf(stderr, "%s\n", it->second.message.c_str());
    return it->second.status;
  }
  if (sc.hang.count(tool) != 0) {
    for (;;) ::pause();
  }
  if (sc.junk.count(tool) != 0) {
    static const char kJunk[] = "\x01\x02\xff\xfe{\n}\n}}\n<dictionary> {\n\x00\x00:\x7f\n";
    std::string junk(kJunk, sizeof kJunk - 1);
    std::fwrite(junk.data(), 1, junk.size(), stdout);
    std::string line(1 << 20, 'z');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputs("\n", stdout);
    return 0;
  }
  return -1;
}

}  // namespace rr::sim
