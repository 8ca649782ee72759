#include "darwin/enforce_state.h"

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/sys_error.h"

namespace rr::darwin {

namespace {

// A state file is a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxStateBytes = 1 << 20;

}  // namespace

std::string encodeState(const SavedState& s) {
  // Text, integers and one list of integers always encode.
  return base::json::Encode(s).value_or(std::string());
}

base::Result<SavedState> decodeState(std::string_view text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Errorf("not a JSON object");
  SavedState s;
  if (base::Error err = base::json::FromValue(*v, s)) return err;
  return s;
}

bool isToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<std::optional<SavedState>> readStateFile(const std::string& path) {
  base::Result<std::string> data = base::ReadFile(path, kMaxStateBytes);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrNotExist)) return std::optional<SavedState>();
    return data.error();
  }
  base::Result<SavedState> s = decodeState(*data);
  if (!s.ok()) return s.error();
  return std::optional<SavedState>(std::move(*s));
}

base::Error writeFileAtomic(const std::string& path, std::string_view data, base::FileSystem& fs) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (::access(dir.c_str(), F_OK) != 0) {
      if (base::Error err = base::MakeDirs(dir, 0700)) return err;
    }
  }
  // A fixed temporary name ("<file>.tmp"): a write killed half-way leaves
  // one file that the next write truncates, not a new stray file per kill.
  const std::string tmp = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp";
  return base::WriteFileAtomic(fs, path, data, 0600, /*sync=*/true, tmp);
}

void StateFile::save(const SavedState& s, bool installed) {
  if (path_.empty()) return;
  if (!installed) {
    if (!saved_.empty()) remove();
    return;
  }
  std::string text = encodeState(s);
  if (text == saved_) return;
  if (base::Error err = writeFileAtomic(path_, text, fs_)) {
    if (log_) log_("warn", fmt::format("saving {}: {}", path_, err));
    return;
  }
  saved_ = std::move(text);
}

void StateFile::remove() {
  if (path_.empty()) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    if (log_) log_("warn", fmt::format("removing {}: {}", path_, base::SysError("remove", path_, errno)));
  }
  saved_.clear();
}

}  // namespace rr::darwin
