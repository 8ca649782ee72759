// File operations behind an interface, so code that reads or changes files
// of the host can be tested against a fake. OSFS makes the system calls, one
// to one; errors have the "op path: reason" shape of base::SysError, and a
// missing path wraps base::ErrNotExist.
//
// Thread safety: OSFS has no state and may be used from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace rr::sysnet {

struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  mode_t mode = 0;   // type and permission bits as st_mode holds them
  base::Time modTime;
  bool isDir() const { return S_ISDIR(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The entry itself, not what a symbolic link points to.
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates the folder and its missing parents; an existing folder is fine.
  virtual base::Error MkdirAll(const std::string& path, mode_t perm) = 0;
  // The entries of a folder, sorted by name, without "." and "..".
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual base::Result<std::string> Readlink(const std::string& path) = 0;
  // Removes a file or an empty folder.
  virtual base::Error Remove(const std::string& path) = 0;
  // What the path names, following symbolic links.
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Error Symlink(const std::string& target, const std::string& link) = 0;
  // Creates or truncates the file and writes `data`.
  virtual base::Error WriteFile(const std::string& path, const std::string& data, mode_t perm) = 0;
};

class OSFS : public FileSystem {
 public:
  base::Result<FileInfo> Lstat(const std::string& path) override;
  base::Error MkdirAll(const std::string& path, mode_t perm) override;
  base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  base::Result<std::string> ReadFile(const std::string& path) override;
  base::Result<std::string> Readlink(const std::string& path) override;
  base::Error Remove(const std::string& path) override;
  base::Result<FileInfo> Stat(const std::string& path) override;
  base::Error Symlink(const std::string& target, const std::string& link) override;
  base::Error WriteFile(const std::string& path, const std::string& data, mode_t perm) override;
};

}  // namespace rr::sysnet
