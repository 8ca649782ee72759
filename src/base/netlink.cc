/*
 * Sends a netlink request and passes the messages of its answer to a callback. Ask gives each
 * request a new sequence number, then read receives into one reused buffer and lets
 * ForEachNetlinkMessage walk what arrived. That number is what separates this answer from
 * leftovers of an earlier one. The next receive overwrites the buffer, so a callback must copy
 * whatever it wants to keep.
 */
#include "base/netlink.h"

#ifdef __linux__

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace rr::base {

Result<bool> ForEachNetlinkMessage(const uint8_t* data, size_t len, uint32_t seq, std::string_view what,
                                   const NetlinkMessageFunc& fn) {
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= len) {
    nlmsghdr h;
    std::memcpy(&h, data + off, sizeof h);
    // A length below the header's would make bodyLen wrap around, and a length of 0 would leave
    // off in place and loop forever.
    if (h.nlmsg_len < sizeof(nlmsghdr) || off + h.nlmsg_len > len) {
      return Errorf("{}: a truncated netlink message", what);
    }
    const uint8_t* body = data + off + NLMSG_HDRLEN;
    const size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
    // Advances before the checks below so that continue reaches the next message; with 4-byte
    // alignment, a 21-byte message moves off by 24.
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (seq != 0 && h.nlmsg_seq != seq) continue;
    if (h.nlmsg_type == NLMSG_DONE) return true;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      std::memcpy(&e, body, std::min(bodyLen, sizeof e));
      if (e.error == 0) return true;
      // The kernel sends errno values negated: -2 is looked up as 2.
      return Errorf("{}: {}", what, std::strerror(-e.error));
    }
    if (Error err = fn(h, body, bodyLen)) return err;
  }
  return false;
}

Result<Netlink> Netlink::Open(int protocol, std::string what) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return Errorf("{}: cannot open a netlink socket: {}", what, std::strerror(errno));
  Netlink n;
  n.fd_ = fd;
  n.what_ = std::move(what);
  // The kernel fills at most 32 KiB per read of a dump.
  n.buf_.resize(64 * 1024);
  return n;
}

// The source keeps fd -1, so its destructor closes nothing and Ask on it fails.
Netlink::Netlink(Netlink&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), seq_(o.seq_), what_(std::move(o.what_)), buf_(std::move(o.buf_)) {}

Netlink& Netlink::operator=(Netlink&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    seq_ = o.seq_;
    what_ = std::move(o.what_);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

Netlink::~Netlink() {
  if (fd_ >= 0) ::close(fd_);
}

Error Netlink::Ask(uint16_t type, uint16_t flags, const void* payload, size_t len, const NetlinkMessageFunc& fn) {
  if (fd_ < 0) return Errorf("{}: not open", what_);
  if (++seq_ == 0) seq_ = 1;  // 0 would match every sequence
  const size_t total = NLMSG_HDRLEN + len;
  std::vector<uint8_t> req(NLMSG_ALIGN(total));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(total);
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  h.nlmsg_seq = seq_;
  std::memcpy(req.data(), &h, sizeof h);
  if (len > 0) std::memcpy(req.data() + NLMSG_HDRLEN, payload, len);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd_, req.data(), total, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) break;
    if (errno != EINTR) return Errorf("{}: sending a request: {}", what_, std::strerror(errno));
  }
  // NLM_F_DUMP is made of two bits, and one of them alone does not make a dump.
  return read((flags & NLM_F_DUMP) == NLM_F_DUMP, fn);
}

Error Netlink::read(bool dump, const NetlinkMessageFunc& fn) {
  Error failed;
  bool got = false, multi = false;
  const NetlinkMessageFunc each = [&](const nlmsghdr& h, const uint8_t* body, size_t len) -> Error {
    got = true;
    multi = multi || (h.nlmsg_flags & NLM_F_MULTI) != 0;
    if (failed) return {};  // draining the rest after the callback's error
    if (Error err = fn(h, body, len)) failed = err;
    // Success even after a failure: an error here would stop the walk with the answer half read.
    return {};
  };
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("{}: reading the answer: {}", what_, std::strerror(errno));
    }
    if (n == 0) return Errorf("{}: the answer ended early", what_);
    Result<bool> done = ForEachNetlinkMessage(buf_.data(), static_cast<size_t>(n), seq_, what_, each);
    if (!done.ok()) return done.error();
    // A plain reply ends with its first buffer, but got keeps the loop reading when that buffer
    // held just messages of another sequence.
    if (*done || (!dump && got && !multi)) return failed;
  }
}

}  // namespace rr::base

#endif  // __linux__
