// The socket list from BPF, as root: two BPF iterator programs over the
// kernel's TCP and UDP tables write one compact record per socket of this
// network namespace (cookie, family, addresses, ports, state, uid, inode,
// bound device, TCP's payload counters), read with a few read() calls.
//
// Why: sock_diag walks the kernel's TCP connection hash (shared by every
// network namespace, sized by the machine's memory: some 262,144 buckets on
// 24 GiB) once per address family, and builds a netlink message with the
// whole tcp_info for each socket. The TCP iterator walks the hash once for
// both families with a cheaper step per bucket, and the program copies only
// the fields the monitor reads.
//
// The listing holds what SockDiag::Dump does (same fields, same values)
// for every socket a process can hold: listeners, connections (and those
// their process has closed but the kernel still finishes), bound or
// connected UDP sockets; without TCP's TIME-WAIT and SYN-RECEIVED. Unlike
// sock_diag it leaves out a TCP socket that is only bound (neither listening
// nor connected: it moves nothing). The order differs.
//
// A third program lists every process's socket descriptors in one pass
// (process id and socket inode: what reading each /proc/<pid>/fd link by
// link tells, at a small part of the cost), so a socket opened since the
// last sample is attributed without reading every process's descriptor
// folder. It is used only where the kernel takes it and names processes by
// the ids this process sees.
//
// The programs are compiled into the engine (sockiter.bpf.c) and loaded
// with libbpf; kernel structure fields are found by name in the running
// kernel's BTF, so any kernel with BTF and BPF iterators takes them.
// Programs and links are held only by this object's descriptors: closing
// it, or the engine dying in any way, frees them; nothing is pinned and
// nothing is attached to the system.
//
//   auto it = SockIter::Open();   // root, BPF with BTF; else the reason
//   std::vector<DiagSock> socks;
//   it->List(socks);              // appended
//
// Thread safety: List and ListSocketFds from one thread at a time (they
// share a buffer; List lists the network namespace of the calling thread);
// Open and the destructor from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "linuxmon/procs.h"
#include "linuxmon/sockdiag.h"

namespace rr::linuxmon {

// One socket as the BPF program writes it (its struct rr_sock_rec).
struct SockIterRecord {
  uint64_t cookie;
  uint64_t inode;
  uint64_t bytesAcked;
  uint64_t bytesReceived;
  uint8_t src[16];
  uint8_t dst[16];
  uint32_t uid;
  int32_t ifindex;
  uint16_t sport;  // host order
  uint16_t dport;  // host order
  uint8_t family;
  uint8_t state;
  uint8_t proto;
  uint8_t pad;
};
static_assert(sizeof(SockIterRecord) == 80);

// Decodes whole records of `data` into `out` (appended); returns the bytes
// used (a trailing partial record is left). Separate so it can be tested on
// crafted bytes.
size_t ParseSockIterRecords(const uint8_t* data, size_t len, std::vector<DiagSock>& out);

// One socket descriptor as the descriptor listing writes it (its struct
// rr_fd_rec).
struct SocketFdRecord {
  uint64_t inode;
  uint32_t pid;
  uint32_t pad;
};
static_assert(sizeof(SocketFdRecord) == 16);

// As ParseSockIterRecords, for the descriptor listing; records with no
// valid process id are skipped.
size_t ParseSocketFdRecords(const uint8_t* data, size_t len, std::vector<SocketFd>& out);

class SockIter {
 public:
  // Whether this build carries the BPF programs at all.
  static bool Built();
  // Loads the programs. Fails with the reason without root, BPF iterators
  // or the kernel's BTF.
  static base::Result<std::unique_ptr<SockIter>> Open();
  ~SockIter();
  SockIter(const SockIter&) = delete;
  SockIter& operator=(const SockIter&) = delete;

  // Appends this namespace's TCP and UDP sockets to `out`.
  base::Error List(std::vector<DiagSock>& out);

  // Whether ListSocketFds works here.
  bool HasSocketFds() const;
  // Appends every process's socket descriptors (of any network namespace).
  base::Error ListSocketFds(std::vector<SocketFd>& out);

  // The kernel's ids of the loaded programs (for checks that they go away).
  std::vector<uint32_t> progIds() const;

 private:
  struct Impl;
  explicit SockIter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rr::linuxmon
