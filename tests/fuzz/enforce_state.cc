// The enforcer's state file "darwin-pf-state.json": a state that decodes
// encodes to one line that decodes to the same state; the file reader takes
// any bytes.
#include <string>

#include "darwin/enforce_state.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = rr::darwin::decodeState(text);
  if (st.ok()) {
    std::string again = rr::darwin::encodeState(*st);
    FUZZ_CHECK(again.find('\n') == std::string::npos);
    auto back = rr::darwin::decodeState(again);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *st);
  }
  (void)rr::darwin::isToken(text);

  static const std::string path = rr::fuzz::ScratchDir() + "/" + rr::darwin::kStateFileName;
  rr::fuzz::WriteWhole(path, text);
  auto file = rr::darwin::readStateFile(path);
  if (size > (size_t{1} << 20)) return 0;  // the reader refuses such files
  FUZZ_CHECK(file.ok() == st.ok());
  if (file.ok()) FUZZ_CHECK(file->has_value() && **file == *st);
  return 0;
}
