/*
 * Turns the stat record of a path, an open descriptor or a folder entry into a FileVersion. The
 * three lookups differ only in the system call; each passes its record to VersionOf, so their
 * results can be compared, and a failing call gives nullopt.
 */
#include "base/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace rr::base {
namespace {

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.dev = static_cast<uint64_t>(st.st_dev);
  v.inode = static_cast<uint64_t>(st.st_ino);
  v.size = static_cast<uint64_t>(st.st_size);
#ifdef __APPLE__
  // The seconds alone could not tell apart two changes within one second, so the nanoseconds are
  // kept beside them.
  v.modSec = st.st_mtimespec.tv_sec;
  v.modNsec = st.st_mtimespec.tv_nsec;
  v.changeSec = st.st_ctimespec.tv_sec;
  v.changeNsec = st.st_ctimespec.tv_nsec;
#else
  v.modSec = st.st_mtim.tv_sec;
  v.modNsec = st.st_mtim.tv_nsec;
  v.changeSec = st.st_ctim.tv_sec;
  v.changeNsec = st.st_ctim.tv_nsec;
#endif
  v.regular = S_ISREG(st.st_mode);
  return v;
}

}  // namespace

std::optional<FileVersion> FileVersionOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return VersionOf(st);
}

std::optional<FileVersion> FileVersionOfFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return VersionOf(st);
}

std::optional<FileVersion> FileVersionAt(int dirFd, const char* name) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return VersionOf(st);
}

}  // namespace rr::base
