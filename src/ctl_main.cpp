// rarorere-ctl: the engine's client for people.
#include <string>
#include <vector>

#include "ctl/ctl.h"

int main(int argc, char** argv) {
  return rr::ctl::Main(std::vector<std::string>(argv + 1, argv + argc));
}
