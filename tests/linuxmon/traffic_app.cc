// A small program that moves a chosen number of bytes, for the monitor's
// namespace tests. Copies of it at different paths stand for different apps.
//
//   traffic_app serve ADDR PORT SECONDS
//       accepts TCP connections for at most SECONDS; from each reads a
//       16-byte header (the bytes the client will send, the bytes it wants
//       back), the rest of what it sends, then writes what it wants back
//       and waits for the client to close.
//   traffic_app tcp ADDR PORT SEND RECV HOLD_MS
//       connects, sends SEND bytes (the header included), reads RECV bytes,
//       keeps the connection open HOLD_MS more, closes, prints "done".
//   traffic_app inherit ADDR PORT SEND RECV HOLD_MS PATH
//       connects, then forks; the child runs "PATH use-fd FD SEND RECV
//       HOLD_MS" on the inherited connection while this process keeps its
//       own copy of it open until the child is done.
//   traffic_app use-fd FD SEND RECV HOLD_MS
//       the transfer of "tcp" on an already connected descriptor.
//   traffic_app burst ADDR PORT SEND AFTER_MS
//       connects, sends SEND bytes (the header included, nothing asked
//       back), closes and waits for the server's close, prints "closed MS"
//       with MS the milliseconds from connect to then; exits AFTER_MS later
//       (0: at once).
//   traffic_app serve-udp ADDR PORT SECONDS
//       echoes every UDP datagram back to its sender for at most SECONDS.
//   traffic_app udp ADDR PORT COUNT SIZE HOLD_MS
//       sends COUNT datagrams of SIZE bytes from one connected socket, in
//       rounds of 20 whose echoes it awaits, keeps the socket HOLD_MS more,
//       prints "done N" with N the echoes received.
//   traffic_app pace ADDR PORT RATE SECONDS
//       connects, prints "connected LOCALPORT", then offers RATE bytes a second in
//       chunks every 50 ms (never waiting on a full send buffer) for
//       SECONDS, and exits.
//   traffic_app pace-udp ADDR PORT RATE SECONDS
//       the same with 1,000-byte datagrams from one connected UDP socket
//       (prints "connected LOCALPORT" once it is connected).
//   traffic_app exec PATH ARGS...
//       forks; the child runs PATH ARGS; waits for it and exits with its status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readN(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool drain(int fd, uint64_t n) {
  std::vector<char> buf(64 * 1024);
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf.data(), std::min<uint64_t>(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= static_cast<uint64_t>(r);
  }
  return true;
}

bool fill(int fd, uint64_t n) {
  std::vector<char> buf(64 * 1024, 'x');
  while (n > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (!writeAll(fd, buf.data(), chunk)) return false;
    n -= chunk;
  }
  return true;
}

sockaddr_in addrOf(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, ip, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bad address %s\n", ip);
    std::exit(2);
  }
  return a;
}

void serveOne(int c) {
  uint64_t hdr[2];
  if (readN(c, reinterpret_cast<char*>(hdr), sizeof hdr) && hdr[0] >= sizeof hdr && drain(c, hdr[0] - sizeof hdr)) {
    fill(c, hdr[1]);
    char b;
    while (::recv(c, &b, 1, 0) > 0) {
    }
  }
  ::close(c);
}

int serve(const char* ip, const char* port, int seconds) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = addrOf(ip, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  ::alarm(static_cast<unsigned>(seconds));  // bounded in time whatever happens
  for (;;) {
    const int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(serveOne, c).detach();
  }
}

int connectTo(const char* ip, const char* port, int flags) {
  const int s = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a = addrOf(ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return s;
}

int transfer(int s, uint64_t send, uint64_t recv, int holdMs) {
  ::alarm(60);
  uint64_t hdr[2] = {send, recv};
  if (send < sizeof hdr || !writeAll(s, reinterpret_cast<const char*>(hdr), sizeof hdr) ||
      !fill(s, send - sizeof hdr) || !drain(s, recv)) {
    std::fprintf(stderr, "transfer failed\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  ::close(s);
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}

int burst(const char* ip, const char* port, uint64_t send, int afterMs) {
  ::alarm(60);
  const auto start = std::chrono::steady_clock::now();
  const int s = connectTo(ip, port, SOCK_CLOEXEC);
  uint64_t hdr[2] = {send, 0};
  if (send < sizeof hdr || !writeAll(s, reinterpret_cast<const char*>(hdr), sizeof hdr) ||
      !fill(s, send - sizeof hdr)) {
    std::fprintf(stderr, "transfer failed\n");
    return 1;
  }
  // Our end first, then the server's: the connection is over on both sides.
  ::shutdown(s, SHUT_WR);
  char b;
  while (::recv(s, &b, 1, 0) > 0) {
  }
  ::close(s);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("closed %lld\n", static_cast<long long>(ms.count()));
  std::fflush(stdout);
  if (afterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
  return 0;
}

int serveUdp(const char* ip, const char* port, int seconds) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int buf = 4 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in a = addrOf(ip, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  ::alarm(static_cast<unsigned>(seconds));
  std::vector<char> d(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t r = ::recvfrom(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (r < 0) continue;
    ::sendto(s, d.data(), static_cast<size_t>(r), 0, reinterpret_cast<sockaddr*>(&from), n);
  }
}

int udpClient(const char* ip, const char* port, int count, int size, int holdMs) {
  ::alarm(60);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = addrOf(ip, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  timeval tv{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> d(static_cast<size_t>(size), 'u');
  int got = 0;
  for (int sent = 0; sent < count;) {
    const int round = std::min(20, count - sent);
    for (int i = 0; i < round; i++) {
      if (::send(s, d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) return 1;
    }
    sent += round;
    for (int i = 0; i < round; i++) {
      if (::recv(s, d.data(), d.size(), 0) <= 0) break;
      ++got;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  ::close(s);
  std::printf("done %d\n", got);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int pace(const char* ip, const char* port, uint64_t rate, int seconds, bool udp) {
  ::alarm(static_cast<unsigned>(seconds) + 5);
  int s = -1;
  if (udp) {
    s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addrOf(ip, port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  } else {
    s = connectTo(ip, port, SOCK_CLOEXEC);
    uint64_t hdr[2] = {rate * static_cast<uint64_t>(seconds) * 2 + 16, 0};
    if (!writeAll(s, reinterpret_cast<const char*>(hdr), sizeof hdr)) return 1;
  }
  sockaddr_in local{};
  socklen_t n = sizeof local;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &n);
  std::printf("connected %u\n", static_cast<unsigned>(ntohs(local.sin_port)));
  std::fflush(stdout);
  const uint64_t chunk = rate / 20;
  std::vector<char> buf(udp ? 1000 : chunk, 'p');
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    if (udp) {
      for (uint64_t sent = 0; sent < chunk; sent += buf.size()) ::send(s, buf.data(), buf.size(), MSG_DONTWAIT);
    } else {
      ::send(s, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    next += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(next);
  }
  ::close(s);
  return 0;
}

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "serve" && argc == 5) return serve(argv[2], argv[3], std::atoi(argv[4]));
  if (role == "tcp" && argc == 7) {
    return transfer(connectTo(argv[2], argv[3], SOCK_CLOEXEC), std::strtoull(argv[4], nullptr, 10),
                    std::strtoull(argv[5], nullptr, 10), std::atoi(argv[6]));
  }
  if (role == "burst" && argc == 6) {
    return burst(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]));
  }
  if ((role == "pace" || role == "pace-udp") && argc == 6) {
    return pace(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]), role == "pace-udp");
  }
  if (role == "serve-udp" && argc == 5) return serveUdp(argv[2], argv[3], std::atoi(argv[4]));
  if (role == "udp" && argc == 7) {
    return udpClient(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  }
  if (role == "use-fd" && argc == 6) {
    return transfer(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                    std::atoi(argv[5]));
  }
  if (role == "inherit" && argc == 8) {
    const int s = connectTo(argv[2], argv[3], 0);
    const std::string fd = std::to_string(s);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> a = {argv[7], const_cast<char*>("use-fd"), const_cast<char*>(fd.c_str()),
                              argv[4], argv[5], argv[6], nullptr};
      ::execv(argv[7], a.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(s);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  if (role == "exec" && argc >= 3) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[2], argv + 2);
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  std::fprintf(stderr, "usage: traffic_app serve|tcp|burst|inherit|use-fd|serve-udp|udp|exec ...\n");
  return 2;
}
