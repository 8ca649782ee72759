/*
 * Implements the file interface with direct system calls and the base file helpers. Lstat, Stat
 * and ReadDir all fill their results through infoOf, while failed system calls become a SysError
 * carrying the operation, the path and errno. No state is kept between calls, so a result
 * describes only the moment it was taken.
 */
#include "sysnet/fs.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "base/atomic_file.h"
#include "base/sys_error.h"

namespace rr::sysnet {

namespace {

// The most ReadFile reads: this layer reads small configuration files.
constexpr size_t kMaxReadFile = 64 << 20;

// Trailing slashes are dropped first: "/etc/hosts/" gives "hosts", while "/" stays "/" and a name
// without a slash is returned whole.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

FileInfo infoOf(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = name;
  fi.size = st.st_size;
  fi.mode = st.st_mode;
#ifdef __APPLE__
  fi.modTime = base::Time::FromUnix(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
  fi.modTime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
  return fi;
}

}  // namespace

base::Result<FileInfo> OSFS::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::SysError("lstat", path, errno);
  return infoOf(baseName(path), st);
}

base::Result<FileInfo> OSFS::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::SysError("stat", path, errno);
  return infoOf(baseName(path), st);
}

base::Error OSFS::MkdirAll(const std::string& path, mode_t perm) { return base::MakeDirs(path, perm); }

base::Result<std::vector<FileInfo>> OSFS::ReadDir(const std::string& path) {
  // The unique_ptr closes the folder on every return path, including the early error returns.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return base::SysError("open", path, errno);
  std::vector<FileInfo> out;
  std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat describes a symbolic link itself, so a dangling link is still listed.
    if (::lstat((prefix + name).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return base::SysError("lstat", prefix + name, errno);
    }
    out.push_back(infoOf(name, st));
    // The calls in the loop body may have changed errno, which would make a normal end look like a
    // failure.
    errno = 0;
  }
  if (errno != 0) return base::SysError("readdir", path, errno);
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> OSFS::ReadFile(const std::string& path) { return base::ReadFile(path, kMaxReadFile); }

base::Result<std::string> OSFS::Readlink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::SysError("readlink", path, errno);
    // readlink neither ends the text with a zero byte nor reports truncation. A completely filled
    // buffer may hold a shortened target, so it is doubled and read again: a 300-byte target fills
    // 256 bytes, then fits in 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

base::Error OSFS::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  // unlink refuses a folder with EISDIR on Linux and EPERM on macOS, so both lead to a try with
  // rmdir.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    // ENOTDIR means the path was no folder after all, so unlink's error is the true reason and is
    // kept; otherwise rmdir's is reported, such as ENOTEMPTY.
    if (errno != ENOTDIR) err = errno;
  }
  return base::SysError("remove", path, err);
}

base::Error OSFS::Symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) return base::SysError("symlink " + target, link, errno);
  return {};
}

base::Error OSFS::WriteFile(const std::string& path, const std::string& data, mode_t perm) {
  return base::WriteFile(path, data, perm, false);
}

}  // namespace rr::sysnet
