// The settings file "config.json" in the data folder: reading it at start
// (with recovery from damage and a fall-back to the last good copy) and
// saving it crash-safely after every change.
//
// Files in the data folder:
//   config.json              the settings, JSON indented with two spaces
//   config.json.bak          the previous good copy, written before each save
//   config.json.tmp          the new copy while it is being written
//   config.json.corrupt-<t>  a damaged file set aside at start (t: Unix seconds)
// All are written with mode 0600.
//
// Thread safety: the functions keep no state, but two saves into one folder
// must not overlap (the engine's changes queue for their saves, one at a
// time).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "core/settings.h"

namespace rr::core {

inline constexpr const char* kSettingsFile = "config.json";
// Larger settings files are treated as damaged rather than read.
inline constexpr size_t kMaxSettingsFileBytes = size_t{64} << 20;

// The three outcomes of reading one settings file.
enum class ReadOutcome {
  kOK,           // read and parsed
  kReadFailed,   // could not be read (missing, unreadable, not a file)
  kParseFailed,  // read, but not valid settings JSON (or too large)
};

struct SettingsRead {
  ReadOutcome outcome = ReadOutcome::kReadFailed;
  // On kOK the file's settings on top of all defaults (absent members keep
  // their default); otherwise the defaults.
  Config config;
  // Why reading or parsing failed; success on kOK.
  base::Error err;
  // kReadFailed because the file does not exist.
  bool missing = false;
};

// Reads and parses one settings file. Never throws; never reads more than
// kMaxSettingsFileBytes (+1) bytes.
SettingsRead ReadSettingsFile(const std::string& path);

struct LoadedSettings {
  Config config;
  // The message for clients when the file was damaged or unreadable ("" when
  // all went well or the file did not exist).
  std::string configErr;
};

// Loads the settings of the data folder `dir` at start:
//   - a good config.json is used as is;
//   - a damaged one is renamed to "config.json.corrupt-<unix seconds>" and
//     the last good copy (config.json.bak) or else the defaults are used,
//     with a message saying so in configErr (logged at "error");
//   - a missing one falls back silently to the backup, else the defaults;
//   - an unreadable one does the same with the message "could not read the
//     settings file: ...".
// The result always has at least one profile.
LoadedSettings LoadSettings(const std::string& dir, const base::LogFunc& log,
                            const base::Clock& clock = base::SystemClock());

// Whether `text` is one JSON object (the only shape of a settings file).
bool IsObjectText(std::string_view text);

// Fails with code "BAD_PARAMS" and "the settings would be larger than the
// engine can read back (64 MiB)" when ReadSettingsFile would refuse `text`
// as too large (over kMaxSettingsFileBytes, or too many values to hold).
base::Error CheckReadBack(std::string_view text);

// Saves `cfg` into `dir` crash-safely: settings that CheckReadBack refuses
// are not written at all (that error is returned); the current config.json,
// when it is a valid JSON object, replaces config.json.bak through a
// temporary file and a rename (mode 0600); the new text goes to
// config.json.tmp (flushed to disk), which is renamed over config.json, and
// the folder is flushed. A missing folder is created with mode 0700.
// Failures are logged through `log` ("back up settings: ..." at "warn" and
// going on; "save settings: ..." at "error" and stopping) and the fatal one
// is also returned, for callers that want it; the previous config.json stays
// in place on any failure. The files are written through `fs`.
base::Error SaveSettings(const std::string& dir, const Config& cfg, const base::LogFunc& log,
                         base::FileSystem& fs = base::OSFileSystem());

}  // namespace rr::core
