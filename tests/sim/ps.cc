// Simulated ps: answers "ps -ww -o pid=,user=,lstart=,comm= -p ID,ID,..." from
// the processes of the scenario (see scenario.h), with the C locale's long
// start time. Exits with status 1 and prints nothing when no listed process
// exists, as the real tool does.
#include <clocale>
#include <cstdio>
#include <ctime>
#include <set>

#include "scenario.h"

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  std::setlocale(LC_ALL, "C");
  rr::sim::Scenario sc = rr::sim::loadScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  if (a.size() != 5 || a[0] != "-ww" || a[1] != "-o" || a[2] != "pid=,user=,lstart=,comm=" || a[3] != "-p") {
    std::fprintf(stderr, "ps: unexpected arguments\n");
    return 1;
  }
  if (sc.psFail.set) {
    std::fprintf(stderr, "%s\n", sc.psFail.message.c_str());
    return sc.psFail.status;
  }
  std::set<int> ids;
  std::string list = a[4];
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string id = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    try {
      ids.insert(std::stoi(id));
    } catch (...) {
      std::fprintf(stderr, "ps: illegal process id: %s\n", id.c_str());
      return 1;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  int found = 0;
  for (int id : ids) {
    auto it = sc.procs.find(id);
    if (it == sc.procs.end() || it->second.gone) continue;
    time_t start = static_cast<time_t>(it->second.start);
    tm local{};
    localtime_r(&start, &local);
    char when[64];
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    std::printf("%5d %-8s %s %s\n", id, it->second.user.c_str(), when, it->second.command.c_str());
    ++found;
  }
  return found == 0 ? 1 : 0;
}
