// Which version of a file is at hand: its identity, size and times, as the
// system reports them (the one place that knows where each system keeps
// them in its stat record).
//
// Thread safety: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rr::base {

struct FileVersion {
  uint64_t dev = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modSec = 0;  // last change of the contents
  int64_t modNsec = 0;
  int64_t changeSec = 0;  // last change of the contents or the inode
  int64_t changeNsec = 0;
  bool regular = false;  // a regular file (not a folder, device, ...)

  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The version of the file at `path` (links followed); none when it cannot
// be read.
std::optional<FileVersion> FileVersionOf(const std::string& path);
// The version of the open file `fd`.
std::optional<FileVersion> FileVersionOfFd(int fd);
// The version of `name` in the open folder `dirFd`, a link itself rather
// than what it points to.
std::optional<FileVersion> FileVersionAt(int dirFd, const char* name);

}  // namespace rr::base
