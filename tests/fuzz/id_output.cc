// The output of "id" for the app's user, on both systems' formats: a user
// that parses keeps the asked uid.
#include "fuzz/fuzz_util.h"
#include "svc/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rr::fuzz::Input in(data, size);
  int uid = in.byte();
  std::string_view text = in.rest();
  for (std::string_view os : {"darwin", "linux"}) {
    auto user = rr::svc::parseIDOutput(text, uid, os);
    if (user.ok()) FUZZ_CHECK(user->UID == uid);
  }
  return 0;
}
