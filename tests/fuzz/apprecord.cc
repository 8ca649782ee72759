// The app record "app.json" of the service: read from a machine root of
// its own; a record that is read is usable, and writes back to the same
// record.
#include <filesystem>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "svc/apprecord.h"
#include "svc/env.h"
#include "svc/paths.h"

namespace {

struct Machine {
  rr::svc::Env env;
  rr::svc::Spec spec;
  std::string record;
  Machine() {
    env.root = rr::fuzz::ScratchDir() + "/root";
    spec.Name = "vorn-bandwidth-limiter";
    spec.Label = "com.marrowfen.limiter";
    spec.Args = {"service", "run"};
    record = rr::svc::appRecordPath(spec, env);
    std::filesystem::create_directories(std::filesystem::path(record).parent_path());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Machine m;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  rr::fuzz::WriteWhole(m.record, text);
  auto rec = rr::svc::readAppRecord(m.spec, m.env);
  if (rec) {
    FUZZ_CHECK(rr::svc::UsableAppPath(rec->path));
    for (const auto& p : rec->seen) FUZZ_CHECK(rr::svc::UsableAppPath(p.path));
    auto enc = rr::base::json::Encode(*rec);
    FUZZ_CHECK(enc.ok());
    rr::svc::AppRecord back;
    FUZZ_CHECK(!rr::base::json::Decode(*enc, back));
    FUZZ_CHECK(back == *rec);
  }
  (void)rr::svc::AppFromEngine(text);
  (void)rr::svc::usableStatePath(text);
  return 0;
}
