// The line check of the simulated pfctl: whether one line of an anchor text
// is something pf.conf accepts in the forms the engine writes.
#ifndef RR_TESTS_SIM_PF_CHECK_H_
#define RR_TESTS_SIM_PF_CHECK_H_

#include <string>

namespace rr::sim::pf {

// Empty when `line` is acceptable, else pf's complaint about it. Until the
// full grammar is wired in, a line passes when it is blank, a comment, a
// table definition or starts with one of the rule actions.
inline std::string checkLine(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] == '#') return {};
  for (const char* start : {"table <", "pass ", "block ", "dummynet "}) {
    if (line.compare(i, std::string(start).size(), start) == 0) return {};
  }
  return "syntax error";
}

}  // namespace rr::sim::pf

#endif  // RR_TESTS_SIM_PF_CHECK_H_
