/*
 * Carries out file operations with POSIX calls and turns their failures into errors through
 * SysError, which gets the operation, the path and errno. Create hands an open descriptor to an
 * OSFile, which owns it from then on: callers write, sync if they need durability, then close.
 * ReadFile, WriteFile and MkdirAll pass on to shared helpers, WriteFile giving them this object as
 * its file system.
 */
#include "base/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/atomic_file.h"
#include "base/sys_error.h"

namespace rr::base {

namespace {

// The most ReadFile reads: this layer reads small configuration files.
constexpr size_t kMaxReadFile = 64 << 20;

// Trailing slashes are dropped first, so "/a/b/" gives "b"; the root stays "/".
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

int flushFd(int fd) {
#ifdef __APPLE__
  // fsync on macOS only reaches the drive's cache; F_FULLFSYNC goes further.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  // Also reached on macOS when F_FULLFSYNC is refused, with the weaker guarantee.
  return ::fsync(fd);
}

// Null unless a test sets it. It is read without synchronisation, so set it while no write is
// running.
void (*gWriteFaultHook)(const std::string& path) = nullptr;

// Writes all of data to fd, retrying interrupted and short writes; calls
// the write fault hook once half of it is written.
bool writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  const size_t half = data.size() / 2;
  bool hooked = gWriteFaultHook == nullptr;
  while (left > 0) {
    if (!hooked && data.size() - left >= half) {
      hooked = true;
      gWriteFaultHook(path);
    }
    // Until the hook has run, a write is capped at the midpoint so that the hook fires exactly
    // there: of 10 bytes the first call asks for 5, and after a short write of 3 the next asks for
    // 2. A single byte has its midpoint at 0, so the hook runs before it; empty data does not
    // reach the hook.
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

class OSFile : public WritableFile {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OSFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Write(std::string_view data) override {
    if (!writeAll(fd_, data, path_)) return SysError("write", path_, errno);
    return {};
  }
  Error Chmod(mode_t mode) override {
    if (::fchmod(fd_, mode) != 0) return SysError("chmod", path_, errno);
    return {};
  }
  Error Sync() override {
    if (flushFd(fd_) != 0) return SysError("sync", path_, errno);
    return {};
  }
  Error Close() override {
    int rc = ::close(fd_);
    // Given up even when close failed: the number may already belong to another file, which a
    // second close from the destructor would hit.
    fd_ = -1;
    if (rc != 0) return SysError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  const std::string path_;
};

FileInfo infoOf(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = name;
  fi.size = st.st_size;
  fi.mode = st.st_mode;
#ifdef __APPLE__
  fi.modTime = Time::FromUnix(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
  fi.modTime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
  return fi;
}

}  // namespace

Result<FileInfo> OSFS::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  return infoOf(baseName(path), st);
}

Result<FileInfo> OSFS::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return infoOf(baseName(path), st);
}

Error OSFS::MkdirAll(const std::string& path, mode_t perm) { return MakeDirs(path, perm); }

Result<std::vector<FileInfo>> OSFS::ReadDir(const std::string& path) {
  // Closes the folder on each return below, the error paths included.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return SysError("open", path, errno);
  std::vector<FileInfo> out;
  std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((prefix + name).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return SysError("lstat", prefix + name, errno);
    }
    out.push_back(infoOf(name, st));
    errno = 0;
  }
  if (errno != 0) return SysError("readdir", path, errno);
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

Result<std::string> OSFS::ReadFile(const std::string& path) { return base::ReadFile(path, kMaxReadFile); }

Result<std::string> OSFS::Readlink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return SysError("readlink", path, errno);
    // readlink cuts a long target without saying so, so a full buffer counts as possibly cut: a
    // target of 256 bytes fills the first buffer, and the second try with 512 proves it complete.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Error OSFS::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // unlink refuses a folder with EISDIR on Linux and EPERM on macOS. EPERM can also concern a
  // plain file; rmdir then says ENOTDIR, which is dropped in favour of the first reason.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno != ENOTDIR) err = errno;
  }
  return SysError("remove", path, err);
}

Error OSFS::Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return SysError("symlink " + target, link, errno);
  return {};
}

Error OSFS::WriteFile(const std::string& path, const std::string& data, mode_t perm) {
  return base::WriteFile(*this, path, data, perm, false);
}

}  // namespace rr::base

namespace rr::base {

void SetWriteFaultHookForTesting(void (*hook)(const std::string& path)) { gWriteFaultHook = hook; }

Result<std::unique_ptr<WritableFile>> OSFS::Create(const std::string& path, bool exclusive, mode_t perm) {
  // O_EXCL with O_CREAT already fails on a symbolic link, so O_NOFOLLOW is needed only when
  // truncating.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC | O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags, perm);
  if (fd < 0) return SysError("open", path, errno);
  return std::unique_ptr<WritableFile>(new OSFile(fd, path));
}

Error OSFS::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename " + from + " to", to, errno);
  return {};
}

Error OSFS::SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return SysError("open", dir, errno);
  Error err;
  // Built before the close, which could overwrite errno.
  if (flushFd(fd) != 0) err = SysError("sync", dir, errno);
  ::close(fd);
  return err;
}

FileSystem& OSFileSystem() {
  static OSFS* fs = new OSFS();  // never destroyed: saves may run until exit
  return *fs;
}

}  // namespace rr::base
