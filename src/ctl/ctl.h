// rarorere-ctl's entry: reads the command line, finds the engine, opens a
// session and runs the command or the live view.
//
// Thread safety: call once, from the main thread.
#pragma once

#include <string>
#include <vector>

namespace rr::ctl {

// The exit status for the words after the program name.
int Main(const std::vector<std::string>& words);

}  // namespace rr::ctl
