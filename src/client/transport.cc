/*
 * Three ways of reaching the engine end up behind one Transport interface: a Unix socket, a pair
 * of adopted descriptors, or a child process on three pipes. The factory functions do all the
 * fallible setup and hand finished descriptors to the object, whose destructor closes them.
 * Callers poll the descriptors and write through WriteNow, which must not block. For a child, a
 * separate thread collects its error output so that Epitaph can explain an unexpected end.
 */
#include "client/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"

extern char** environ;

namespace rr::client {
namespace {

class FdTransport : public Transport {
 public:
  FdTransport(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  ~FdTransport() override { ::close(fd_); }
  int ReadFd() const override { return fd_; }
  int WriteFd() const override { return fd_; }
  std::string Describe() const override { return what_; }

 private:
  int fd_;
  std::string what_;
};

// Two descriptors of their own (two pipes, usually).
class PairTransport : public Transport {
 public:
  PairTransport(int rd, int wr, std::string what) : rd_(rd), wr_(wr), what_(std::move(what)) {}
  ~PairTransport() override {
    ::close(rd_);
    // One descriptor may serve both directions, and closing it twice could hit an unrelated file
    // that has since reused the number.
    if (wr_ >= 0 && wr_ != rd_) ::close(wr_);
  }
  int ReadFd() const override { return rd_; }
  int WriteFd() const override { return wr_; }
  std::string Describe() const override { return what_; }
  base::Error CloseOutput() override {
    // Closing a shared descriptor would end reading too, so only its sending half is shut down.
    if (wr_ == rd_) return Transport::CloseOutput();
    if (wr_ >= 0) ::close(wr_);
    wr_ = -1;
    return {};
  }

 private:
  int rd_, wr_;
  std::string what_;
};

// Owns a child process, its pipes and the thread that drains its error output. Reaping happens on
// the calling thread, and reaped_ and status_ have no lock, so Epitaph and destruction must not
// overlap.
class ChildTransport : public Transport {
 public:
  ChildTransport(pid_t pid, int in, int out, int err, std::string path)
      : pid_(pid), in_(in), out_(out), path_(std::move(path)) {
    // Drained from the start, since a child that filled its error pipe would block on writing and
    // stop answering. The thread owns and closes err.
    drain_ = std::thread([this, err] { Drain(err); });
  }

  // Stopping escalates: end of input, then SIGTERM after 3 seconds, then SIGKILL after 2 more. The
  // negative pid addresses the process group that SpawnChild set up.
  ~ChildTransport() override {
    if (in_ >= 0) ::close(in_);  // the engine stops when its input ends
    if (!Reap(std::chrono::seconds(3))) {
      ::kill(-pid_, SIGTERM);  // its group: whatever it started goes too
      if (!Reap(std::chrono::seconds(2))) {
        ::kill(-pid_, SIGKILL);
        Reap(std::chrono::seconds(30));
      }
    }
    ::close(out_);
    drain_.join();
  }

  int ReadFd() const override { return out_; }
  int WriteFd() const override { return in_; }
  base::Error CloseOutput() override {
    if (in_ >= 0) ::close(in_);
    // The -1 keeps the destructor from closing the descriptor again.
    in_ = -1;
    return {};
  }
  std::string Describe() const override { return "the engine " + path_; }

  std::string Epitaph() override {
    std::string what;
    // Output can end slightly before the process does, so the exit gets a moment to show up; if it
    // does not, only the last words are reported.
    if (Reap(std::chrono::milliseconds(1500))) {
      if (WIFEXITED(status_)) {
        what = fmt::format("it exited with status {}", WEXITSTATUS(status_));
      } else if (WIFSIGNALED(status_)) {
        what = fmt::format("it was killed by signal {}", WTERMSIG(status_));
      }
    }
    std::string last;
    {
      // What it wrote just before leaving may still be in the pipe.
      base::MutexLock lk(mu_);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      // Bounded, because a process started by the child may keep the error pipe open after the
      // child itself is gone.
      while (!drained_) {
        if (!cv_.WaitUntil(mu_, until)) break;
      }
      std::string_view t = base::TrimSpace(err_);
      // Trimming first keeps a final line feed from yielding an empty line: "a\nb\n" becomes
      // "a\nb", and the last words are "b".
      size_t nl = t.rfind('\n');
      last = std::string(nl == std::string_view::npos ? t : t.substr(nl + 1));
    }
    if (!last.empty()) what += (what.empty() ? "" : "; ") + std::string("its last words: ") + last;
    return what;
  }

 private:
  // Waits up to `limit` for the child to end; true once it was reaped.
  bool Reap(std::chrono::milliseconds limit) {
    // Once reaped, the pid may be reused by the system, so it must not be waited for again.
    if (reaped_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      // An error other than EINTR counts as ended too, since asking again would not help.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped_ = true;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Drain(int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      base::MutexLock lk(mu_);
      err_.append(buf, static_cast<size_t>(n));
      // Keeps only the tail: 6000 bytes plus a read of 4096 make 10096, so the first 6000 go and
      // the last 4096 stay.
      if (err_.size() > 8192) err_.erase(0, err_.size() - 4096);
    }
    ::close(fd);
    base::MutexLock lk(mu_);
    drained_ = true;
    cv_.SignalAll();
  }

  pid_t pid_;
  int in_, out_;
  std::string path_;
  bool reaped_ = false;
  int status_ = 0;
  std::thread drain_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::string err_ GUARDED_BY(mu_);
  bool drained_ GUARDED_BY(mu_) = false;
};

}  // namespace

// Shuts down only the sending half, so answers still on their way can be read. This works for
// sockets; pipe transports override it.
base::Error Transport::CloseOutput() {
  if (::shutdown(WriteFd(), SHUT_WR) != 0) {
    return base::Errorf("cannot end the output to {}: {}", Describe(), std::strerror(errno));
  }
  return {};
}

std::unique_ptr<Transport> AdoptFds(int read_fd, int write_fd, std::string what) {
  ::fcntl(write_fd, F_SETFL, ::fcntl(write_fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Transport>(new PairTransport(read_fd, write_fd, std::move(what)));
}

base::Result<std::unique_ptr<Transport>> DialUnix(const std::string& path) {
  sockaddr_un addr{};
  // Equality is refused as well, because the terminating zero needs a byte: a 108-byte sun_path
  // takes at most 107 characters.
  if (path.size() >= sizeof addr.sun_path) return base::Errorf("the socket path {} is too long", path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("cannot make a socket: {}", std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    switch (e) {
      case ENOENT: return base::Errorf("no service socket at {}", path);
      case ECONNREFUSED: return base::Errorf("nothing is listening on {}", path);
      case EACCES: return base::Errorf("not allowed to connect to {}", path);
      default: return base::Errorf("cannot connect to {}: {}", path, std::strerror(e));
    }
  }
  return std::unique_ptr<Transport>(new FdTransport(fd, "the service at " + path));
}

base::Result<std::unique_ptr<Transport>> SpawnChild(const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& env) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return base::Error::New("the engine path must be absolute");
  if (::access(argv[0].c_str(), X_OK) != 0) {
    return base::Errorf("cannot run the engine {}: {}", argv[0], std::strerror(errno));
  }
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other programs the process starts; a stray copy of a
  // write end would hide the end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return base::Errorf("pipe: {}", std::strerror(errno));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return base::Errorf("pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 do not inherit close-on-exec, so only descriptors 0, 1 and 2 survive
  // into the engine.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals outlive exec. Without this reset the engine would inherit our
  // ignored SIGPIPE.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own: the terminal's Ctrl-C is ours to handle; the engine
  // stops when we close its input.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> envs;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& add : env) {
      const size_t eq = add.find('=');
      // The comparison includes the equals sign, so "PATH=/x" replaces "PATH=/bin" but leaves
      // "PATHEXT=1" alone.
      if (eq != std::string::npos && kv.substr(0, eq + 1) == std::string_view(add).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) envs.emplace_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // These arrays point into argv and envs, so neither may change until posix_spawn returns.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  // The result is the error number itself, not errno. Our copies of the child's ends are closed
  // right after, or we would never see its output end.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return base::Errorf("cannot start the engine {}: {}", argv[0], std::strerror(rc));
  }
  // Writes wait in poll with a deadline, never inside write().
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Transport>(new ChildTransport(pid, in[1], out[0], err[0], argv[0]));
}

// Writes what fits now and may return fewer bytes than given. Sockets get the no-wait flag per
// call; anything else falls back to write, which relies on O_NONBLOCK having been set on the
// descriptor.
ssize_t WriteNow(int fd, std::string_view bytes) {
#ifdef MSG_NOSIGNAL
  constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
  constexpr int kSendFlags = MSG_DONTWAIT;  // the process ignores SIGPIPE
#endif
  ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
  return n;
}

}  // namespace rr::client
