// The enforcer's record of what it installed, kept in the backend folder as
// "darwin-pf-state.json" so that the rules, pipes and pf reference of an
// engine that crashed or was killed can be removed by the next start or the
// cleanup command:
//
//   {"anchor":"com.apple/250.VornLimiter","token":"1234567890","pipes":[52000,52001]}
//
// The file is written (atomically, flushed to disk) only while something is
// installed and removed when nothing is. Reading it trusts nothing: a file
// that does not decode is reported as an error for the caller to log and
// ignore, and a token that is not all digits is never handed to pfctl
// (isToken).
//
// Thread safety: the free functions are thread-safe. StateFile is not; it
// belongs to the enforcer, whose callers hold the backend's enforcement lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace rr::darwin {

inline constexpr const char* kStateFileName = "darwin-pf-state.json";
inline constexpr const char* kLockFileName = "darwin-pf.lock";

// The backend's log function: a level ("debug", "info", "warn", "error") and
// one message.
using LogFn = std::function<void(std::string_view level, std::string_view message)>;

struct SavedState {
  std::string anchor;
  std::string token;       // pf reference token, decimal digits; empty when none
  std::vector<int> pipes;  // recorded dummynet pipe numbers, ascending

  static constexpr auto JsonFields() {
    using F = SavedState;
    namespace j = base::json;
    return std::make_tuple(j::Field("anchor", &F::anchor), j::Field("token", &F::token, j::kOmitEmpty),
                           j::Field("pipes", &F::pipes, j::kOmitEmpty));
  }
  friend bool operator==(const SavedState&, const SavedState&) = default;
};

// The file's text: one compact JSON object, no line break.
std::string encodeState(const SavedState& s);

// Decodes the file's text; anything but one JSON object whose members have
// the right types is an error. Other members are ignored.
base::Result<SavedState> decodeState(std::string_view text);

// Whether `token` may be handed to pfctl: non-empty, ASCII digits only.
bool isToken(std::string_view token);

// Reads the state file at `path`: nullopt when there is none; an error when
// it cannot be read or does not decode.
base::Result<std::optional<SavedState>> readStateFile(const std::string& path);

// Replaces `path` with `data` atomically (temporary sibling, flushed to disk,
// renamed over the target, folder flushed), creating the folder with
// permissions 0700 when missing; the file gets permissions 0600. On failure
// the temporary file is removed and the target is left as it was. The file
// is written through `fs`.
base::Error writeFileAtomic(const std::string& path, std::string_view data,
                            base::FileSystem& fs = base::OSFileSystem());

// The state file as the enforcer keeps it: written when the record changes
// while something is installed, removed when nothing is. Failures are logged
// at "warn" and leave the in-memory state going.
class StateFile {
 public:
  // An empty path means no state file: save and remove do nothing. The file
  // is written through `fs`, which must outlive this object.
  StateFile(std::string path, LogFn log, base::FileSystem& fs = base::OSFileSystem())
      : path_(std::move(path)), log_(std::move(log)), fs_(fs) {}

  // Records `s` when `installed`, skipping a text identical to the one last
  // written; otherwise removes the file when this object wrote one.
  void save(const SavedState& s, bool installed);
  // Removes the file (an absent file is fine) and forgets what was written.
  void remove();

  const std::string& path() const { return path_; }
  // The text last written; empty when none is on disk from this object.
  const std::string& saved() const { return saved_; }

 private:
  const std::string path_;
  LogFn log_;
  base::FileSystem& fs_;
  std::string saved_;
};

}  // namespace rr::darwin
