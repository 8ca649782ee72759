/*
 * Supplies the real machine behind Env: each accessor returns the override set in the record, or
 * else the system's own tools, clock, file system, rights or executable path. The defaults are
 * built on first use and shared by the whole process. Nothing here locks, so an Env must be filled
 * in before threads share it.
 */
#include "svc/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "base/text.h"

namespace rr::svc {

base::RunnerOptions ToolOptions() {
  base::RunnerOptions o;
  o.timeout = kToolTimeout;
  o.lookUp = true;
  return o;
}

base::Result<std::string> ExecutablePath() {
  std::string path;
#ifdef __APPLE__
  uint32_t size = 0;
  // The first call, without a buffer, only reports the size needed; the second fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) {
    return base::Error::New("cannot find executable path");
  }
  path = buf.c_str();
#else
  char buf[PATH_MAX + 1];
  // readlink adds no terminating NUL, so the length comes from n.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return base::Error::New("cannot find executable path");
  path.assign(buf, static_cast<size_t>(n));
#endif
  std::error_code ec;
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::absolute(p, ec);
  if (ec) return base::Error::New("cannot find executable path");
  auto resolved = std::filesystem::canonical(p, ec);
  // If links cannot be resolved, the unresolved absolute path is still a valid answer.
  return ec ? p.string() : resolved.string();
}

std::string Env::Path(std::string_view system_path) const { return root + std::string(system_path); }

base::Runner& Env::Tools() const {
  if (runner) return *runner;
  static base::CommandRunner* real = new base::CommandRunner(ToolOptions());  // never destroyed: used until exit
  return *real;
}

// The svc:: prefix is needed: a plain IsPrivileged() would find this member and call itself
// without end.
bool Env::IsPrivileged() const { return privileged ? privileged() : svc::IsPrivileged(); }

base::Result<std::string> Env::SelfPath() const { return selfPath ? selfPath() : ExecutablePath(); }

const base::Clock& Env::Clock() const { return clock ? *clock : base::SystemClock(); }

base::FileSystem& Env::Files() const { return fs ? *fs : base::OSFileSystem(); }

const Env& DefaultEnv() {
  static const Env* env = new Env();
  return *env;
}

bool IsPrivileged() { return ::geteuid() == 0; }

}  // namespace rr::svc
