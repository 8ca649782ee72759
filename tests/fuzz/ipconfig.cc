// "ipconfig getsummary <device>": the network name and interface type.
#include "fuzz/fuzz_util.h"
#include "sysnet/netid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = rr::sysnet::parseGetSummary(text);
  FUZZ_CHECK(s.ssid != "<redacted>");
  return 0;
}
