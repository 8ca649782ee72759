/*
 * Records which process creates each TCP socket, using a small BPF program attached to the root of
 * the cgroup2 hierarchy. For each such socket the program stores cookie and process id in a map
 * and sends the id through a ring buffer. Open sets up map, ring, program and link in that order,
 * since the program embeds the first two descriptors and the link needs the program. Afterwards
 * Drain collects the announced process ids, and Take looks up and removes the creator of one
 * cookie.
 */
#include "linuxmon/sockhook.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/sys_error.h"

namespace rr::linuxmon {

namespace {

// Fails with a negative result and the reason in errno. The kernel rejects set bytes beyond the
// fields a command uses, so callers clear the attr before filling it for another command.
long bpfCall(int cmd, bpf_attr& attr) { return ::syscall(__NR_bpf, cmd, &attr, sizeof attr); }

bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn i{};
  i.code = code;
  i.dst_reg = dst & 0xf;
  i.src_reg = src & 0xf;
  i.off = off;
  i.imm = imm;
  return i;
}

// The program, for the ctx of a socket being created (struct bpf_sock):
//
//   if (ctx->protocol == IPPROTO_TCP) {
//     u64 cookie = bpf_get_socket_cookie(ctx);
//     u32 pid = bpf_get_current_pid_tgid() >> 32;
//     bpf_map_update_elem(&map, &cookie, &pid, BPF_ANY);
//     bpf_ringbuf_output(&ring, &pid, sizeof pid, 0);
//   }
//   return 1;  // creation allowed, always
std::vector<bpf_insn> program(int mapFd, int ringFd) {
  // r6 keeps the ctx because helper calls overwrite r1 to r5 but preserve r6. The cookie lies on
  // the stack at r10-8 (8 bytes) and the pid just below it at r10-12 (4 bytes).
  constexpr uint8_t r0 = 0, r1 = 1, r2 = 2, r3 = 3, r4 = 4, r6 = 6, r10 = 10;
  // Jump offsets count instruction slots from the one after the jump, and a 64-bit immediate load
  // takes two slots (the zero entry is its second half). The jump is slot 2, so 21 leads to 3 + 21
  // = 24, "r0 = 1". Adding or removing an instruction in between means changing the 21. The upper
  // half of pid_tgid is the process id; the lower half would be the thread's.
  std::vector<bpf_insn> p = {
      insn(BPF_ALU64 | BPF_MOV | BPF_X, r6, r1, 0, 0),
      insn(BPF_LDX | BPF_MEM | BPF_W, r2, r6, offsetof(bpf_sock, protocol), 0),
      insn(BPF_JMP | BPF_JNE | BPF_K, r2, 0, 21, IPPROTO_TCP),  // to "r0 = 1"
      insn(BPF_ALU64 | BPF_MOV | BPF_X, r1, r6, 0, 0),
      insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_socket_cookie),
      insn(BPF_STX | BPF_MEM | BPF_DW, r10, r0, -8, 0),
      insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_current_pid_tgid),
      insn(BPF_ALU64 | BPF_RSH | BPF_K, r0, 0, 0, 32),
      insn(BPF_STX | BPF_MEM | BPF_W, r10, r0, -12, 0),
      insn(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, mapFd),
      insn(0, 0, 0, 0, 0),
      insn(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
      insn(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -8),
      insn(BPF_ALU64 | BPF_MOV | BPF_X, r3, r10, 0, 0),
      insn(BPF_ALU64 | BPF_ADD | BPF_K, r3, 0, 0, -12),
      insn(BPF_ALU64 | BPF_MOV | BPF_K, r4, 0, 0, BPF_ANY),
      insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_update_elem),
      insn(BPF_LD | BPF_DW | BPF_IMM, r1, BPF_PSEUDO_MAP_FD, 0, ringFd),
      insn(0, 0, 0, 0, 0),
      insn(BPF_ALU64 | BPF_MOV | BPF_X, r2, r10, 0, 0),
      insn(BPF_ALU64 | BPF_ADD | BPF_K, r2, 0, 0, -12),
      insn(BPF_ALU64 | BPF_MOV | BPF_K, r3, 0, 0, sizeof(uint32_t)),
      insn(BPF_ALU64 | BPF_MOV | BPF_K, r4, 0, 0, 0),
      insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ringbuf_output),
      insn(BPF_ALU64 | BPF_MOV | BPF_K, r0, 0, 0, 1),
      insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
  };
  return p;
}

}  // namespace

// Gives the mount point of the first cgroup2 mount that shows the whole hierarchy, or an empty
// string when there is none.
std::string Cgroup2Mount(std::string_view mountinfo) {
  // "36 25 0:30 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw": the
  // fields after " - " are the file system type and source.
  while (!mountinfo.empty()) {
    const size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo = nl == std::string_view::npos ? std::string_view() : mountinfo.substr(nl + 1);
    // The number of optional fields before the separator varies, so the type is found from the
    // separator and not by counting fields.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::istringstream after{std::string(line.substr(dash + 3))};
    std::string fstype;
    after >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream before{std::string(line.substr(0, dash))};
    std::string id, parent, dev, root, point;
    before >> id >> parent >> dev >> root >> point;
    if (root != "/" || point.empty()) continue;  // a bind mount of a sub-tree
    // Spaces and the like are written as octal escapes ("\040").
    std::string out;
    // In "a\040b" the escape at index 1 yields character 32, a space; i moves to 4 and the loop's
    // own step to "b". A backslash without three octal digits after it is copied as it stands.
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        const std::string oct = point.substr(i + 1, 3);
        if (oct.find_first_not_of("01234567") == std::string::npos) {
          out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
          i += 3;
          continue;
        }
      }
      out.push_back(point[i]);
    }
    return out;
  }
  return {};
}

// From here on an early return destroys `h`, which releases whatever was set up so far. An
// unreadable mountinfo file reads as empty text and ends in the "no cgroup2" error.
base::Result<std::unique_ptr<SockHook>> SockHook::Open(const std::string& mountinfoPath) {
  std::ifstream f(mountinfoPath);
  const std::string mountinfo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string cgroup = Cgroup2Mount(mountinfo);
  if (cgroup.empty()) return base::Error::New("socket hook: no cgroup2 hierarchy is mounted");

  std::unique_ptr<SockHook> h(new SockHook());
  bpf_attr attr{};
  // An LRU map evicts old entries when full, so sockets whose cookie is not taken do not block the
  // recording of new ones.
  attr.map_type = BPF_MAP_TYPE_LRU_HASH;
  attr.key_size = sizeof(uint64_t);
  attr.value_size = sizeof(uint32_t);
  attr.max_entries = kMapEntries;
  std::strncpy(attr.map_name, "rr_sock_pid", sizeof attr.map_name - 1);
  h->mapFd_ = static_cast<int>(bpfCall(BPF_MAP_CREATE, attr));
  if (h->mapFd_ < 0) return base::SysError("socket hook: creating the map", "", errno);

  attr = bpf_attr{};
  attr.map_type = BPF_MAP_TYPE_RINGBUF;
  attr.max_entries = kRingBytes;
  std::strncpy(attr.map_name, "rr_sock_new", sizeof attr.map_name - 1);
  h->ringFd_ = static_cast<int>(bpfCall(BPF_MAP_CREATE, attr));
  if (h->ringFd_ < 0) return base::SysError("socket hook: creating the ring buffer", "", errno);
  h->pageSize_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The consumer position has a page of its own, the one part written from user space. The
  // producer position and the data follow it and are mapped read-only, with twice the ring's size
  // for the doubled data pages.
  h->ringCons_ = ::mmap(nullptr, h->pageSize_, PROT_READ | PROT_WRITE, MAP_SHARED, h->ringFd_, 0);
  if (h->ringCons_ == MAP_FAILED) {
    // The destructor unmaps non-null pointers, so MAP_FAILED must not stay here.
    h->ringCons_ = nullptr;
    return base::SysError("socket hook: mapping the ring buffer", "", errno);
  }
  h->ringProd_ = ::mmap(nullptr, h->pageSize_ + 2 * kRingBytes, PROT_READ, MAP_SHARED, h->ringFd_,
                        static_cast<off_t>(h->pageSize_));
  if (h->ringProd_ == MAP_FAILED) {
    h->ringProd_ = nullptr;
    return base::SysError("socket hook: mapping the ring buffer", "", errno);
  }
  const std::vector<bpf_insn> prog = program(h->mapFd_, h->ringFd_);
  static const char kLicense[] = "GPL";
  std::vector<char> log(16 * 1024);
  attr = bpf_attr{};
  attr.prog_type = BPF_PROG_TYPE_CGROUP_SOCK;
  attr.expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
  attr.insns = reinterpret_cast<uint64_t>(prog.data());
  attr.insn_cnt = static_cast<uint32_t>(prog.size());
  attr.license = reinterpret_cast<uint64_t>(kLicense);
  attr.log_buf = reinterpret_cast<uint64_t>(log.data());
  attr.log_size = static_cast<uint32_t>(log.size());
  attr.log_level = 1;
  std::strncpy(attr.prog_name, "rr_sock_create", sizeof attr.prog_name - 1);
  h->progFd_ = static_cast<int>(bpfCall(BPF_PROG_LOAD, attr));
  if (h->progFd_ < 0) {
    // Saved first, as the string work below may change errno.
    const int err = errno;
    std::string why(log.data(), strnlen(log.data(), log.size()));
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // Of the verifier's log only the last line goes into the message: "a\nb\n" gives "b".
    if (const size_t nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
    base::Error e = base::SysError("socket hook: loading the program", "", err);
    return why.empty() ? e : base::Errorf("{} ({})", e.message(), why);
  }
  bpf_prog_info info{};
  attr = bpf_attr{};
  attr.info.bpf_fd = static_cast<uint32_t>(h->progFd_);
  attr.info.info_len = sizeof info;
  attr.info.info = reinterpret_cast<uint64_t>(&info);
  // The id is optional: when the query fails, Open goes on without it.
  if (bpfCall(BPF_OBJ_GET_INFO_BY_FD, attr) == 0) h->progId_ = info.id;

  const int cg = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cg < 0) return base::SysError("socket hook: open", cgroup, errno);
  attr = bpf_attr{};
  attr.link_create.prog_fd = static_cast<uint32_t>(h->progFd_);
  attr.link_create.target_fd = static_cast<uint32_t>(cg);
  attr.link_create.attach_type = BPF_CGROUP_INET_SOCK_CREATE;
  // The program runs from this point and stays attached while the link is held open. The directory
  // descriptor is needed only for this call.
  h->linkFd_ = static_cast<int>(bpfCall(BPF_LINK_CREATE, attr));
  const int err = errno;
  ::close(cg);
  if (h->linkFd_ < 0) return base::SysError("socket hook: attaching to", cgroup, err);
  return h;
}

// Also runs after an Open that failed halfway, hence the checks for null and negative values. The
// link is closed first, so the program is detached before its map and ring are given up.
SockHook::~SockHook() {
  if (ringCons_) ::munmap(ringCons_, pageSize_);
  if (ringProd_) ::munmap(ringProd_, pageSize_ + 2 * kRingBytes);
  for (int fd : {linkFd_, progFd_, mapFd_, ringFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Appends the process ids announced since the last call, in ring order; a process that created two
// sockets appears twice. It moves the shared consumer position without a lock, so one thread at a
// time may drain.
void SockHook::Drain(std::vector<int>& pids) {
  if (!ringCons_ || !ringProd_) return;
  // The kernel's ring buffer layout: each record has an 8-byte header (its
  // length with a busy and a discard bit, then a page offset), and records
  // are 8-byte aligned; the data pages are mapped twice over so a record
  // never wraps.
  constexpr uint32_t kBusy = 1U << 31, kDiscard = 1U << 30;
  auto* consPos = static_cast<uint64_t*>(ringCons_);
  const auto* prodPos = static_cast<const uint64_t*>(ringProd_);
  const auto* data = static_cast<const uint8_t*>(ringProd_) + pageSize_;
  uint64_t cons = __atomic_load_n(consPos, __ATOMIC_ACQUIRE);
  // Read once, so records added during the loop wait for the next call.
  const uint64_t prod = __atomic_load_n(prodPos, __ATOMIC_ACQUIRE);
  while (cons < prod) {
    // Positions keep growing and are masked into the data area, which needs a ring size that is a
    // power of two. In a ring of 4096 bytes, position 4104 is offset 8.
    const uint8_t* rec = data + (cons & (kRingBytes - 1));
    const uint32_t len = __atomic_load_n(reinterpret_cast<const uint32_t*>(rec), __ATOMIC_ACQUIRE);
    // Later records may be complete already, but the position cannot pass this one, so they wait
    // with it.
    if (len & kBusy) break;  // still being written
    const uint32_t size = len & ~(kBusy | kDiscard);
    if (!(len & kDiscard) && size >= sizeof(uint32_t)) {
      uint32_t pid = 0;
      std::memcpy(&pid, rec + 8, sizeof pid);
      pids.push_back(static_cast<int>(pid));
    }
    // Header plus payload, rounded up to 8: a 4-byte pid advances by (4 + 8 + 7) & ~7 = 16.
    // Discarded records take up space too and are stepped over the same way.
    cons += (size + 8 + 7) & ~uint64_t{7};
    // Stored only after the pid is copied out, because the kernel may reuse the space as soon as
    // it sees the new position.
    __atomic_store_n(consPos, cons, __ATOMIC_RELEASE);
  }
}

// Gives the process that created the socket, or 0 when it is not recorded. The entry is removed,
// so asking again for the same cookie gives 0.
int SockHook::Take(uint64_t cookie) {
  uint32_t pid = 0;
  bpf_attr attr{};
  attr.map_fd = static_cast<uint32_t>(mapFd_);
  attr.key = reinterpret_cast<uint64_t>(&cookie);
  attr.value = reinterpret_cast<uint64_t>(&pid);
  if (bpfCall(BPF_MAP_LOOKUP_AND_DELETE_ELEM, attr) == 0) return static_cast<int>(pid);
  // The command works but the cookie is absent. Any other error leads to the separate lookup and
  // delete.
  if (errno == ENOENT) return 0;
  // Kernels without lookup-and-delete for hash maps: the two steps.
  if (bpfCall(BPF_MAP_LOOKUP_ELEM, attr) != 0) return 0;
  // Filled afresh because delete takes no value pointer, and a leftover one would make the kernel
  // refuse the call.
  attr = bpf_attr{};
  attr.map_fd = static_cast<uint32_t>(mapFd_);
  attr.key = reinterpret_cast<uint64_t>(&cookie);
  (void)bpfCall(BPF_MAP_DELETE_ELEM, attr);
  // The pid from the lookup counts even if the delete failed; the entry then stays until the map
  // evicts it.
  return static_cast<int>(pid);
}

}  // namespace rr::linuxmon
