// The kernel's socket list (real sock_diag, this process's own sockets on
// loopback) and the decoding of its messages.
#include "linuxmon/sockdiag.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::linuxmon {
namespace {

// Gives the key by which the tests find their own socket in a dump: the inode fstat reports for a
// socket descriptor is the one the kernel lists for it. A failed fstat gives 0.
uint64_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The tests bind to port 0 and let the kernel choose, so the real port has to be read back from
// the socket.
uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A send may take only part of the buffer, so this loops until n bytes are handed over. The test
// reads on the same thread only after this returns, so n must fit in the two ends' socket buffers
// or the call blocks forever.
bool sendAll(int fd, size_t n) {
  std::vector<char> buf(n, 'y');
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::send(fd, buf.data() + off, n - off, 0);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Each recv is capped at what is still due, so bytes beyond n stay queued. A close or an error
// before n bytes gives false.
bool recvAll(int fd, size_t n) {
  std::vector<char> buf(65536);
  while (n > 0) {
    ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

TEST(SockDiagTest, ListsOurTcpAndUdpSocketsWithTheirPayloadCounters) {
  // A loopback connection moving 300,000 bytes one way and 70,000 back.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  // Writes the chosen port back into the address, which the connect below reuses to reach the
  // listener.
  socklen_t n = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &n);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = ::accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(c, 300000));
  ASSERT_TRUE(recvAll(s, 300000));
  ASSERT_TRUE(sendAll(s, 70000));
  ASSERT_TRUE(recvAll(c, 70000));
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);

  // Dumped only once both directions are read out and while every socket is still open, so the
  // entries exist and the received counts are final.
  auto d = SockDiag::Open();
  ASSERT_TRUE(d.ok()) << d.error().message();
  std::vector<DiagSock> tcp, udp;
  ASSERT_FALSE(d->Dump(core::Proto::kTCP, tcp));
  ASSERT_FALSE(d->Dump(core::Proto::kUDP, udp));

  struct Want {
    int fd;
    uint8_t state;
    uint64_t acked, received;
  };
  // State 10 is a listener, 1 an established connection. The two ends mirror each other: what c
  // had acknowledged (300,000) is what s received, and the reverse for 70,000.
  const Want wants[] = {{l, 10, 0, 0}, {c, 1, 300000, 70000}, {s, 1, 70000, 300000}};
  for (const Want& w : wants) {
    const DiagSock* found = nullptr;
    // The dump may hold other processes' sockets too, so ours are picked out by inode, not by
    // position or count.
    for (const DiagSock& x : tcp) {
      if (x.inode == inodeOf(w.fd)) found = &x;
    }
    ASSERT_NE(found, nullptr) << "fd " << w.fd;
    EXPECT_EQ(found->state, w.state);
    EXPECT_EQ(found->local.Port(), portOf(w.fd));
    EXPECT_EQ(found->local.Address().String(), "127.0.0.1");
    EXPECT_EQ(found->uid, ::geteuid());
    EXPECT_TRUE(found->hasBytes);
    // The kernel counts the acknowledged SYN of an active open as one byte.
    EXPECT_EQ(found->bytesAcked, w.acked + (w.fd == c ? 1 : 0)) << "fd " << w.fd;
    EXPECT_EQ(found->bytesReceived, w.received) << "fd " << w.fd;
    EXPECT_NE(found->cookie, 0u);
  }
  bool sawUdp = false;
  for (const DiagSock& x : udp) {
    if (x.inode == inodeOf(u)) {
      sawUdp = true;
      EXPECT_EQ(x.proto, core::Proto::kUDP);
      EXPECT_EQ(x.local.Port(), portOf(u));
      EXPECT_FALSE(x.hasBytes);
    }
  }
  EXPECT_TRUE(sawUdp);
  // The kernel's counts of sockets in use see at least ours.
  const SockCounts counts = ReadSockCounts("/proc");
  // Lower bounds, since other sockets may be open: l, c and s make three for TCP. At least 0 for
  // tcp6 means the count was read, -1 standing for unknown.
  EXPECT_GE(counts.tcp4, 3);
  EXPECT_GE(counts.udp4, 1);
  EXPECT_GE(counts.tcp6, 0);
  EXPECT_EQ(TcpStateName(1), "established");
  EXPECT_EQ(TcpStateName(10), "listen");
  for (int fd : {l, c, s, u}) ::close(fd);
}

TEST(SockDiagTest, DecodingStopsAtTheEndAndRefusesTruncatedMessages) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool ok, done;
  };
  // The length in the header is given apart from the body, so a case can claim more or less than
  // the buffer holds.
  auto msg = [](uint16_t type, uint32_t len, const std::vector<uint8_t>& body) {
    nlmsghdr h{};
    h.nlmsg_len = len;
    h.nlmsg_type = type;
    // Sized once and copied into: GCC 12 at -O3 takes an insert of an empty
    // body after the header for a write past the end (-Warray-bounds).
    std::vector<uint8_t> out(sizeof h + body.size());
    std::memcpy(out.data(), &h, sizeof h);
    if (!body.empty()) std::memcpy(out.data() + sizeof h, body.data(), body.size());
    return out;
  };
  // An error message's body starts with the negative errno; the rest stays zero.
  std::vector<uint8_t> err(sizeof(nlmsgerr), 0);
  const int e = -EPERM;
  std::memcpy(err.data(), &e, sizeof e);
  // The header takes 16 bytes: "done" claims 20 and has 20, while 4096 runs past its 16-byte
  // buffer and 3 cannot cover the header itself. An empty buffer is no error, only not the end.
  const Case cases[] = {
      {"done", msg(NLMSG_DONE, NLMSG_HDRLEN + 4, {0, 0, 0, 0}), true, true},
      {"more to come", {}, true, false},
      {"length past the buffer", msg(NLMSG_DONE, 4096, {}), false, false},
      {"length below a header", msg(NLMSG_DONE, 3, {}), false, false},
      {"an error", msg(NLMSG_ERROR, NLMSG_HDRLEN + static_cast<uint32_t>(err.size()), err), false, false},
  };
  for (const Case& c : cases) {
    std::vector<DiagSock> out;
    auto r = ParseDiagMessages(c.bytes.data(), c.bytes.size(), core::Proto::kTCP, out);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.done) << c.name;
    }
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(SockDiagTest, CountsInUseFromSockstat) {
  struct Case {
    std::string name;
    std::string text;
    SockCounts want;
  };
  // Expected counts run tcp4, tcp6, udp4, udp6, with -1 for what the text does not give. The
  // UDPLITE line's 0 must not replace the UDP line's 3, and a negative number counts as unknown.
  const Case cases[] = {
      {"sockstat", "sockets: used 9\nTCP: inuse 4 orphan 0 tw 2 alloc 6 mem 1\nUDP: inuse 3 mem 0\nUDPLITE: inuse 0\n",
       {4, -1, 3, -1}},
      {"sockstat6", "TCP6: inuse 0\nUDP6: inuse 2\nUDPLITE6: inuse 0\nRAW6: inuse 0\n", {-1, 0, -1, 2}},
      {"garbled numbers stay unknown", "TCP: inuse x\nUDP: inuse -4\nTCP6: inuse", {-1, -1, -1, -1}},
      {"empty", "", {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so no count carries over from the text before.
    SockCounts got;
    ParseSockstat(c.text, got);
    EXPECT_EQ(got.tcp4, c.want.tcp4) << c.name;
    EXPECT_EQ(got.tcp6, c.want.tcp6) << c.name;
    EXPECT_EQ(got.udp4, c.want.udp4) << c.name;
    EXPECT_EQ(got.udp6, c.want.udp6) << c.name;
  }
}

}  // namespace
}  // namespace rr::linuxmon
