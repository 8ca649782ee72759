// rr-sandbox: runs a command in the simulated Mac (see sandbox.h).
//
// How the namespace is built, in a private mount namespace:
//  1. A tmpfs becomes the new root (pivot_root); the host's root is reachable
//     under /.oldroot until the end of the set-up.
//  2. Every entry of the host's root is mirrored into it: folders as
//     recursive bind mounts, symbolic links as copies, files as bind mounts.
//  3. A folder that must change is made private first: folders holding the
//     tools get an overlay whose upper layer is a private tmpfs (their host
//     contents stay visible, new files and removals stay in the sandbox);
//     the parents of the fresh folders are mirrored onto a tmpfs of their own
//     (nested mounts stay visible).
//  4. /Library and /var/run get fresh tmpfs mounts; each simulated tool is
//     bind-mounted over a file at its macOS path (created in the private
//     layer where the host has none), and the files every Mac has
//     (kSandboxFiles) are written.
//  5. /.oldroot is detached and the command replaces this program.
// All mounts belong to the namespace and vanish with its last process.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

const char* kOldRoot = "/.oldroot";
const char* kScratch = "/.sandbox";

[[noreturn]] void fail(const std::string& what, int err = 0) {
  std::fprintf(stderr, "rr-sandbox: %s%s%s\n", what.c_str(), err != 0 ? ": " : "", err != 0 ? std::strerror(err) : "");
  std::exit(125);
}

void check(int rc, const std::string& what) {
  if (rc != 0) fail(what, errno);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The path with every symbolic link resolved, or empty when it does not exist.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

class Sandbox {
 public:
  void build(const std::string& simDir, const std::set<std::string>& without) {
    check(unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)");
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "making / private");
    // The new root: a tmpfs stacked on /tmp of this namespace only.
    check(mount("rr-sandbox", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), "mounting the new root");
    check(mkdir("/tmp/.oldroot", 0700), "mkdir /tmp/.oldroot");
    check(static_cast<int>(syscall(SYS_pivot_root, "/tmp", "/tmp/.oldroot")), "pivot_root");
    check(chdir("/"), "chdir /");
    own_.insert("/");
    mirrorEntries("/", kOldRoot);

    check(mkdir(kScratch, 0700), std::string("mkdir ") + kScratch);
    check(mount("rr-sandbox-layers", kScratch, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), "mounting the layers");

    for (const char* dir : rr::sim::kSandboxFreshDirs) freshDir(dir);
    for (const rr::sim::SandboxTool& tool : rr::sim::kSandboxTools) {
      if (without.count(tool.name) != 0) continue;
      const std::string program = simDir + "/" + tool.name;
      if (access((kOldRoot + program).c_str(), X_OK) != 0) continue;
      placeTool(kOldRoot + program, tool.path);
    }
    for (const rr::sim::SandboxFile& f : rr::sim::kSandboxFiles) placeFile(f.path, f.text);

    // The overlays hold their own references to the layers.
    check(umount2(kScratch, MNT_DETACH), std::string("detaching ") + kScratch);
    check(rmdir(kScratch), std::string("rmdir ") + kScratch);
    check(umount2(kOldRoot, MNT_DETACH), "detaching the old root");
    check(rmdir(kOldRoot), std::string("rmdir ") + kOldRoot);
  }

 private:
  // Mirrors the entries of the folder `src` into `dir`, which is ours and
  // empty.
  void mirrorEntries(const std::string& dir, const std::string& src) {
    DIR* d = opendir(src.c_str());
    if (d == nullptr) fail("opendir " + src, errno);
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (dir == "/" && (name == baseOf(kOldRoot) || name == baseOf(kScratch))) continue;
      const std::string from = src + "/" + name;
      const std::string to = join(dir, name);
      struct stat st {};
      if (lstat(from.c_str(), &st) != 0) continue;  // gone meanwhile
      if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(PATH_MAX + 1);
        ssize_t n = readlink(from.c_str(), target.data(), PATH_MAX);
        if (n < 0) fail("readlink " + from, errno);
        check(symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()), "symlink " + to);
      } else if (S_ISDIR(st.st_mode)) {
        check(mkdir(to.c_str(), st.st_mode & 07777), "mkdir " + to);
        check(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "binding " + from);
      } else {
        int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) fail("creating " + to, errno);
        close(fd);
        check(mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), "binding " + from);
      }
    }
    closedir(d);
  }

  // Makes the existing folder `dir` (symbolic links resolved) changeable
  // without touching the host.
  void makeOwn(const std::string& dir, bool preferOverlay) {
    if (own_.count(dir) != 0) return;
    const std::string n = std::to_string(layers_++);
    if (preferOverlay) {
      const std::string upper = std::string(kScratch) + "/upper" + n;
      const std::string work = std::string(kScratch) + "/work" + n;
      check(mkdir(upper.c_str(), 0755), "mkdir " + upper);
      check(mkdir(work.c_str(), 0700), "mkdir " + work);
      const std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
      if (mount("rr-sandbox-overlay", dir.c_str(), "overlay", 0, opts.c_str()) == 0) {
        own_.insert(dir);
        return;
      }
      // No overlays here: fall back to a mirror.
    }
    struct stat st {};
    check(stat(dir.c_str(), &st), "stat " + dir);
    const std::string mode = "mode=0" + std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                             std::to_string(st.st_mode & 7);
    // The mirror copies what the folder shows now, mounts inside it included.
    const std::string src = std::string(kScratch) + "/mirror" + n;
    check(mkdir(src.c_str(), 0700), "mkdir " + src);
    check(mount(dir.c_str(), src.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "binding " + dir);
    check(mount("rr-sandbox", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, mode.c_str()), "mounting over " + dir);
    own_.insert(dir);
    mirrorEntries(dir, src);
  }

  // Creates the folder `path` (and its missing parents) in private layers;
  // returns it with symbolic links resolved.
  std::string ensureDir(const std::string& path, bool preferOverlay) {
    std::string real = resolved(path);
    if (!real.empty()) {
      makeOwn(real, preferOverlay);
      return real;
    }
    const std::string parent = ensureDir(parentOf(path), false);
    const std::string dir = join(parent, baseOf(path));
    check(mkdir(dir.c_str(), 0755), "mkdir " + dir);
    own_.insert(dir);
    return dir;
  }

  void freshDir(const std::string& path) {
    const std::string parent = ensureDir(parentOf(path), false);
    const std::string dir = join(parent, baseOf(path));
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) check(unlink(dir.c_str()), "unlink " + dir);
    if (!exists(dir)) check(mkdir(dir.c_str(), 0755), "mkdir " + dir);
    check(mount("rr-sandbox", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), "mounting " + dir);
  }

  void placeTool(const std::string& program, const std::string& path) {
    // The folder is always private, so a tool that vanishes removes nothing
    // from the host.
    const std::string dir = ensureDir(parentOf(path), true);
    const std::string file = join(dir, baseOf(path));
    if (!exists(file)) {
      int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755);
      if (fd < 0) fail("creating " + file, errno);
      close(fd);
    }
    check(mount(program.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), "binding " + program + " at " + path);
  }

  void placeFile(const std::string& path, const std::string& text) {
    const std::string dir = ensureDir(parentOf(path), true);
    const std::string file = join(dir, baseOf(path));
    int fd = open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) fail("creating " + file, errno);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("writing " + file, errno);
    close(fd);
  }

  std::set<std::string> own_;  // folders whose changes stay in the sandbox
  int layers_ = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: rr-sandbox [--sim DIR] [--without TOOL]... [--check] [--] COMMAND ARGS...\n");
  std::exit(125);
}

}  // namespace

int main(int argc, char** argv) {
  std::string simDir = parentOf(resolved("/proc/self/exe"));
  std::set<std::string> without;
  bool checkOnly = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--sim" && i + 1 < argc) {
      simDir = argv[++i];
    } else if (a == "--without" && i + 1 < argc) {
      without.insert(argv[++i]);
    } else if (a == "--check") {
      checkOnly = true;
    } else if (a.rfind("--", 0) == 0) {
      usage();
    } else {
      break;
    }
  }
  if (!checkOnly && i >= argc) usage();
  if (geteuid() != 0) fail("needs root to build its mount namespace");
  const std::string realSim = resolved(simDir);
  if (realSim.empty()) fail("no simulated tools at " + simDir, errno);
  char cwd[PATH_MAX];
  const bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;

  Sandbox().build(realSim, without);
  if (checkOnly) return 0;

  if (!haveCwd || chdir(cwd) != 0) check(chdir("/"), "chdir /");
  setenv("RR_SANDBOX", "1", 1);
  execvp(argv[i], argv + i);
  std::fprintf(stderr, "rr-sandbox: starting %s: %s\n", argv[i], std::strerror(errno));
  return 127;
}
