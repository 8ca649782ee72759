/*
 * Runs the embedded BPF iterator programs and turns the bytes they write into DiagSock and
 * SocketFd values. SockIter::Open loads the programs through Impl and creates one link per
 * program; a listing call then starts an iterator on a link, reads it to its end into Impl's
 * buffer and hands the buffer to the matching parser. Both listings refill that one buffer, so
 * they must not overlap. Without RR_SOCKITER_BPF the same class is built with Open and the listing
 * calls returning errors, while the parsers are compiled either way.
 */
#include "linuxmon/sockiter.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "base/sys_error.h"

#ifdef RR_SOCKITER_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

// The compiled programs (sockiter.bpf.c), embedded so the installed engine
// needs no file beside it.
asm(".pushsection .rodata\n"
    ".balign 8\n"
    ".global rr_sockiter_bpf_start\n"
    ".hidden rr_sockiter_bpf_start\n"
    "rr_sockiter_bpf_start:\n"
    ".incbin \"" RR_SOCKITER_BPF "\"\n"
    ".global rr_sockiter_bpf_end\n"
    ".hidden rr_sockiter_bpf_end\n"
    "rr_sockiter_bpf_end:\n"
    ".popsection\n");
// Declared as arrays so that the names themselves are the addresses of the embedded bytes, and end
// minus start is their size.
extern "C" const unsigned char rr_sockiter_bpf_start[];
extern "C" const unsigned char rr_sockiter_bpf_end[];
#endif

namespace rr::linuxmon {

size_t ParseSockIterRecords(const uint8_t* data, size_t len, std::vector<DiagSock>& out) {
  size_t at = 0;
  // With 200 bytes, two 80-byte records are decoded and 160 is returned; the last 40 bytes are not
  // touched.
  for (; at + sizeof(SockIterRecord) <= len; at += sizeof(SockIterRecord)) {
    SockIterRecord r;
    // Copied out because `data` need not be aligned for the record's 64-bit fields.
    std::memcpy(&r, data + at, sizeof r);
    // A skipped record still counts as used: the loop step moves past it.
    if (r.family != AF_INET && r.family != AF_INET6) continue;
    if (r.proto != IPPROTO_TCP && r.proto != IPPROTO_UDP) continue;
    DiagSock& s = out.emplace_back();
    s.proto = r.proto == IPPROTO_TCP ? core::Proto::kTCP : core::Proto::kUDP;
    s.local = core::AddrPort(DiagAddr(r.family, r.src), r.sport);
    s.remote = core::AddrPort(DiagAddr(r.family, r.dst), r.dport);
    s.state = r.state;
    s.uid = r.uid;
    s.inode = r.inode;
    s.cookie = r.cookie;
    s.ifindex = static_cast<uint32_t>(r.ifindex);
    // The program fills the counters for TCP alone, so a UDP record's zeros must not pass for
    // measured values.
    if (s.proto == core::Proto::kTCP) {
      s.hasBytes = true;
      s.bytesAcked = r.bytesAcked;
      s.bytesReceived = r.bytesReceived;
    }
  }
  return at;
}

size_t ParseSocketFdRecords(const uint8_t* data, size_t len, std::vector<SocketFd>& out) {
  size_t at = 0;
  for (; at + sizeof(SocketFdRecord) <= len; at += sizeof(SocketFdRecord)) {
    SocketFdRecord r;
    std::memcpy(&r, data + at, sizeof r);
    // An id above INT32_MAX would turn negative in the cast below.
    if (r.pid == 0 || r.pid > static_cast<uint32_t>(INT32_MAX)) continue;
    out.push_back({static_cast<int>(r.pid), r.inode});
  }
  return at;
}

#ifdef RR_SOCKITER_BPF

namespace {

constexpr const char* kWhat = "socket listing (BPF)";

// libbpf's own messages would go to stderr; its errors come back as values.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

// Runs an iterator link to its end; the records it writes land in `buf`
// (replaced; its capacity stays for the next sample).
base::Error drain(int linkFd, std::vector<uint8_t>& buf) {
  // Every call starts a fresh pass over the table, so one link serves any number of samples.
  const int fd = bpf_iter_create(linkFd);
  if (fd < 0) return base::SysError(kWhat, "starting the iterator", errno);
  buf.clear();
  size_t used = 0;
  base::Error err;
  for (;;) {
    // Keeps at least 16 KiB free before a read, since a read into no space would return 0 and look
    // like the end. The first round makes 65,536 bytes; once more than 49,152 are used, the buffer
    // grows to `used` + 65,536.
    if (buf.size() - used < 16384) buf.resize(used + 65536);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::SysError(kWhat, "reading the iterator", errno);
    break;
  }
  ::close(fd);
  // Cuts off the unread tail, which would otherwise be parsed as records full of zeros.
  buf.resize(used);
  return err;
}

// Must match the function's name in sockiter.bpf.c: the program is looked up by it, both to switch
// it off and to attach it.
constexpr const char* kFdsProgram = "rr_list_socket_fds";

}  // namespace

struct SockIter::Impl {
  bpf_object* obj = nullptr;
  bpf_link* tcp = nullptr;
  bpf_link* udp = nullptr;
  bpf_link* fds = nullptr;  // null when the kernel refused the descriptor listing
  std::vector<uint8_t> buf;

  ~Impl() {
    // Links go before the object whose programs they run. Null ones are skipped, so an open() that
    // stopped halfway is cleaned up here too.
    for (bpf_link* l : {fds, udp, tcp}) {
      if (l) bpf_link__destroy(l);
    }
    if (obj) bpf_object__close(obj);
  }

  // Opens and loads the programs, the descriptor listing only if `withFds`.
  base::Error load(bool withFds) {
    LIBBPF_OPTS(bpf_object_open_opts, oo, .object_name = "rr_sockiter");
    obj = bpf_object__open_mem(rr_sockiter_bpf_start,
                               static_cast<size_t>(rr_sockiter_bpf_end - rr_sockiter_bpf_start), &oo);
    if (!obj) return base::SysError(kWhat, "opening the programs", errno);
    // Autoload can only be changed between opening and loading the object.
    if (!withFds) {
      if (bpf_program* p = bpf_object__find_program_by_name(obj, kFdsProgram)) bpf_program__set_autoload(p, false);
    }
    // Clearing `obj` lets open() call load again with a fresh object and keeps the destructor from
    // closing this one twice.
    if (int e = bpf_object__load(obj); e != 0) {
      bpf_object__close(obj);
      obj = nullptr;
      return base::SysError(kWhat, "loading the programs", -e);
    }
    return {};
  }

  base::Error open() {
    static std::once_flag quietOnce;
    // The print callback is global to libbpf, not per object, so it is set once per process.
    std::call_once(quietOnce, [] { libbpf_set_print(quiet); });
    // The descriptor listing needs a newer kernel than the socket lists;
    // without it the sockets are still listed here.
    const bool withFds = !load(true);
    if (!withFds) {
      // Only this second failure is reported; the first one merely means going on without the
      // descriptor listing.
      if (base::Error err = load(false)) return err;
    }
    // Each link is stored in its field at once, so an early return leaves it to the destructor.
    for (auto [name, link] : {std::pair{"rr_list_tcp", &tcp}, std::pair{"rr_list_udp", &udp}}) {
      bpf_program* p = bpf_object__find_program_by_name(obj, name);
      if (!p) return base::Errorf("{}: the program {} is missing", kWhat, name);
      *link = bpf_program__attach_iter(p, nullptr);
      if (!*link) return base::SysError(kWhat, "creating the iterator", errno);
    }
    if (withFds) {
      fds = bpf_program__attach_iter(bpf_object__find_program_by_name(obj, kFdsProgram), nullptr);
      // A missing or unusable descriptor listing is no error: `fds` stays null and HasSocketFds
      // answers false. The check itself lists through `fds`, so it has to come after the attach.
      if (fds && !fdsNameOurIds()) {
        bpf_link__destroy(fds);
        fds = nullptr;
      }
    }
    return {};
  }

  // Whether the listing gives process ids as this process sees them (the
  // kernel gives its own, which differ in a child process id namespace):
  // a socket of our own must be listed under our id.
  bool fdsNameOurIds() {
    // Any socket will do, as the program accepts every file that is a socket; this one needs
    // neither an address nor a network.
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    struct stat st {};
    bool ours = false;
    std::vector<SocketFd> list;
    // If the listing or fstat fails, `ours` stays false and the caller drops the listing rather
    // than risk wrong ids.
    if (::fstat(probe, &st) == 0 && !listFds(list)) {
      const int self = ::getpid();
      ours = std::any_of(list.begin(), list.end(), [&](const SocketFd& f) {
        return f.inode == static_cast<uint64_t>(st.st_ino) && f.pid == self;
      });
    }
    ::close(probe);
    return ours;
  }

  base::Error listFds(std::vector<SocketFd>& out) {
    if (base::Error err = drain(bpf_link__fd(fds), buf)) return err;
    ParseSocketFdRecords(buf.data(), buf.size(), out);
    return {};
  }
};

bool SockIter::Built() { return true; }

base::Result<std::unique_ptr<SockIter>> SockIter::Open() {
  auto impl = std::make_unique<Impl>();
  if (base::Error err = impl->open()) return err;
  return std::unique_ptr<SockIter>(new SockIter(std::move(impl)));
}

base::Error SockIter::List(std::vector<DiagSock>& out) {
  // The iterators list the namespace of the thread that starts them.
  for (bpf_link* l : {impl_->tcp, impl_->udp}) {
    // TCP is listed before UDP. If UDP fails, the TCP sockets already appended stay in `out`, so a
    // caller should not take `out` as complete on error.
    if (base::Error err = drain(bpf_link__fd(l), impl_->buf)) return err;
    ParseSockIterRecords(impl_->buf.data(), impl_->buf.size(), out);
  }
  return {};
}

bool SockIter::HasSocketFds() const { return impl_->fds != nullptr; }

base::Error SockIter::ListSocketFds(std::vector<SocketFd>& out) {
  if (!impl_->fds) return base::Errorf("{}: the kernel did not take the descriptor listing", kWhat);
  return impl_->listFds(out);
}

std::vector<uint32_t> SockIter::progIds() const {
  std::vector<uint32_t> ids;
  bpf_program* p = nullptr;
  bpf_object__for_each_program(p, impl_->obj) {
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    const int fd = bpf_program__fd(p);
    // A program that was not loaded has a negative descriptor and is left out. The descriptor
    // listing is still reported when it was loaded but its link dropped by the id check.
    if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0) ids.push_back(info.id);
  }
  return ids;
}

#else  // built without clang's BPF target or libbpf

struct SockIter::Impl {};

bool SockIter::Built() { return false; }

base::Result<std::unique_ptr<SockIter>> SockIter::Open() {
  return base::Error::New("socket listing (BPF): not built in (clang or libbpf was missing)");
}

base::Error SockIter::List(std::vector<DiagSock>&) {
  return base::Error::New("socket listing (BPF): not built in");
}

bool SockIter::HasSocketFds() const { return false; }

base::Error SockIter::ListSocketFds(std::vector<SocketFd>&) {
  return base::Error::New("socket listing (BPF): not built in");
}

std::vector<uint32_t> SockIter::progIds() const { return {}; }

#endif

SockIter::SockIter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
SockIter::~SockIter() = default;

}  // namespace rr::linuxmon
