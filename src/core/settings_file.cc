#include "core/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/sys_error.h"

namespace rr::core {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Parsing builds a tree costing far more than the text for dense junk such
// as "[0,0,0,...]" (about 17 bytes of tree per 2 bytes of text). Estimate the
// tree from a quick count of containers, elements and members and refuse text
// whose tree would exceed kMaxTreeBytes.
constexpr size_t kMaxTreeBytes = size_t{256} << 20;

bool treeTooLarge(std::string_view text) {
  size_t elements = 0, members = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
      case ',':
        ++elements;
        break;
      case ':':
        ++members;
        break;
      default:
        break;
    }
  }
  return text.size() + elements * 40 + members * 80 > kMaxTreeBytes;
}

void logf(const base::LogFunc& log, std::string_view level, const std::string& msg) {
  if (log) log(level, msg);
}

}  // namespace

SettingsRead ReadSettingsFile(const std::string& path) {
  SettingsRead r;
  // A FIFO or device under the settings name must not block or flood the
  // start: only regular files are read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    r.err = base::SysError("stat", path, errno);
    r.missing = base::Is(r.err, base::ErrNotExist);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.err = base::Errorf("read {}: not a regular file", path);
    return r;
  }
  base::Result<std::string> data = base::ReadFile(path, kMaxSettingsFileBytes);
  if (!data.ok()) {
    if (base::Is(data.error(), base::ErrFileTooLarge)) {
      r.outcome = ReadOutcome::kParseFailed;
    } else {
      r.missing = base::Is(data.error(), base::ErrNotExist);
    }
    r.err = data.error();
    return r;
  }
  Config cfg;  // every default, so absent members keep theirs
  base::Error err;
  if (treeTooLarge(*data)) {
    r.outcome = ReadOutcome::kParseFailed;
    r.err = base::Errorf("read {}: too many values to hold in memory", path);
    return r;
  }
  try {
    base::Result<base::json::Value> v = base::json::Parse(*data);
    if (!v.ok()) {
      err = v.error();
    } else if (!v->is_object()) {
      // null, a number, a text or a list hold no settings: taking them for
      // "all defaults" would lose every rule without a word.
      err = base::Errorf("invalid settings: the file holds {} instead of an object",
                         base::json::detail::KindOf(*v, false));
    } else {
      err = base::json::FromValue(*v, cfg);
    }
  } catch (const std::exception& e) {
    err = base::Errorf("invalid settings: {}", e.what());
  }
  if (err) {
    r.outcome = ReadOutcome::kParseFailed;
    r.err = err;
    return r;
  }
  r.outcome = ReadOutcome::kOK;
  r.config = std::move(cfg);
  return r;
}

LoadedSettings LoadSettings(const std::string& dir, const base::LogFunc& log, const base::Clock& clock) {
  const std::string path = join(dir, kSettingsFile);
  const std::string bak = path + ".bak";
  LoadedSettings out;

  auto fromBackup = [&]() -> bool {
    SettingsRead b = ReadSettingsFile(bak);
    if (b.outcome != ReadOutcome::kOK) return false;
    out.config = std::move(b.config);
    return true;
  };

  SettingsRead r = ReadSettingsFile(path);
  switch (r.outcome) {
    case ReadOutcome::kOK:
      out.config = std::move(r.config);
      break;
    case ReadOutcome::kParseFailed: {
      std::string kept = path;
      std::string aside = fmt::format("{}.corrupt-{}", path, clock.Now().Unix());
      if (::rename(path.c_str(), aside.c_str()) == 0) kept = aside;
      std::string msg =
          fmt::format("the settings file was damaged ({}) and was kept as {}", r.err.message(), baseName(kept));
      if (fromBackup()) {
        msg += "; the last good copy was restored";
      } else {
        out.config = Config{};
        msg += "; no backup was found, so the rules start empty";
      }
      out.configErr = msg;
      logf(log, "error", msg);
      break;
    }
    case ReadOutcome::kReadFailed:
      if (!r.missing) {
        out.configErr = fmt::format("could not read the settings file: {}", r.err.message());
        logf(log, "error", out.configErr);
      }
      if (!fromBackup()) out.config = Config{};
      break;
  }
  EnsureDefaultProfile(out.config);
  return out;
}

bool IsObjectText(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '{' && base::json::Valid(text);
}

base::Error CheckReadBack(std::string_view text) {
  if (text.size() > kMaxSettingsFileBytes || treeTooLarge(text)) {
    return base::Error::WithCode("BAD_PARAMS", "the settings would be larger than the engine can read back (64 MiB)");
  }
  return {};
}

base::Error SaveSettings(const std::string& dir, const Config& cfg, const base::LogFunc& log, base::FileSystem& fs) {
  const std::string path = join(dir, kSettingsFile);
  const std::string bak = path + ".bak";

  base::Result<std::string> text = base::json::EncodeIndent(cfg, "  ");
  if (!text.ok()) {
    logf(log, "error", "save settings: " + text.error().message());
    return text.error();
  }
  // A file the next start would call damaged is never written: that start
  // would fall back to an older copy and lose the latest settings.
  if (base::Error err = CheckReadBack(*text)) {
    logf(log, "error", "save settings: " + err.message());
    return err;
  }
  // A folder that cannot be made fails the write below, which says why.
  if (!dir.empty()) (void)base::MakeDirs(dir, 0700);

  // Keep the last good copy; a damaged current file must not replace it. The
  // copy is replaced whole (temporary file and rename), so a crash or a full
  // disk while it is written leaves the previous copy in place.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    base::Result<std::string> cur = base::ReadFile(path, kMaxSettingsFileBytes);
    if (cur.ok() && IsObjectText(*cur)) {
      if (base::Error err = base::WriteFileAtomic(fs, bak, *cur, 0600, true, std::string(kSettingsFile) + ".bak.tmp")) {
        logf(log, "warn", "back up settings: " + err.message());
      }
    } else if (!cur.ok() && !base::Is(cur.error(), base::ErrNotExist) &&
               !base::Is(cur.error(), base::ErrFileTooLarge)) {
      logf(log, "warn", "back up settings: " + cur.error().message());
    }
  }

  if (base::Error err = base::WriteFileAtomic(fs, path, *text, 0600, true, std::string(kSettingsFile) + ".tmp")) {
    logf(log, "error", "save settings: " + err.message());
    return err;
  }
  return {};
}

}  // namespace rr::core
