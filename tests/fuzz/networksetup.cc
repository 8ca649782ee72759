// networksetup's hardware-port listing, its Wi-Fi network answer and its
// failure lines (printed with exit status 0).
#include "fuzz/fuzz_util.h"
#include "sysnet/netid.h"
#include "sysnet/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ports = rr::sysnet::parseHardwarePorts(text);
  for (const auto& [dev, port] : ports) {
    std::string kind = rr::sysnet::macPortKind(port);
    FUZZ_CHECK(kind == "wifi" || kind == "ethernet" || kind == "other" || (kind.empty() && port.empty()));
  }
  std::string net = rr::sysnet::parseAirportNetwork(text);
  FUZZ_CHECK(net.find('\n') == std::string::npos);
  std::string err = rr::sysnet::networksetupError(text);
  FUZZ_CHECK(err.find('\n') == std::string::npos);
  return 0;
}
