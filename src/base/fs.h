// The file seam: file operations behind an interface, so code that reads or
// saves files can be given a slow or failing disk in tests. OSFS makes the
// system calls, one to one; errors have the "op path: reason" shape of
// SysError, a missing path wraps ErrNotExist and an existing one (where the
// call wants a new one) wraps ErrExist. The saves in atomic_file.h go through
// a FileSystem, OSFileSystem() unless their owner is given another.
//
// Thread safety: OSFS has no state and may be used from any thread; a
// FileSystem given to a save's owner must allow calls from any thread too. A
// WritableFile belongs to one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace rr::base {

struct FileInfo {
  std::string name;  // last element of the path
  int64_t size = 0;
  mode_t mode = 0;   // type and permission bits as st_mode holds them
  Time modTime;
  bool isDir() const { return S_ISDIR(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
};

// A file open for writing.
class WritableFile {
 public:
  // Closes the file if Close was not called.
  virtual ~WritableFile() = default;
  // Writes all of `data`, retrying interrupted and short writes.
  virtual Error Write(std::string_view data) = 0;
  // Gives the file permission bits `mode` (the umask does not apply).
  virtual Error Chmod(mode_t mode) = 0;
  // Flushes the written data to the disk itself (not only its cache).
  virtual Error Sync() = 0;
  // Closes the file; call once.
  virtual Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The entry itself, not what a symbolic link points to.
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  // Creates the folder and its missing parents; an existing folder is fine.
  virtual Error MkdirAll(const std::string& path, mode_t perm) = 0;
  // The entries of a folder, sorted by name, without "." and "..".
  virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  virtual Result<std::string> Readlink(const std::string& path) = 0;
  // Removes a file or an empty folder.
  virtual Error Remove(const std::string& path) = 0;
  // What the path names, following symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Error Symlink(const std::string& target, const std::string& link) = 0;
  // Creates or truncates the file and writes `data`.
  virtual Error WriteFile(const std::string& path, const std::string& data, mode_t perm) = 0;
  // Opens `path` for writing. `exclusive`: creates it, failing (wrapping
  // ErrExist) when it exists; otherwise creates or truncates it, never
  // following a symbolic link at `path`. A new file gets the bits `perm`.
  virtual Result<std::unique_ptr<WritableFile>> Create(const std::string& path, bool exclusive, mode_t perm) = 0;
  // Renames `from` over `to` in one step.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Flushes a folder to disk, making renames inside it durable.
  virtual Error SyncDir(const std::string& dir) = 0;
};

class OSFS : public FileSystem {
 public:
  Result<FileInfo> Lstat(const std::string& path) override;
  Error MkdirAll(const std::string& path, mode_t perm) override;
  Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  Result<std::string> ReadFile(const std::string& path) override;
  Result<std::string> Readlink(const std::string& path) override;
  Error Remove(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Error Symlink(const std::string& target, const std::string& link) override;
  Error WriteFile(const std::string& path, const std::string& data, mode_t perm) override;
  Result<std::unique_ptr<WritableFile>> Create(const std::string& path, bool exclusive, mode_t perm) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error SyncDir(const std::string& dir) override;
};

// The process's OSFS, what every save uses unless given another FileSystem.
FileSystem& OSFileSystem();

}  // namespace rr::base
