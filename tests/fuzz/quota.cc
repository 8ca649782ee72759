// The quota usage file "quotas.json": every entry kept encodes and decodes
// back to itself, and no more entries are kept than allowed.
#include <map>
#include <string>

#include "base/json.h"
#include "core/quota.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr size_t kMax = 64;
  auto states = rr::core::decodeQuotaStates(text, kMax);
  FUZZ_CHECK(states.size() <= kMax);
  auto enc = rr::base::json::Encode(states);
  FUZZ_CHECK(enc.ok());
  auto back = rr::core::decodeQuotaStates(*enc, kMax);
  FUZZ_CHECK(back == states);
  return 0;
}
