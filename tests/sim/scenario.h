// The simulated Mac shared by the fake nettop, lsof and ps programs.
//
// One scenario file (path in RR_SIM_SCENARIO) says what the machine is doing.
// Lines, blank ones and "#" comments ignored:
//
//   proc PID NAME USER START COMMAND...   a process: NAME as nettop/lsof show it
//                                         (may hold commas), START Unix seconds,
//                                         COMMAND the rest of the line as ps shows it;
//                                         in NAME and COMMAND "\s" is a blank, "\n" a
//                                         line break, "\t" a tab and "\\" a backslash
//                                         (the tools print such names as they are)
//   gone PID                              ps no longer knows the process
//   sample                                begins the next nettop sample
//   sock PID PROTO LOCAL REMOTE IFACE STATE IN OUT
//                                         a socket of the current sample: PROTO a
//                                         protocol word (tcp4, udp46, ...), endpoints
//                                         "addr:port", "[v6]:port", "*:port", "*:*",
//                                         IFACE/STATE "-" when not printed
//   interval MS                           pause between nettop samples (default 0)
//   portsep .                             nettop writes ports after "." (old style)
//   nettop-reject first|second            that command-line form fails at once
//   nettop-die STATUS MESSAGE...          after the last sample nettop writes MESSAGE
//                                         to stderr and exits with STATUS
//   nettop-hold                           after the last sample nettop stays silent
//                                         until killed
//   lsof-sample N                         lsof lists sample N (1-based; default 1)
//   lsof-fail STATUS MESSAGE...           lsof prints its listing, then MESSAGE on
//                                         stderr, and exits with STATUS
//   ps-fail STATUS MESSAGE...             ps prints MESSAGE on stderr, exits STATUS
//   state, pfctl-..., dnctl-...           read by the simulated pfctl and dnctl
//                                         (see pf_sim.h)
//   net ...                               the network (route, netstat, networksetup,
//                                         ipconfig): see net_scenario.h
//
// When RR_SIM_LOG names a file, every run appends one line with its argv.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rr::sim {

struct Proc {
  int pid = 0;
  std::string name;
  std::string user;
  long long start = 0;
  std::string command;
  bool gone = false;
};

struct Sock {
  int pid = 0;
  std::string proto;
  std::string local;
  std::string remote;
  std::string iface;
  std::string state;
  unsigned long long in = 0;
  unsigned long long out = 0;
};

struct Failure {
  bool set = false;
  int status = 0;
  std::string message;
};

struct Scenario {
  std::map<int, Proc> procs;
  std::vector<std::vector<Sock>> samples;
  int intervalMs = 0;
  char portSep = ':';
  std::string nettopReject;
  Failure nettopDie;
  bool nettopHold = false;
  int lsofSample = 1;
  Failure lsofFail;
  Failure psFail;
};

// NAME and COMMAND of a "proc" line with their escapes replaced.
inline std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += text[i]; break;
    }
  }
  return out;
}

inline std::string restOf(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  size_t i = rest.find_first_not_of(" \t");
  return i == std::string::npos ? std::string() : rest.substr(i);
}

// Lines of the simulated pfctl and dnctl (pf_sim.h); this parser skips them.
inline bool pfSimWord(const std::string& word) {
  return word == "state" || word.rfind("pfctl-", 0) == 0 || word.rfind("dnctl-", 0) == 0;
}

inline void die(const std::string& msg) {
  std::fprintf(stderr, "sim: %s\n", msg.c_str());
  std::exit(70);
}

inline Scenario loadScenario() {
  const char* path = std::getenv("RR_SIM_SCENARIO");
  if (path == nullptr) die("RR_SIM_SCENARIO is not set");
  std::ifstream file(path);
  if (!file) die(std::string("cannot read ") + path);
  Scenario sc;
  std::string line;
  int lineNo = 0;
  while (std::getline(file, line)) {
    ++lineNo;
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') continue;
    auto bad = [&] { die(std::string(path) + ":" + std::to_string(lineNo) + ": bad line: " + line); };
    if (word == "proc") {
      Proc p;
      if (!(in >> p.pid >> p.name >> p.user >> p.start)) bad();
      p.name = unescape(p.name);
      p.command = unescape(restOf(in));
      sc.procs[p.pid] = p;
    } else if (word == "gone") {
      int pid = 0;
      if (!(in >> pid)) bad();
      sc.procs[pid].gone = true;
    } else if (word == "sample") {
      sc.samples.emplace_back();
    } else if (word == "sock") {
      Sock s;
      if (sc.samples.empty() ||
          !(in >> s.pid >> s.proto >> s.local >> s.remote >> s.iface >> s.state >> s.in >> s.out)) {
        bad();
      }
      if (s.iface == "-") s.iface.clear();
      if (s.state == "-") s.state.clear();
      sc.samples.back().push_back(s);
    } else if (word == "interval") {
      if (!(in >> sc.intervalMs)) bad();
    } else if (word == "portsep") {
      std::string sep;
      if (!(in >> sep) || sep.size() != 1) bad();
      sc.portSep = sep[0];
    } else if (word == "nettop-reject") {
      if (!(in >> sc.nettopReject)) bad();
    } else if (word == "nettop-die" || word == "lsof-fail" || word == "ps-fail") {
      Failure f;
      f.set = true;
      if (!(in >> f.status)) bad();
      f.message = restOf(in);
      (word == "nettop-die" ? sc.nettopDie : word == "lsof-fail" ? sc.lsofFail : sc.psFail) = f;
    } else if (word == "nettop-hold") {
      sc.nettopHold = true;
    } else if (word == "net") {
      // the network's lines, read by net_scenario.h
    } else if (word == "lsof-sample") {
      if (!(in >> sc.lsofSample)) bad();
    } else if (!pfSimWord(word)) {
      bad();
    }
  }
  return sc;
}

inline void logArgs(int argc, char** argv) {
  const char* path = std::getenv("RR_SIM_LOG");
  if (path == nullptr) return;
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  line += '\n';
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

inline std::vector<std::string> args(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

// An endpoint of the scenario split into address and port text.
struct Endpoint {
  std::string addr;  // without brackets; "*" for any
  std::string port;  // "*" for any
  bool bracketed = false;
};

inline Endpoint splitEndpoint(const std::string& text) {
  Endpoint e;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    e.addr = text.substr(1, close - 1);
    e.port = close + 2 <= text.size() ? text.substr(close + 2) : "*";
    e.bracketed = true;
    return e;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {text, "*", false};
  e.addr = text.substr(0, colon);
  e.port = text.substr(colon + 1);
  return e;
}

}  // namespace rr::sim
