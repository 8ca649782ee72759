// Whole-file reads, crash-safe whole-file replacement, and folder creation.
//
// WriteFileAtomic never leaves a half-written target: the bytes go to a new
// temporary file next to the target (same folder, so the final rename stays
// on one file system), which is renamed over the target only once it is
// complete. A reader, or a restart after a crash at any moment, sees either
// the old contents or the new ones. With `sync`, the data is flushed to disk
// before the rename and the folder after it, so the new version also survives
// a power loss once the call returned. The writers go through a FileSystem
// (fs.h): the one given, else OSFileSystem().
//
// Thread safety: the functions keep no state; concurrent writers of the same
// path each produce a complete file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/sys_error.h"

namespace rr::base {

// Wrapped by ReadFile's error for a file over its size limit.
extern const Error ErrFileTooLarge;

// Replaces `path` with `data`, giving the file permission bits `mode`
// (applied with fchmod, so the umask does not interfere). The bytes go to a
// temporary file in the target's folder first. `tmpName` is its name there
// (for example "config.json.tmp"): a fixed name is truncated when left over
// from an earlier attempt and never followed through a symbolic link; a "*"
// in it stands for a random part, and such a name is always created afresh.
// Empty means the hidden random sibling "." + name + ".tmp-*". With `sync`,
// the file is flushed before the rename and the folder after it (a failure
// of that last flush is returned although the new contents are in place).
// On any other failure the temporary file is removed and the target is left
// as it was.
Error WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode, bool sync,
                      std::string_view tmpName = {});
// WriteFileAtomic on OSFileSystem().
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, bool sync,
                      std::string_view tmpName = {});

// Creates or truncates `path` (never following a symbolic link there),
// writes all of `data`, gives it permission bits `mode` and, with `sync`,
// flushes it to disk. Not atomic: callers that need readers to see old or
// new contents write a temporary name with it and rename.
Error WriteFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode, bool sync);
// WriteFile on OSFileSystem().
Error WriteFile(const std::string& path, std::string_view data, mode_t mode, bool sync);

// Flushes a folder to disk, making renames inside it durable
// (OSFileSystem().SyncDir).
Error SyncDir(const std::string& dir);

// Creates the folder `path` and its missing parents, each with permission
// bits `mode` (set after creation, so the umask does not interfere).
// Folders that already exist are left as they are. Fails when the path or
// one of its parents exists and is not a folder. Every folder the engine
// creates is made here.
Error MakeDirs(const std::string& path, mode_t mode);

// Fault injection for tests: when set, every write to a file of OSFS (so
// every writer here on the OS's files) calls `hook` with the path it writes
// (the temporary one for WriteFileAtomic) once half of the data is written,
// so a test can kill the process in the middle of a write. Set it before any
// writer runs; null turns it off.
void SetWriteFaultHookForTesting(void (*hook)(const std::string& path));

// Reads the whole file. Fails (wrapping ErrFileTooLarge) when it holds more
// than `max_bytes`; never allocates more than max_bytes + 1 bytes for the
// contents. A missing file fails wrapping ErrNotExist.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

}  // namespace rr::base
