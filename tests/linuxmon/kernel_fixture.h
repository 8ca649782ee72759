// Helpers of the tests that use the real kernel: a network namespace of a
// thread's own, and a loopback connection of this process.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/netaddr.h"

namespace rr::linuxmon {

// Runs `body` on a thread of its own in a new network namespace with its
// loopback up: the sockets it makes, and the netlink sockets that watch
// them, see nothing of the machine's other traffic.
inline void inOwnNetns(const std::function<void()>& body) {
  std::thread t([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    ::close(s);
    body();
  });
  t.join();
}

// A loopback connection of this process: a listener, the client's end and
// the accepted end.
struct Conn {
  int listener = -1, client = -1, server = -1;
  core::AddrPort clientAddr, serverAddr;

  Conn() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    serverAddr = core::AddrPort(core::Addr::From4({127, 0, 0, 1}), ntohs(a.sin_port));
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in c{};
    n = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &n);
    clientAddr = core::AddrPort(core::Addr::From4({127, 0, 0, 1}), ntohs(c.sin_port));
  }
  bool ok() const { return server >= 0; }
  // Sends `n` bytes from the client, all read by the server.
  bool Move(size_t n) const {
    std::vector<char> buf(n, 'z');
    for (size_t off = 0; off < n;) {
      const ssize_t w = ::send(client, buf.data() + off, n - off, 0);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
      for (size_t got = 0; got < static_cast<size_t>(w);) {
        const ssize_t r = ::recv(server, buf.data(), static_cast<size_t>(w) - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
    }
    return true;
  }
  // Both ends closed, the client first.
  void CloseBoth() {
    ::shutdown(client, SHUT_WR);
    char b;
    while (::recv(server, &b, 1, 0) > 0) {
    }
    ::close(server);
    while (::recv(client, &b, 1, 0) > 0) {
    }
    ::close(client);
    server = client = -1;
  }
  ~Conn() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace rr::linuxmon
