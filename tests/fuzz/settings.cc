// The settings file "config.json": a file that reads saves and reads back
// to the same settings; damaged files never get past the reader.
#include <filesystem>
#include <string>

#include "core/settings_file.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = rr::fuzz::ScratchDir() + "/settings";
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/" + rr::core::kSettingsFile;
  rr::fuzz::WriteWhole(file, text);

  rr::core::SettingsRead first = rr::core::ReadSettingsFile(file);
  if (first.outcome != rr::core::ReadOutcome::kOK) {
    FUZZ_CHECK(first.err);
    return 0;
  }
  FUZZ_CHECK(rr::core::IsObjectText(text));
  auto quiet = [](std::string_view, std::string_view) {};
  rr::base::Error err = rr::core::SaveSettings(dir, first.config, quiet);
  FUZZ_CHECK(!err);
  rr::core::SettingsRead second = rr::core::ReadSettingsFile(file);
  FUZZ_CHECK(second.outcome == rr::core::ReadOutcome::kOK);
  FUZZ_CHECK(second.config == first.config);
  return 0;
}
