// The packet filter of the simulated Mac: what the simulated pfctl and dnctl
// read from the scenario, and the state they keep between runs.
//
// Scenario lines (the rest of the scenario file belongs to the other tools):
//
//   state DIR                       where pf and dummynet keep their state
//                                   (default: the scenario file's folder)
//   pfctl-fail OP STATUS MESSAGE... that pfctl operation does nothing, prints
//                                   MESSAGE on standard error and exits with
//                                   STATUS (0 allowed: junk output)
//   pfctl-hang OP                   that operation waits until killed
//   pfctl-vanish                    pfctl is gone (see below)
//   pfctl-no-token                  "pfctl -E" prints no reference token
//   dnctl-fail OP STATUS MESSAGE... as for pfctl
//   dnctl-hang OP
//   dnctl-vanish
//
// pfctl operations: load ("-q -a ANCHOR -f -"), flush ("-q -a ANCHOR -F
// Tables"), enable ("-E"), release ("-X TOKEN"), any. dnctl operations:
// config ("pipe N config ..."), delete ("pipe delete N..."), list, flush,
// any.
//
// A tool that vanishes inside the sandbox (RR_SANDBOX=1) removes itself from
// its macOS path, so every later run fails to start; this run exits with
// status 127. Outside the sandbox every run exits with status 127.
//
// State files in the state folder (tests read them with the functions here):
//   pf-anchor.<anchor>   the text last loaded into the anchor ("/" in the
//                        name written as "%2F")
//   pf-tables.<anchor>   one line per table of that text, "name entries..."
//   pf-tokens            one line per enable reference ("-" when it was
//                        handed out without a token)
//   dnctl-pipes          one line per pipe: "N BITS SLOTS mask|-"
// Every run holds an exclusive lock on the file ".lock" there.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rr::sim::pf {

struct Fault {
  enum Kind { kNone, kFail, kHang };
  Kind kind = kNone;
  int status = 0;
  std::string message;
};

struct ToolScenario {
  std::map<std::string, Fault> faults;  // by operation ("any" for all)
  bool vanish = false;

  Fault faultFor(const std::string& op) const {
    auto it = faults.find(op);
    if (it != faults.end()) return it->second;
    it = faults.find("any");
    return it != faults.end() ? it->second : Fault{};
  }
};

struct PfScenario {
  std::string stateDir;
  ToolScenario pfctl;
  ToolScenario dnctl;
  bool noToken = false;
};

inline std::string restOfLine(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  size_t i = rest.find_first_not_of(" \t");
  return i == std::string::npos ? std::string() : rest.substr(i);
}

[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "sim: %s\n", msg.c_str());
  std::exit(70);
}

inline PfScenario loadPfScenario() {
  const char* path = std::getenv("RR_SIM_SCENARIO");
  if (path == nullptr) die("RR_SIM_SCENARIO is not set");
  std::ifstream file(path);
  if (!file) die(std::string("cannot read ") + path);
  PfScenario sc;
  std::string p = path;
  sc.stateDir = p.find('/') == std::string::npos ? "." : p.substr(0, p.find_last_of('/'));
  std::string line;
  int lineNo = 0;
  while (std::getline(file, line)) {
    ++lineNo;
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word[0] == '#') continue;
    auto bad = [&] { die(p + ":" + std::to_string(lineNo) + ": bad line: " + line); };
    const bool pfctl = word.rfind("pfctl-", 0) == 0;
    const bool dnctl = word.rfind("dnctl-", 0) == 0;
    ToolScenario& tool = pfctl ? sc.pfctl : sc.dnctl;
    const std::string what = pfctl || dnctl ? word.substr(6) : word;
    if (word == "state") {
      if (!(in >> sc.stateDir)) bad();
    } else if ((pfctl || dnctl) && what == "fail") {
      std::string op;
      Fault f;
      f.kind = Fault::kFail;
      if (!(in >> op >> f.status)) bad();
      f.message = restOfLine(in);
      tool.faults[op] = f;
    } else if ((pfctl || dnctl) && what == "hang") {
      std::string op;
      if (!(in >> op)) bad();
      tool.faults[op].kind = Fault::kHang;
    } else if ((pfctl || dnctl) && what == "vanish") {
      tool.vanish = true;
    } else if (pfctl && what == "no-token") {
      sc.noToken = true;
    } else if (pfctl || dnctl) {
      bad();
    }
  }
  return sc;
}

// Holds the state folder's lock for the life of the run.
class StateLock {
 public:
  explicit StateLock(const std::string& dir) {
    fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) die("cannot lock the state folder " + dir);
  }
  ~StateLock() { ::close(fd_); }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file through a temporary sibling, so a reader never sees half.
inline void writeFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << data;
    if (!out) die("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot replace " + path);
}

inline std::string anchorFileName(const std::string& anchor) {
  std::string name;
  for (char c : anchor) {
    if (c == '/') {
      name += "%2F";
    } else if (c == '%') {
      name += "%25";
    } else {
      name += c;
    }
  }
  return name;
}

// The text loaded into `anchor` (empty when none was).
inline std::string anchorText(const std::string& dir, const std::string& anchor) {
  return readFile(dir + "/pf-anchor." + anchorFileName(anchor));
}

// The tables of `anchor` by name, each with its entries.
inline std::map<std::string, std::vector<std::string>> anchorTables(const std::string& dir, const std::string& anchor) {
  std::map<std::string, std::vector<std::string>> tables;
  std::istringstream in(readFile(dir + "/pf-tables." + anchorFileName(anchor)));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, entry;
    if (!(words >> name)) continue;
    auto& entries = tables[name];
    while (words >> entry) entries.push_back(entry);
  }
  return tables;
}

// The enable references pf holds ("-" for one handed out without a token).
inline std::vector<std::string> pfTokens(const std::string& dir) {
  std::vector<std::string> tokens;
  std::istringstream in(readFile(dir + "/pf-tokens"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) tokens.push_back(line);
  }
  return tokens;
}

struct Pipe {
  long long bits = 0;
  int slots = 0;
  bool mask = false;
  bool operator==(const Pipe&) const = default;
};

inline std::map<int, Pipe> readPipes(const std::string& dir) {
  std::map<int, Pipe> pipes;
  std::istringstream in(readFile(dir + "/dnctl-pipes"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    int num = 0;
    Pipe p;
    std::string mask;
    if (words >> num >> p.bits >> p.slots >> mask) {
      p.mask = mask == "mask";
      pipes[num] = p;
    }
  }
  return pipes;
}

inline void writePipes(const std::string& dir, const std::map<int, Pipe>& pipes) {
  std::string text;
  for (const auto& [num, p] : pipes) {
    text += std::to_string(num) + " " + std::to_string(p.bits) + " " + std::to_string(p.slots) + " " +
            (p.mask ? "mask" : "-") + "\n";
  }
  writeFile(dir + "/dnctl-pipes", text);
}

// Runs the tool's "vanish": inside the sandbox the program's bind mount and
// its placeholder go (both live in the sandbox's private layers only).
[[noreturn]] inline void vanish(const char* argv0) {
  const char* inside = std::getenv("RR_SANDBOX");
  if (inside != nullptr && std::string(inside) == "1" && argv0[0] == '/' && ::umount2(argv0, MNT_DETACH) == 0) {
    ::unlink(argv0);
  }
  std::exit(127);
}

}  // namespace rr::sim::pf
