// "netstat -rn" tables, and the VPN judgement on the rows found.
#include "fuzz/fuzz_util.h"
#include "sysnet/netid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto routes = rr::sysnet::parseNetstatRoutes(text);
  (void)rr::sysnet::macRoutesVPN(routes);
  (void)rr::sysnet::isVPNInterfaceName(text);
  (void)rr::sysnet::isTunnelRoute(text);
  (void)rr::sysnet::isIPAddress(text);
  return 0;
}
