// Netlink, the Linux kernel's message interface: one socket of a protocol
// (NETLINK_ROUTE, NETLINK_SOCK_DIAG, ...) that sends a request and reads
// its answer, multipart dumps included, handing each message to a callback
// in place (nothing is copied).
//
//   auto nl = base::Netlink::Open(NETLINK_ROUTE, "rtnetlink");
//   rtmsg r{}; r.rtm_family = AF_INET;
//   base::Error err = nl->Ask(RTM_GETROUTE, NLM_F_DUMP, &r, sizeof r,
//       [&](const nlmsghdr& h, const uint8_t* body, size_t len) { ...; return base::Error(); });
//
// Errors are values whose text starts with the name given to Open. A
// callback's error ends the reading (the rest of the answer is drained so
// the next request starts clean) and is returned.
//
// Linux only: elsewhere this header declares nothing.
//
// Thread safety: a Netlink is used by one thread at a time (one socket, one
// receive buffer, one sequence). ForEachNetlinkMessage is a pure function.
#pragma once

#ifdef __linux__

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace rr::base {

// Called with each message's header and body (the bytes after the header).
using NetlinkMessageFunc = std::function<Error(const nlmsghdr& h, const uint8_t* body, size_t len)>;

// Walks the messages of one received buffer, calling `fn` for every message
// that is not NLMSG_DONE or NLMSG_ERROR. Returns true once the answer is
// over (NLMSG_DONE, or an acknowledgement: NLMSG_ERROR with code 0); an
// error for a kernel error, a message that runs past the buffer or is
// shorter than its header, or `fn`'s error. With `seq` non-zero, messages
// of another sequence (the rest of an abandoned answer) are skipped.
Result<bool> ForEachNetlinkMessage(const uint8_t* data, size_t len, uint32_t seq, std::string_view what,
                                   const NetlinkMessageFunc& fn);

class Netlink {
 public:
  // A socket of `protocol`; `what` names it in errors ("sock_diag").
  static Result<Netlink> Open(int protocol, std::string what);
  Netlink() = default;
  Netlink(Netlink&& o) noexcept;
  Netlink& operator=(Netlink&& o) noexcept;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  ~Netlink();

  // Sends a request of `type` (NLM_F_REQUEST and `flags`, a fresh sequence
  // number) whose body is `payload`, and reads the answer into `fn`. A dump
  // (NLM_F_DUMP) is read to its NLMSG_DONE; another request to its
  // acknowledgement, or to the end of the first reply when the kernel sends
  // no acknowledgement.
  Error Ask(uint16_t type, uint16_t flags, const void* payload, size_t len, const NetlinkMessageFunc& fn);

  int fd() const { return fd_; }

 private:
  Error read(bool dump, const NetlinkMessageFunc& fn);

  int fd_ = -1;
  uint32_t seq_ = 0;
  std::string what_;
  std::vector<uint8_t> buf_;
};

}  // namespace rr::base

#endif  // __linux__
