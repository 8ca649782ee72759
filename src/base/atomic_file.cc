/*
 * Replaces, writes and reads whole files and creates folder chains. Writers go through a
 * FileSystem, while reading and folder creation call the operating system directly. An atomic
 * replacement fills a temporary file beside the target, sets its mode, closes it and renames it,
 * with a flush before and after the rename when asked; a failure up to and including the rename
 * discards the temporary file. Nothing carries over between calls except a per-thread random
 * generator.
 */
#include "base/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

namespace rr::base {

const Error ErrFileTooLarge = Error::Sentinel("file too large");

namespace {

// Splits "a/b/c" into ("a/b", "c"); a bare name lives in ".".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  // The root must stay "/": "/f" gives ("/", "f"), where the general case would give an empty
  // folder.
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string RandomSuffix() {
  // One generator per thread, so concurrent writers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// The reason of an OS error "open PATH: reason"; any other text whole.
std::string reasonOf(const Error& err, const std::string& path) {
  // Cuts the temporary path out of the message, since the caller's text already names the target.
  const std::string prefix = "open " + path + ": ";
  const std::string& msg = err.message();
  return msg.rfind(prefix, 0) == 0 ? msg.substr(prefix.size()) : msg;
}

}  // namespace

Error SyncDir(const std::string& dir) { return OSFileSystem().SyncDir(dir); }

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return SysError("mkdir", path, ENOENT);
  // Each prefix ending before a separator, then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    // For "/a//b" this makes "/a", then "/a//b"; a trailing slash adds no step.
    if (path[i - 1] == '/') continue;  // repeated separators
    const std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), mode) == 0) {
      if (::chmod(dir.c_str(), mode) != 0) return SysError("chmod", dir, errno);
      continue;
    }
    // Saved first, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // stat follows links, so a symbolic link to a folder counts as an existing folder.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return SysError("mkdir", dir, ENOTDIR);
    }
    return SysError("mkdir", dir, err);
  }
  return {};
}

Error WriteFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode, bool sync) {
  auto file = fs.Create(path, /*exclusive=*/false, mode);
  if (!file.ok()) return file.error();
  WritableFile& f = **file;
  if (Error err = f.Chmod(mode)) return err;
  if (Error err = f.Write(data)) return err;
  if (sync) {
    if (Error err = f.Sync()) return err;
  }
  // Returned rather than ignored, as a write error may surface only on close.
  return f.Close();
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  return WriteFile(OSFileSystem(), path, data, mode, sync);
}

Error WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode, bool sync,
                      std::string_view tmpName) {
  if (path.empty()) return Error::New("write file: empty path");
  auto [dir, base] = SplitPath(path);
  // A path ending in a slash, such as "a/b/", leaves no name to rename onto.
  if (base.empty()) return Errorf("write {}: not a file name", path);

  const std::string pattern = tmpName.empty() ? "." + base + ".tmp-*" : std::string(tmpName);
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  const size_t star = pattern.find('*');
  auto createFailed = [&](const std::string& tmp, const Error& err) {
    return Error::Wrap(fmt::format("create temporary file for {}: {}", path, reasonOf(err, tmp)), err);
  };
  std::string tmp;
  std::unique_ptr<WritableFile> file;
  if (star == std::string::npos) {
    tmp = prefix + pattern;
    auto created = fs.Create(tmp, /*exclusive=*/false, 0600);
    if (!created.ok()) return createFailed(tmp, created.error());
    file = std::move(*created);
  }
  // Skipped when the fixed name already gave a file. Exclusive creation means a name in use is
  // never reused: only that error draws a new suffix, up to 100 times.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    tmp = prefix + pattern.substr(0, star) + RandomSuffix() + pattern.substr(star + 1);
    auto created = fs.Create(tmp, /*exclusive=*/true, 0600);
    if (created.ok()) {
      file = std::move(*created);
    } else if (!Is(created.error(), ErrExist)) {
      return createFailed(tmp, created.error());
    }
  }
  if (!file) return Errorf("create temporary file for {}: too many collisions", path);

  // Closes before removing, and returns the first error even if the removal fails too.
  auto fail = [&](Error err) {
    file.reset();  // closes it if still open
    (void)fs.Remove(tmp);
    return err;
  };

  if (Error err = file->Write(data)) return fail(err);
  // The file was created with 0600, so wider permissions apply only once the data is complete.
  if (Error err = file->Chmod(mode)) return fail(err);
  if (sync) {
    if (Error err = file->Sync()) return fail(err);
  }
  // Must precede the rename, so that a failed close leaves the old target in place.
  if (Error err = file->Close()) return fail(err);
  file.reset();
  if (Error err = fs.Rename(tmp, path)) return fail(err);
  // The new contents are in place; a failure from here on only means the
  // rename may not yet be durable.
  if (sync) return fs.SyncDir(dir);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync,
                      std::string_view tmpName) {
  return WriteFileAtomic(OSFileSystem(), path, data, mode, sync, tmpName);
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = SysError("stat", path, errno);
    ::close(fd);
    return err;
  }
  auto too_large = [&] {
    return Error::Wrap(fmt::format("read {}: file is larger than {} bytes", path, max_bytes), ErrFileTooLarge);
  };
  // Refuses by size before anything is read; other kinds of file are measured while reading.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  // The size may change while we read (or be unknown, for a pipe): read in
  // chunks and stop at max_bytes + 1.
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  // The spare byte lets end of file show without growing: a 10-byte file gets 11, reads 10, then
  // reads 0.
  size_t want = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : size_t{65536};
  if (want > limit) want = limit;
  std::string out;
  out.resize(want);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
      // Doubles, capped by subtraction so the sum cannot overflow: with max_bytes 100000, a full
      // 65536 buffer grows by 34465 to 100001.
      size_t grow = out.size() < limit - out.size() ? out.size() : limit - out.size();
      if (grow < 4096) grow = limit - out.size() < 4096 ? limit - out.size() : 4096;
      out.resize(out.size() + grow);
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = SysError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Catches a pipe or a growing file, which the size check above could not.
  if (got > max_bytes) return too_large();
  out.resize(got);
  return out;
}

}  // namespace rr::base
