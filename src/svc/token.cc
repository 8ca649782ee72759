/*
 * Creates, stores and reads back the service's shared token, and works out from the token file who
 * the installing user is. writeToken goes through writeTokenFile, which draws a new token and puts
 * it in place by rename; ReadToken strips the newline added there. The file's owner doubles as the
 * record of the user: tokenOwner gets it from statPath, and tokenUser hands that id to the id tool
 * and the tool's output to parseIDOutput. The token file must therefore exist, with the right
 * owner, before tokenUser can answer.
 */
#include "svc/token.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "svc/paths.h"

namespace rr::svc {

namespace {

constexpr base::Duration kIDTimeout = std::chrono::seconds(30);
// A token file is 65 bytes; anything much larger is not a token.
constexpr size_t kTokenFileLimit = 4096;

// The folder in which the temporary file is made: "token" gives ".", "/token" gives "/",
// "/a/token" gives "/a".
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// write may accept fewer bytes than offered, so the loop drops the accepted part and goes on with
// the rest.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool isAdminGroup(std::string_view name, std::string_view os) {
  if (os == "darwin") return name == "admin";
  if (os == "linux") return name == "sudo" || name == "wheel" || name == "admin";
  return false;
}

}  // namespace

std::string NewToken() {
  unsigned char buf[32];
  // RAND_bytes returns 1 on success; after any other result the buffer must not become a secret.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    std::fputs("svc: the system's random source failed\n", stderr);
    std::abort();
  }
  return base::HexLower(buf, sizeof buf);
}

base::Error writeTokenFile(const std::string& path, uid_t uid, gid_t gid) {
  const std::string token = NewToken();
  std::string tmpl = dirOf(path) + "/.token-XXXXXX";
  // mkostemp creates the file with bits 0600 and O_EXCL: it is never
  // readable by anyone but its owner, not even before the chmod below.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    base::Error err = base::SysError("open", tmpl, errno);
    return base::Wrapf(err, "write the token: {}", err.message());
  }
  // Shared cleanup for failures once the temporary file exists. Callers build their SysError
  // first, so close and unlink cannot overwrite the errno it reports.
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Wrapf(err, "write the token: {}", err.message());
  };
  // Bits and owner are set while the file is still empty; the secret is written only after both
  // succeed.
  if (::fchmod(fd, 0600) != 0) return fail(base::SysError("chmod", tmpl, errno));
  if (::fchown(fd, uid, gid) != 0) return fail(base::SysError("chown", tmpl, errno));
  if (!writeAll(fd, token + "\n")) return fail(base::SysError("write", tmpl, errno));
  if (::fsync(fd) != 0) return fail(base::SysError("sync", tmpl, errno));
  int closed = ::close(fd);
  // fail sees fd by reference, so -1 keeps it from closing the same number twice, which another
  // thread might already have reused.
  fd = -1;
  if (closed != 0) return fail(base::SysError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(base::SysError("rename", tmpl, errno));
  return {};
}

base::Error writeToken(uid_t uid, const Spec& spec, const Env& env) {
  return writeTokenFile(TokenPath(spec, env), uid, 0);
}

std::string ReadToken(const Spec& spec, const Env& env) {
  auto data = base::ReadFile(TokenPath(spec, env), kTokenFileLimit);
  if (!data.ok()) return {};
  return std::string(base::TrimSpace(*data));
}

base::Result<FileInfo> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::SysError("stat", path, errno);
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.dev = st.st_dev;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.perm = st.st_mode & 0777;
  return fi;
}

base::Result<uid_t> tokenOwner(const Spec& spec, const Env& env) {
  auto fi = statPath(TokenPath(spec, env));
  if (!fi.ok()) return fi.error();
  return fi->uid;
}

base::Result<AppUser> tokenUser(const base::ContextPtr& ctx, const Spec& spec, const Env& env) {
  auto uid = tokenOwner(spec, env);
  if (!uid.ok()) return uid.error();
  struct stat st {};
  std::string tool = ::stat(env.Path("/usr/bin/id").c_str(), &st) == 0 ? "/usr/bin/id" : "/bin/id";
  // A null ctx is replaced by the background context, so the time limit applies either way.
  base::CancelPair limited = base::WithTimeout(ctx ? ctx : base::Background(), kIDTimeout);
  base::CommandResult out = env.Tools().Run(limited.ctx, tool, {std::to_string(*uid)});
  limited.cancel();
  if (out.error) return base::Wrapf(out.error, "id {}: {}", *uid, out.error.message());
  return parseIDOutput(out.out, static_cast<int>(*uid), "darwin");
}

// On "darwin", "uid=501(u) gid=20(staff) groups=20(staff),80(admin)" becomes the list
// "20(staff),20(staff),80(admin)", which gives GIDs {20, 80} and Admin true.
base::Result<AppUser> parseIDOutput(std::string_view output, int uid, std::string_view os) {
  std::string_view line = output.substr(0, output.find('\n'));
  constexpr std::string_view kGroups = " groups=";
  constexpr std::string_view kGid = " gid=";
  size_t g = line.find(kGroups);
  if (g == std::string_view::npos) return base::Error::New("id printed no groups");
  std::string list(line.substr(g + kGroups.size()));
  // Text from " context=" on is not part of the group list.
  if (size_t ctx = list.find(" context="); ctx != std::string::npos) list.resize(ctx);
  // The primary group goes in front, so it comes first in GIDs; the repeat in the groups list is
  // dropped below.
  if (size_t p = line.find(kGid); p != std::string_view::npos && p < g) {
    list = std::string(line.substr(p + kGid.size(), g - p - kGid.size())) + "," + list;
  }

  AppUser u;
  u.UID = uid;
  u.Admin = uid == 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // Every "NUMBER(NAME)", leftmost first, as the pattern (\d+)\(([^)]*)\)
  // would find them.
  size_t i = 0;
  while (i < list.size()) {
    if (!isDigit(list[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < list.size() && isDigit(list[end])) ++end;
    // Digits count only with "(" right behind them and a ")" later on; otherwise the scan moves on
    // by one character.
    size_t close = end < list.size() && list[end] == '(' ? list.find(')', end + 1) : std::string::npos;
    if (close == std::string::npos) {
      ++i;
      continue;
    }
    int gid = 0;
    auto [ptr, ec] = std::from_chars(list.data() + i, list.data() + end, gid);
    // A number too large for int is left out of GIDs, but its name still takes part in the
    // administrator test.
    if (ec == std::errc() && ptr == list.data() + end) {
      bool seen = false;
      for (int have : u.GIDs) seen = seen || have == gid;
      if (!seen) u.GIDs.push_back(gid);
    }
    if (isAdminGroup(std::string_view(list).substr(end + 1, close - end - 1), os)) u.Admin = true;
    i = close + 1;
  }
  if (u.GIDs.empty()) return base::Error::New("id printed no groups");
  return u;
}

}  // namespace rr::svc
