/*
 * Installs, removes, stops and queries the service as a launchd job in the system domain. Install
 * puts the binary, token, log and job file in place and then has launchctl load the job; Uninstall
 * and Retire undo this in opposite orders. Operations that change the system check for root first.
 * State is held on disk and in launchd, not in this code, so Query asks both each time.
 */
#include "svc/launchd.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include "base/atomic_file.h"
#include "base/sys_error.h"
#include "base/text.h"
#include "svc/paths.h"
#include "svc/token.h"

namespace rr::svc {

namespace {

constexpr const char* kLaunchctl = "launchctl";

std::string target(const Spec& spec) { return "system/" + spec.Label; }

// Runs launchctl; the outcome is the caller's to look at or ignore. Its
// standard error follows its standard output in `out`.
base::CommandResult launchctl(const Env& env, std::vector<std::string> args) {
  base::CommandResult r = env.Tools().Run(base::Background(), kLaunchctl, args);
  // Merging the two streams lets error messages quote whatever launchctl printed; the text must
  // not be parsed as pure standard output.
  r.out += r.err;
  return r;
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// The files an installed service owns besides its data folder and log.
void removeServiceFiles(const Spec& spec, const Env& env) {
  // Failures, including files that do not exist, are ignored, so this can run again after a
  // partial removal.
  removeQuietly(plistPath(spec, env));
  removeQuietly(BinaryPath(spec, env));
  removeQuietly(SocketAddress(spec, env));
  removeQuietly(TokenPath(spec, env));
  removeQuietly(appRecordPath(spec, env));
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A uid as the command line gives it: decimal digits only, within uid_t.
bool parseUID(std::string_view text, uid_t* out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned long long v = 0;
  // A number too long for the type, such as one of 21 digits, sets ec instead of wrapping round to
  // some other user's id.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // (uid_t)-1 means "leave unchanged" to chown: not a user.
  if (ec != std::errc() || ptr != text.data() + text.size() || v >= static_cast<uid_t>(-1)) return false;
  *out = static_cast<uid_t>(v);
  return true;
}

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is handled once, so the ampersands of the entities added here are not
  // escaped again: "a&b" becomes "a&amp;b".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jobFile(const Spec& spec, const Env& env) {
  const std::string log = xmlEscape(LogPath(spec, env));
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += "\t<string>" + xmlEscape(spec.Label) + "</string>\n";
  s += "\t<key>ProgramArguments</key>\n";
  s += "\t<array>\n";
  s += "\t\t<string>" + xmlEscape(BinaryPath(spec, env)) + "</string>\n";
  for (const auto& arg : spec.Args) s += "\t\t<string>" + xmlEscape(arg) + "</string>\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  // launchd starts the job again whenever it exits, so ending the process does not stop the
  // service; that takes a bootout.
  s += "\t<key>KeepAlive</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>ProcessType</key>\n";
  s += "\t<string>Interactive</string>\n";
  s += "\t<key>ExitTimeOut</key>\n";
  // Seconds launchd waits for the job to end before killing it. kToolTimeout must stay above this,
  // or a bootout could be cut off while still waiting.
  s += "\t<integer>150</integer>\n";
  s += "\t<key>StandardOutPath</key>\n";
  s += "\t<string>" + log + "</string>\n";
  s += "\t<key>StandardErrorPath</key>\n";
  s += "\t<string>" + log + "</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

base::Error copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  if (base::Error err = base::MakeDirs(dirOf(dst), 0755)) return err;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::SysError("open", src, errno);
  // The copy is built beside dst, on the same volume, so the final rename replaces dst in one
  // step. A reader sees the old file or the complete new one, and a running binary is not
  // overwritten in place.
  const std::string tmp = dst + ".new";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the data cannot
  // land in the link's target.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    base::Error err = base::SysError("open", tmp, errno);
    ::close(in);
    return err;
  }
  base::Error err;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::SysError("read", src, errno);
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    // write may take less than it was given: if 40000 of 65536 bytes go out, p moves on and the
    // other 25536 are tried again.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = base::SysError("write", tmp, errno);
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    // The break above leaves only the inner loop; this one ends the copy.
    if (err) break;
  }
  ::close(in);
  if (err) {
    ::close(out);
    ::unlink(tmp.c_str());
    return err;
  }
  // Some file systems report a failed write only at close, so the result decides whether the copy
  // may replace dst.
  if (::close(out) != 0) {
    err = base::SysError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  // The mode given to open is reduced by the umask and ignored for a file that already existed, so
  // it is set again before the rename makes the file visible as dst.
  if (::chmod(tmp.c_str(), mode) != 0) return base::SysError("chmod", tmp, errno);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return base::SysError("rename", tmp, errno);
  return {};
}

gid_t adminGID() {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  // A missing group is not an error to getgrnam_r: it returns 0 and leaves found null, hence both
  // tests. The fallback, 80, is the usual id of admin on macOS.
  if (::getgrnam_r("admin", &grp, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return 80;
}

base::Error secureLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::SysError("open", path, errno);
  base::Error err;
  // Owner and mode are changed through the descriptor, so they apply to the very file opened above
  // even if the path is replaced meanwhile. An existing log keeps its contents but gets the same
  // owner and mode as a new one.
  if (::fchown(fd, 0, adminGID()) != 0) {
    err = base::SysError("chown", path, errno);
  } else if (::fchmod(fd, 0640) != 0) {
    err = base::SysError("chmod", path, errno);
  }
  ::close(fd);
  return err;
}

base::Error Install(std::string_view uid_text, const Spec& spec, const Env& env) {
  if (!env.IsPrivileged()) return base::ErrNeedAdmin;
  uid_t uid = 0;
  if (!parseUID(uid_text, &uid)) {
    return base::Errorf("--user must be a numeric uid on macOS, got {}", base::Quote(uid_text));
  }
  auto self = env.SelfPath();
  if (!self.ok()) return self.error();

  // Unloads an earlier installation before its files are replaced. The result is ignored because
  // on a first install there is no job to unload.
  launchctl(env, {"bootout", target(spec)});

  if (base::Error err = copyFile(*self, BinaryPath(spec, env), 0755)) {
    return base::Wrapf(err, "copy the engine: {}", err.message());
  }
  if (base::Error err = base::MakeDirs(DataDir(spec, env), 0755)) return err;
  if (base::Error err = writeToken(uid, spec, env)) return err;
  if (base::Error err = secureLog(LogPath(spec, env))) {
    return base::Wrapf(err, "prepare the service log: {}", err.message());
  }
  // Written after the binary, token and log are ready, since the bootstrap below loads the job
  // from this file and RunAtLoad starts it at once.
  if (base::Error err =
          base::WriteFileAtomic(env.Files(), plistPath(spec, env), jobFile(spec, env), 0644, false)) {
    return base::Wrapf(err, "write the launchd job: {}", err.message());
  }
  base::CommandResult boot = launchctl(env, {"bootstrap", "system", plistPath(spec, env)});
  if (boot.error) {
    return base::Errorf("launchctl bootstrap: {}: {}", boot.error.message(), base::TrimSpace(boot.out));
  }
  launchctl(env, {"enable", target(spec)});
  // With -k a running instance is killed and started again. The bootstrap has already succeeded,
  // so the outcome of these last two calls does not fail the install.
  launchctl(env, {"kickstart", "-k", target(spec)});
  return {};
}

base::Error Uninstall(bool purge, const Spec& spec, const Env& env) {
  if (!env.IsPrivileged()) return base::ErrNeedAdmin;
  launchctl(env, {"bootout", target(spec)});
  removeServiceFiles(spec, env);
  if (purge) {
    std::error_code ec;
    // The error code overload does not throw on file system errors; what cannot be deleted stays,
    // and Uninstall still reports success.
    std::filesystem::remove_all(DataDir(spec, env), ec);
  }
  return {};
}

base::Error Retire(const Spec& spec, const Env& env) {
  if (!env.IsPrivileged()) return base::ErrNeedAdmin;
  // Files go before the bootout, the reverse of Uninstall: when the service retires itself,
  // unloading the job ends this very process, and later steps might not run. If the bootout fails,
  // the files are already gone.
  removeServiceFiles(spec, env);
  base::CommandResult out = launchctl(env, {"bootout", target(spec)});
  if (out.error) {
    return base::Errorf("launchctl bootout: {}: {}", out.error.message(), base::TrimSpace(out.out));
  }
  return {};
}

base::Error Stop(const Spec& spec, const Env& env) {
  if (!env.IsPrivileged()) return base::ErrNeedAdmin;
  // The job file stays on disk, so Query goes on reporting the service as installed after a stop.
  launchctl(env, {"bootout", target(spec)});
  return {};
}

ServiceState Query(const Spec& spec, const Env& env) {
  ServiceState st;
  struct stat sb {};
  st.installed = ::stat(plistPath(spec, env).c_str(), &sb) == 0;
  base::CommandResult out = launchctl(env, {"print", target(spec)});
  // launchctl print fails for a job that is not loaded, and a loaded job may be idle, so both the
  // exit result and the state text are needed.
  st.running = !out.error && out.out.find("state = running") != std::string::npos;
  st.binary = BinaryPath(spec, env);
  return st;
}

Prepared PrepareDataDir(const Spec& spec, const Env& env) {
  Prepared p;
  p.error = base::MakeDirs(DataDir(spec, env), 0755);
  return p;
}

base::Result<std::optional<base::Logger>> LogWriter(const Spec& spec, const Env& env) {
  if (env.IsPrivileged()) {
    if (base::Error err = secureLog(LogPath(spec, env))) return err;
  }
  // No logger is returned even on success. The job file sends standard output and standard error
  // to this log, so only its owner and mode are seen to here, and only as root, which the change
  // of owner requires.
  return std::optional<base::Logger>();
}

}  // namespace rr::svc
