// The service token: the shared secret between the installed service and
// the app of the user who installed it, kept in a file only that user (and
// root) can read; and the installing user as the service sees it (owner of
// the token file, its groups, whether it is an administrator).
//
// The token is never logged or put into an error text.
//
// Thread safety: all functions may be called from any thread; writers of
// the token file each leave a complete file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "svc/env.h"
#include "svc/service.h"

namespace rr::svc {

// The installing user: groups without repeats in the order found; Admin
// when the user is root or belongs to an administrator group.
struct AppUser {
  int UID = 0;
  std::vector<int> GIDs;
  bool Admin = false;
  bool operator==(const AppUser&) const = default;
};

// Status of a path (a final symbolic link followed).
struct FileInfo {
  bool isDir = false;
  dev_t dev = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t perm = 0;  // the low nine mode bits
};

// 32 random bytes as 64 lowercase hexadecimal digits. Ends the process when
// the system's random source fails.
std::string NewToken();

// DataDir joined with "token".
std::string TokenPath(const Spec& spec, const Env& env = DefaultEnv());

// Writes a fresh token into `path` owned by (uid, gid), bits 0600, through a
// temporary sibling ".token-XXXXXX" renamed over it: a reader sees the old
// token or the new one, never a partial or wider-readable file.
base::Error writeTokenFile(const std::string& path, uid_t uid, gid_t gid);
// writeTokenFile on the service's token path for `uid`, group 0.
base::Error writeToken(uid_t uid, const Spec& spec, const Env& env = DefaultEnv());

// The token file's contents without surrounding white space; empty when it
// cannot be read. Read afresh on every call.
std::string ReadToken(const Spec& spec, const Env& env = DefaultEnv());

// The owner user id of the token file.
base::Result<uid_t> tokenOwner(const Spec& spec, const Env& env = DefaultEnv());

// The token file's owner with their groups, through the id tool
// ("/usr/bin/id", else "/bin/id"; 30 s limit).
base::Result<AppUser> tokenUser(const base::ContextPtr& ctx, const Spec& spec,
                                const Env& env = DefaultEnv());

// Reads the first line of id's output for user `uid` on system `os`
// ("darwin" or "linux"): the primary group then the " groups=" list.
base::Result<AppUser> parseIDOutput(std::string_view output, int uid, std::string_view os);

base::Result<FileInfo> statPath(const std::string& path);

}  // namespace rr::svc
