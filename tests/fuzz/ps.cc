// ps output ("ps -o pid=,user=,lstart=,comm="), its long dates, field
// cutting, and the kernel's procargs2 answer.
#include <string>

#include "darwin/procs.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto procs = rr::darwin::parsePs(text);
  for (const auto& [pid, info] : procs) FUZZ_CHECK(pid == info.pid);

  rr::base::Time t;
  (void)rr::darwin::parseLstart(text, t);

  // Zero is the edge case: with n = 0 the size check below allows no field at all.
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
    auto cut = rr::darwin::cutFields(text, n);
    FUZZ_CHECK(cut.fields.size() <= n);
    // Fields must be non-empty views into the input itself; one pointing at a copy or past the end
    // fails the pointer comparison.
    for (auto f : cut.fields) FUZZ_CHECK(!f.empty() && f.data() >= text.data() && f.end() <= text.end());
  }

  std::string path = rr::darwin::procArgsPath(text);
  // A std::string can hold NUL bytes, so this fails if the path ran past its terminator.
  FUZZ_CHECK(path.find('\0') == std::string::npos);
  return 0;
}
