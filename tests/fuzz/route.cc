// "route -n get default": a gateway is kept only when it is an address.
#include "fuzz/fuzz_util.h"
#include "sysnet/netid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = rr::sysnet::parseRouteGet(text);
  FUZZ_CHECK(got.gateway.empty() || rr::sysnet::isIPAddress(got.gateway));
  return 0;
}
