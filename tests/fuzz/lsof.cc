// lsof's field output ("-F pcnPTt"): any bytes are accepted, unusable files
// are skipped, and every row kept is a TCP or UDP socket with endpoints.
#include "darwin/lsof.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = rr::darwin::parseLsof(text);
  // Rows carry no byte counters.
  for (const auto& r : rows) FUZZ_CHECK(r.in == 0 && r.out == 0);
  // Parsing is a pure function of the text.
  FUZZ_CHECK(rows == rr::darwin::parseLsof(text));
  return 0;
}
