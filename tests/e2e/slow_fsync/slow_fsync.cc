// A library the black-box tests preload into the unmodified program
// (LD_PRELOAD) to make every flush of a file to the disk slow: fsync and
// fdatasync first sleep for RR_SLOW_FSYNC_MS milliseconds, then do their
// work. Nothing in the program knows of it.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

namespace {

long delayMs() {
  static const long ms = [] {
    const char* v = ::getenv("RR_SLOW_FSYNC_MS");
    return v != nullptr ? ::strtol(v, nullptr, 10) : 0L;
  }();
  return ms;
}

void pauseForTheDisk() {
  const long ms = delayMs();
  if (ms <= 0) return;
  const int saved = errno;
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

using SyncFunc = int (*)(int);

SyncFunc next(const char* name) { return reinterpret_cast<SyncFunc>(::dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" int fsync(int fd) {
  static const SyncFunc real = next("fsync");
  pauseForTheDisk();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const SyncFunc real = next("fdatasync");
  pauseForTheDisk();
  return real(fd);
}
