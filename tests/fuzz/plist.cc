// The property-list text of the configuration tools (ipconfig, scutil
// style): the first outermost dictionary as a JSON object, and array frames
// read back in key order.
#include "fuzz/fuzz_util.h"
#include "sysnet/text.h"

namespace {

// Walks every array frame of a parsed dictionary.
void walk(const rr::base::json::Value& v, int depth) {
  FUZZ_CHECK(depth <= static_cast<int>(rr::sysnet::kMaxSCDepth) + 1);
  if (!v.is_object()) return;
  auto arr = rr::sysnet::scArray(v);
  FUZZ_CHECK(arr.is_array() && arr.size() <= v.size());
  for (const auto& [key, member] : v.items()) walk(member, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dict = rr::sysnet::parseSCDict(text);
  if (dict.ok()) {
    FUZZ_CHECK(dict->is_object());
    walk(*dict, 0);
  }
  for (auto line : rr::sysnet::lines(text)) {
    if (auto kv = rr::sysnet::keyValue(line)) FUZZ_CHECK(!kv->key.empty());
  }
  (void)rr::sysnet::atoi(text);
  std::string one = rr::sysnet::oneLine(text);
  FUZZ_CHECK(one.find('\n') == std::string::npos && one.find('\r') == std::string::npos);
  return 0;
}
