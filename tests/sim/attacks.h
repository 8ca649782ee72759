// Processes that try to pass their sockets off as another app's, as rows of
// one table for the simulated Mac: names that read as nettop's own lines
// (socket lines, line breaks, protocols the monitor does not count) and
// commands whose line breaks print ps lines for other processes. The same
// table runs through the readers in-process and through the built program
// in the sandbox.
//
// Every case runs beside two honest apps, Safari (412) and curl (200), whose
// flows must come out whole and theirs; an attacker's flow may show only as
// its own.
#pragma once

#include <string>
#include <vector>

namespace rr::sim {

struct AttackSock {
  int pid;
  std::string proto, local, remote;
};

struct AttackCase {
  const char* name;
  std::string procs;              // the attacker's "proc" lines
  std::vector<AttackSock> socks;  // sockets beside the honest apps', in each sample
  char portSep = ':';
  std::vector<std::string> may;   // flows that may show: "PID APP LOCAL REMOTE"
};

// The honest apps' flows, as every case must show them.
inline const std::vector<std::string> kHonestFlows = {
    "200 /usr/bin/curl 192.168.1.10:50200 1.1.1.1:443",
    "412 /applications/safari.app 192.168.1.10:50412 93.184.216.34:443",
};

inline const std::string kForgedPs = "  412 root     Mon Dec  1 09:05:03 2025 /usr/sbin/mDNSResponder";

inline const std::vector<AttackCase> kAttackCases = {
    {"a name that reads as a socket line",
     "proc 669 tcp4\\s*.1<->* mallory 1764579903 /tmp/tcp4 *.1<->*\n",
     {{669, "tcp4", "192.168.1.10:50669", "203.0.113.9:443"}},
     ':',
     {"669 /tmp/tcp4 *.1<->* 192.168.1.10:50669 203.0.113.9:443"}},
    {"a name whose line break claims another app's id",
     "proc 700 a\\n,x.412\\n mallory 1764579903 /tmp/a\n",
     {{700, "tcp4", "192.168.1.10:50700", "203.0.113.9:443"}},
     ':',
     {"700 /tmp/a 192.168.1.10:50700 203.0.113.9:443"}},
    {"a name whose line break claims another app's id and name",
     "proc 701 a\\n,Safari.412\\n mallory 1764579903 /tmp/a\n",
     {{701, "tcp4", "192.168.1.10:50701", "203.0.113.9:443"}},
     ':',
     {"701 /tmp/a 192.168.1.10:50701 203.0.113.9:443"}},
    {"a protocol the monitor does not count, ports after dots",
     "",
     {{412, "quic4", "192.168.1.10:50000", "17.1.1.1:443"},
      {412, "tcp4", "192.168.1.10:50413", "93.184.216.34:443"}},
     '.',
     {}},
    {"a protocol the monitor does not count, ports after colons",
     "",
     {{412, "quic4", "192.168.1.10:50000", "17.1.1.1:443"},
      {412, "tcp4", "192.168.1.10:50413", "93.184.216.34:443"}},
     ':',
     {}},
    {"a command whose line break names itself a system service",
     "proc 667 x mallory 1764579903 /tmp/x\\n  667 root     Mon Dec  1 09:05:03 2025 /usr/sbin/mDNSResponder\n",
     {{667, "tcp4", "192.168.1.10:50667", "203.0.113.9:443"}},
     ':',
     {"667 /tmp/x 192.168.1.10:50667 203.0.113.9:443"}},
    {"a command whose line break names an app listed after it",
     "proc 300 y mallory 1764579903 /tmp/y\\n" + kForgedPs + "\n",
     {{300, "tcp4", "192.168.1.10:50300", "203.0.113.9:443"}},
     ':',
     {"300 /tmp/y 192.168.1.10:50300 203.0.113.9:443"}},
    {"a command whose line break names an app listed before it",
     "proc 800 z mallory 1764579903 /tmp/z\\n  412 alice    Mon Dec  1 09:05:03 2025 /tmp/evil\n",
     {{800, "tcp4", "192.168.1.10:50800", "203.0.113.9:443"}},
     ':',
     {"800 /tmp/z 192.168.1.10:50800 203.0.113.9:443"}},
};

// Extra flows every case but the socket-count ones may show: Safari's second
// socket in the protocol cases.
inline std::vector<std::string> attackMust(const AttackCase& c) {
  std::vector<std::string> must = kHonestFlows;
  for (const AttackSock& s : c.socks) {
    if (s.pid == 412 && s.proto == "tcp4") {
      must.push_back("412 /applications/safari.app " + s.local + " " + s.remote);
    }
  }
  return must;
}

// The scenario of a case: `samples` samples (the first a baseline), each
// socket's counters growing from one to the next.
inline std::string attackScenario(const AttackCase& c, int samples, int intervalMs) {
  std::string s = "proc 412 Safari alice 1764579903 /Applications/Safari.app/Contents/MacOS/Safari\n"
                  "proc 200 curl bob 1764579903 /usr/bin/curl\n" +
                  c.procs;
  if (c.portSep != ':') s += std::string("portsep ") + c.portSep + "\n";
  if (intervalMs > 0) s += "interval " + std::to_string(intervalMs) + "\n";
  for (int k = 0; k < samples; ++k) {
    const std::string in = std::to_string(1000 + 1000 * k), out = std::to_string(500 + 100 * k);
    s += "sample\n";
    s += "sock 200 tcp4 192.168.1.10:50200 1.1.1.1:443 en0 Established " + in + " " + out + "\n";
    s += "sock 412 tcp4 192.168.1.10:50412 93.184.216.34:443 en0 Established " + in + " " + out + "\n";
    for (const AttackSock& a : c.socks) {
      s += "sock " + std::to_string(a.pid) + " " + a.proto + " " + a.local + " " + a.remote + " en0 " +
           (a.proto.rfind("tcp", 0) == 0 ? "Established" : "-") + " " + in + " " + out + "\n";
    }
  }
  return s;
}

}  // namespace rr::sim
