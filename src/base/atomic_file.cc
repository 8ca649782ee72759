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
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

int FlushFd(int fd) {
#ifdef __APPLE__
  // fsync on macOS only reaches the drive's cache; F_FULLFSYNC goes further.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

void (*gWriteFaultHook)(const std::string& path) = nullptr;

// Writes all of data to fd, retrying interrupted and short writes.
bool WriteAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  const size_t half = data.size() / 2;
  bool hooked = gWriteFaultHook == nullptr;
  while (left > 0) {
    if (!hooked && data.size() - left >= half) {
      hooked = true;
      gWriteFaultHook(path);
    }
    const size_t chunk = hooked ? left : half - (data.size() - left);
    ssize_t n = ::write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void SetWriteFaultHookForTesting(void (*hook)(const std::string& path)) { gWriteFaultHook = hook; }

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return SysError("open", dir, errno);
  Error err;
  if (FlushFd(fd) != 0) err = SysError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return SysError("mkdir", path, ENOENT);
  // Each prefix ending before a separator, then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // repeated separators
    const std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), mode) == 0) {
      if (::chmod(dir.c_str(), mode) != 0) return SysError("chmod", dir, errno);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return SysError("mkdir", dir, ENOTDIR);
    }
    return SysError("mkdir", dir, err);
  }
  return {};
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return SysError("open", path, errno);
  auto fail = [&](const char* op) {
    Error err = SysError(op, path, errno);
    ::close(fd);
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (!WriteAll(fd, data, path)) return fail("write");
  if (sync && FlushFd(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return SysError("close", path, errno);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync,
                      std::string_view tmpName) {
  if (path.empty()) return Error::New("write file: empty path");
  auto [dir, base] = SplitPath(path);
  if (base.empty()) return Errorf("write {}: not a file name", path);

  const std::string pattern = tmpName.empty() ? "." + base + ".tmp-*" : std::string(tmpName);
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  const size_t star = pattern.find('*');
  std::string tmp;
  int fd = -1;
  if (star == std::string::npos) {
    tmp = prefix + pattern;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return SysError("create temporary file for", path, errno);
  }
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = prefix + pattern.substr(0, star) + RandomSuffix() + pattern.substr(star + 1);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return SysError("create temporary file for", path, errno);
  }
  if (fd < 0) return Errorf("create temporary file for {}: too many collisions", path);

  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };

  if (!WriteAll(fd, data, tmp)) return fail(SysError("write", tmp, errno));
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (sync && FlushFd(fd) != 0) return fail(SysError("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(SysError("rename " + tmp + " to", path, errno));
  }
  // The new contents are in place; a failure from here on only means the
  // rename may not yet be durable.
  if (sync) return SyncDir(dir);
  return Error();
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
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return too_large();
  }
  // The size may change while we read (or be unknown, for a pipe): read in
  // chunks and stop at max_bytes + 1.
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  size_t want = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : size_t{65536};
  if (want > limit) want = limit;
  std::string out;
  out.resize(want);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= limit) break;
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
  if (got > max_bytes) return too_large();
  out.resize(got);
  return out;
}

}  // namespace rr::base
