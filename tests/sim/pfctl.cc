// Simulated pfctl: the anchor loads, table flushes and enable references the
// engine uses, with state in the scenario's state folder (see pf_sim.h).
//
//   pfctl [-q] -a ANCHOR -f -          replaces the anchor's rules with the
//                                      text on standard input, after checking
//                                      it with the pf.conf checker
//                                      (pf_grammar.h); a bad line loads nothing
//   pfctl [-q] -a ANCHOR -F Tables     flushes the anchor's tables
//   pfctl -E                           takes an enable reference and prints
//                                      its token
//   pfctl -X TOKEN                     gives a reference back; "token invalid"
//                                      for one pf does not hold
// Any other command line is refused with status 1.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>

#include "pf_grammar.h"
#include "pf_sim.h"
#include "scenario.h"

namespace {

using namespace rr::sim::pf;

std::string newToken() {
  uint64_t value = 0;
  FILE* r = std::fopen("/dev/urandom", "rb");
  if (r == nullptr || std::fread(&value, sizeof value, 1, r) != 1) die("cannot read /dev/urandom");
  std::fclose(r);
  return std::to_string(value | (uint64_t{1} << 62));  // nineteen digits
}

int load(const std::string& dir, const std::string& anchor) {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Ruleset rs = ParseAnchor(text);
  if (!rs.ok()) {
    for (const Problem& p : rs.problems) std::fprintf(stderr, "stdin:%d: %s\n", p.line, p.message.c_str());
    std::fprintf(stderr, "pfctl: Syntax error in config file: pf rules not loaded\n");
    return 1;
  }
  std::string tables;
  for (const auto& [name, entries] : rs.tables) {
    tables += name;
    for (const std::string& e : entries) tables += " " + e;
    tables += "\n";
  }
  writeFile(dir + "/pf-anchor." + anchorFileName(anchor), text);
  writeFile(dir + "/pf-tables." + anchorFileName(anchor), tables);
  return 0;
}

int enable(const std::string& dir, bool withToken) {
  std::vector<std::string> tokens = pfTokens(dir);
  std::fprintf(stderr, "No ALTQ support in kernel\nALTQ related functions disabled\n");
  if (tokens.empty()) std::fprintf(stderr, "pf enabled\n");
  std::string token = withToken ? newToken() : "-";
  tokens.push_back(token);
  std::string text;
  for (const std::string& t : tokens) text += t + "\n";
  writeFile(dir + "/pf-tokens", text);
  if (withToken) std::fprintf(stderr, "Token : %s\n", token.c_str());
  return 0;
}

int release(const std::string& dir, const std::string& token) {
  std::vector<std::string> tokens = pfTokens(dir);
  std::string text;
  bool found = false;
  size_t left = 0;
  for (const std::string& t : tokens) {
    if (!found && t == token && token != "-") {
      found = true;
      continue;
    }
    text += t + "\n";
    ++left;
  }
  if (!found) {
    std::fprintf(stderr, "pfctl: DIOCSTOPREF: token invalid\n");
    return 1;
  }
  writeFile(dir + "/pf-tokens", text);
  if (left == 0) std::fprintf(stderr, "pf disabled\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  PfScenario sc = loadPfScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  bool quiet = !a.empty() && a[0] == "-q";
  if (quiet) a.erase(a.begin());

  std::string op, anchor;
  if (a.size() == 4 && a[0] == "-a" && a[2] == "-f" && a[3] == "-") {
    op = "load";
    anchor = a[1];
  } else if (a.size() == 4 && a[0] == "-a" && a[2] == "-F" && a[3] == "Tables") {
    op = "flush";
    anchor = a[1];
  } else if (a.size() == 1 && a[0] == "-E" && !quiet) {
    op = "enable";
  } else if (a.size() == 2 && a[0] == "-X" && !quiet) {
    op = "release";
  } else {
    std::fprintf(stderr, "pfctl: command line not understood by the simulation\n");
    return 1;
  }
  if (op == "load" || op == "flush") {
    if (anchor.empty() || anchor[0] == '/' || anchor.find_first_of(" \t\n") != std::string::npos) {
      std::fprintf(stderr, "pfctl: invalid anchor name: %s\n", anchor.c_str());
      return 1;
    }
  }

  if (sc.pfctl.vanish) vanish(argv[0]);
  Fault fault = sc.pfctl.faultFor(op);
  if (fault.kind == Fault::kHang) {
    for (;;) pause();
  }
  if (fault.kind == Fault::kFail) {
    if (op == "load") std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    std::fprintf(stderr, "%s\n", fault.message.c_str());
    return fault.status;
  }

  StateLock lock(sc.stateDir);
  if (op == "load") return load(sc.stateDir, anchor);
  if (op == "flush") {
    size_t count = anchorTables(sc.stateDir, anchor).size();
    writeFile(sc.stateDir + "/pf-tables." + anchorFileName(anchor), "");
    if (!quiet) std::fprintf(stderr, "%zu tables deleted.\n", count);
    return 0;
  }
  if (op == "enable") return enable(sc.stateDir, !sc.noToken);
  return release(sc.stateDir, a[1]);
}
