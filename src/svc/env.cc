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

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  if (name.find('/') != std::string_view::npos) {
    if (isExecutableFile(std::string(name))) return std::string(name);
    return base::Errorf("exec: {}: no such executable file", base::Quote(name));
  }
  for (const std::string& dir : base::Split(search_path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;  // relative entries are never searched
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(name));
}

ExecRunner::ExecRunner() : base::CommandRunner(Defaults{.timeout = kDefaultTimeout, .env = {}}) {}

CommandOutput ExecRunner::Run(const base::ContextPtr& ctx, const std::string& program,
                              const std::vector<std::string>& args, bool combined,
                              base::Duration timeout) {
  CommandOutput res;
  std::string search;
  if (searchPath) {
    search = *searchPath;
  } else if (const char* p = std::getenv("PATH")) {
    search = p;
  }
  auto path = LookPath(program, search);
  if (!path.ok()) {
    res.error = path.error();
    return res;
  }
  base::ContextPtr run_ctx = ctx ? ctx : base::Background();
  base::CancelFunc cancel;
  if (timeout.count() > 0) {
    auto [c, f] = base::WithTimeout(run_ctx, timeout);
    run_ctx = c;
    cancel = f;
  }
  base::CommandResult r = RunCommand(run_ctx, *path, args);
  if (cancel) cancel();
  res.output = std::move(r.out);
  if (combined) res.output += r.err;
  res.error = std::move(r.error);
  return res;
}

base::Result<std::string> ExecutablePath() {
  std::string path;
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) {
    return base::Error::New("cannot find executable path");
  }
  path = buf.c_str();
#else
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return base::Error::New("cannot find executable path");
  path.assign(buf, static_cast<size_t>(n));
#endif
  std::error_code ec;
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::absolute(p, ec);
  if (ec) return base::Error::New("cannot find executable path");
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

std::string Env::Path(std::string_view system_path) const { return root + std::string(system_path); }

Runner& Env::Tools() const {
  if (runner) return *runner;
  static ExecRunner* real = new ExecRunner();  // never destroyed: used until exit
  return *real;
}

bool Env::IsPrivileged() const { return privileged ? privileged() : svc::IsPrivileged(); }

base::Result<std::string> Env::SelfPath() const { return selfPath ? selfPath() : ExecutablePath(); }

const base::Clock& Env::Clock() const { return clock ? *clock : base::SystemClock(); }

const Env& DefaultEnv() {
  static const Env* env = new Env();
  return *env;
}

bool IsPrivileged() { return ::geteuid() == 0; }

}  // namespace rr::svc
