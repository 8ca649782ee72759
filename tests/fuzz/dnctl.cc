// "dnctl list" output: the pipe numbers found are distinct and ascending.
#include "darwin/pipes.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pipes = rr::darwin::parseDnctlPipes(text);
  for (size_t i = 1; i < pipes.size(); i++) FUZZ_CHECK(pipes[i - 1] < pipes[i]);
  return 0;
}
