// The BPF socket listing: its records decoded from crafted bytes, and in
// the real kernel (as root, in a network namespace of the test's own; under
// CI it must run) the same sockets and counters as sock_diag, sockets made
// before it was loaded included, the same sampler rows, the kernel's
// refusal of an ordinary user, and nothing left behind once it is closed;
// every process's socket descriptors in one listing.
#include "linuxmon/sockiter.h"

#include <linux/bpf.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linuxmon/kernel_fixture.h"
#include "linuxmon/sampler.h"

namespace rr::linuxmon {
namespace {

SockIterRecord rec(uint8_t family, uint8_t proto, std::initializer_list<uint8_t> src, uint16_t sport,
                   std::initializer_list<uint8_t> dst, uint16_t dport) {
  SockIterRecord r{};
  r.family = family;
  r.proto = proto;
  std::copy(src.begin(), src.end(), r.src);
  std::copy(dst.begin(), dst.end(), r.dst);
  r.sport = sport;
  r.dport = dport;
  r.cookie = 77;
  r.inode = 1234;
  r.uid = 1000;
  r.ifindex = 3;
  r.state = 1;
  r.bytesAcked = 500;
  r.bytesReceived = 900;
  return r;
}

TEST(SockIterRecordsTest, DecodeAsSockDiagWould) {
  struct Case {
    std::string name;
    SockIterRecord r;
    bool listed;
    const char* local;
    const char* remote;
    core::Proto proto;
  };
  const Case cases[] = {
      {"TCP over IPv4", rec(2, 6, {10, 0, 0, 1}, 443, {10, 0, 0, 2}, 50000), true, "10.0.0.1:443",
       "10.0.0.2:50000", core::Proto::kTCP},
      {"UDP over IPv6", rec(10, 17, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 53, {}, 0), true,
       "[fd00::1]:53", "[::]:0", core::Proto::kUDP},
      {"IPv4 through a dual-stack socket",
       rec(10, 6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 5}, 8080,
           {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 9}, 40000),
       true, "192.168.1.5:8080", "192.168.1.9:40000", core::Proto::kTCP},
      {"an unknown family", rec(1, 6, {}, 1, {}, 1), false, "", "", core::Proto::kTCP},
      {"an unknown protocol", rec(2, 1, {}, 1, {}, 1), false, "", "", core::Proto::kTCP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(sizeof(SockIterRecord));
    std::memcpy(bytes.data(), &c.r, sizeof c.r);
    std::vector<DiagSock> out;
    EXPECT_EQ(ParseSockIterRecords(bytes.data(), bytes.size(), out), sizeof(SockIterRecord));
    ASSERT_EQ(out.size(), c.listed ? 1u : 0u);
    if (!c.listed) continue;
    const DiagSock& s = out[0];
    EXPECT_EQ(s.proto, c.proto);
    EXPECT_EQ(s.local.String(), c.local);
    EXPECT_EQ(s.remote.String(), c.remote);
    EXPECT_EQ(s.cookie, 77u);
    EXPECT_EQ(s.inode, 1234u);
    EXPECT_EQ(s.uid, 1000u);
    EXPECT_EQ(s.ifindex, 3u);
    EXPECT_EQ(s.state, 1);
    // Only TCP has payload counters, as with sock_diag.
    EXPECT_EQ(s.hasBytes, c.proto == core::Proto::kTCP);
    EXPECT_EQ(s.bytesAcked, c.proto == core::Proto::kTCP ? 500u : 0u);
    EXPECT_EQ(s.bytesReceived, c.proto == core::Proto::kTCP ? 900u : 0u);
  }
}

TEST(SockIterRecordsTest, ATrailingPartialRecordIsLeftForTheNextRead) {
  const SockIterRecord r = rec(2, 6, {127, 0, 0, 1}, 1, {127, 0, 0, 1}, 2);
  std::vector<uint8_t> bytes(2 * sizeof r + 10);
  std::memcpy(bytes.data(), &r, sizeof r);
  std::memcpy(bytes.data() + sizeof r, &r, sizeof r);
  std::vector<DiagSock> out;
  EXPECT_EQ(ParseSockIterRecords(bytes.data(), bytes.size(), out), 2 * sizeof r);
  EXPECT_EQ(out.size(), 2u);
}

TEST(SockIterRecordsTest, DescriptorRecordsWithoutAValidProcessAreSkipped) {
  const SocketFdRecord recs[] = {{11, 100, 0}, {12, 0, 0}, {13, 0x80000000u, 0}, {14, 2147483647u, 0}};
  std::vector<uint8_t> bytes(sizeof recs + 7);
  std::memcpy(bytes.data(), recs, sizeof recs);
  std::vector<SocketFd> out;
  EXPECT_EQ(ParseSocketFdRecords(bytes.data(), bytes.size(), out), sizeof recs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].pid, 100);
  EXPECT_EQ(out[0].inode, 11u);
  EXPECT_EQ(out[1].pid, 2147483647);
  EXPECT_EQ(out[1].inode, 14u);
}

bool bpfProgExists(uint32_t id) {
  bpf_attr attr{};
  attr.prog_id = id;
  const long fd = ::syscall(__NR_bpf, BPF_PROG_GET_FD_BY_ID, &attr, sizeof attr);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

bool byCookie(const DiagSock& a, const DiagSock& b) { return a.cookie < b.cookie; }

// A bound UDP socket of this process; closed with the object.
struct Udp {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Udp() {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
};

class SockIterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the BPF listing needs root under CI";
      GTEST_SKIP() << "needs root (network namespace, BPF)";
    }
    if (!SockIter::Built()) {
      if (std::getenv("CI") != nullptr) FAIL() << "this build has no BPF listing (clang or libbpf missing)";
      GTEST_SKIP() << "this build has no BPF listing";
    }
  }
};

// The sockets of the namespace, made before the programs were loaded and
// after, with bytes moved both ways: the same rows as sock_diag's, field
// for field; none of another namespace (the machine's own are left out).
TEST_F(SockIterTest, ListsWhatSockDiagListsWithTheSameCounters) {
  inOwnNetns([] {
    Conn before;  // made before the programs were loaded
    ASSERT_TRUE(before.ok());
    ASSERT_TRUE(before.Move(70'000));
    Udp udpBefore;
    ASSERT_GE(udpBefore.fd, 0);

    auto it = SockIter::Open();
    ASSERT_TRUE(it.ok()) << it.error().message();
    Conn after;
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(after.Move(33'333));
    Udp udpAfter;
    ASSERT_GE(udpAfter.fd, 0);
    const int unbound = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // in no table: listed by neither
    // A connection its process has closed while the peer has not: the
    // kernel still finishes it (FIN-WAIT-2), held by no descriptor.
    Conn finishing;
    ASSERT_TRUE(finishing.ok());
    ASSERT_TRUE(finishing.Move(1'000));
    ::close(finishing.client);
    finishing.client = -1;

    std::vector<DiagSock> fromBpf;
    ASSERT_FALSE((*it)->List(fromBpf));
    auto diag = SockDiag::Open();
    ASSERT_TRUE(diag.ok()) << diag.error().message();
    std::vector<DiagSock> fromDiag;
    ASSERT_FALSE(diag->Dump(core::Proto::kTCP, fromDiag));
    ASSERT_FALSE(diag->Dump(core::Proto::kUDP, fromDiag));
    std::sort(fromBpf.begin(), fromBpf.end(), byCookie);
    std::sort(fromDiag.begin(), fromDiag.end(), byCookie);
    // Three listeners, five or six connected ends, two UDP sockets.
    EXPECT_GE(fromDiag.size(), 10u);
    EXPECT_EQ(fromBpf, fromDiag);
    int seen = 0;
    for (const DiagSock& s : fromBpf) {
      if (s.local == before.clientAddr) {
        EXPECT_EQ(s.bytesAcked, 70'001u);
        ++seen;
      }
      if (s.local == after.clientAddr) {
        EXPECT_EQ(s.bytesAcked, 33'334u);
        ++seen;
      }
      // Unless already turned into a TIME-WAIT entry, which neither lists.
      if (s.local == finishing.clientAddr) {
        EXPECT_EQ(s.inode, 0u) << "no descriptor holds it";
      }
    }
    EXPECT_EQ(seen, 2);
    ::close(unbound);
  });
}

// The programs go with the object: nothing pinned, nothing attached.
TEST_F(SockIterTest, ClosingItFreesItsPrograms) {
  std::vector<uint32_t> ids;
  inOwnNetns([&] {
    auto it = SockIter::Open();
    ASSERT_TRUE(it.ok()) << it.error().message();
    ids = (*it)->progIds();
  });
  ASSERT_EQ(ids.size(), 3u) << "the TCP, UDP and descriptor listings";
  for (uint32_t id : ids) {
    // Freed after an RCU grace period.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bpfProgExists(id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(bpfProgExists(id)) << "program " << id << " outlived its SockIter";
  }
}

// The sampler's rows are the same whichever way the sockets are listed.
TEST_F(SockIterTest, TheSamplerGivesTheSameRowsAsWithSockDiag) {
  inOwnNetns([&] {
    Conn c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Move(5'000));
    Udp u;
    ASSERT_GE(u.fd, 0);
    Sampler plain;
    std::vector<monitor::SockRow> want;
    ASSERT_FALSE(plain.Sample(want));
    ASSERT_EQ(want.size(), 4u);

    auto it = SockIter::Open();
    ASSERT_TRUE(it.ok()) << it.error().message();
    Sampler withBpf;
    withBpf.setSockIter(it->get());
    std::vector<monitor::SockRow> got;
    ASSERT_FALSE(withBpf.Sample(got));
    EXPECT_EQ(withBpf.listFailures(), 0u);
    auto key = [](const monitor::SockRow& r) {
      return std::to_string(static_cast<int>(r.proto)) + " " + r.local.String() + ">" + r.remote.String();
    };
    auto order = [&](std::vector<monitor::SockRow>& v) {
      std::sort(v.begin(), v.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    };
    order(want);
    order(got);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(key(want[i]));
      EXPECT_EQ(key(got[i]), key(want[i]));
      EXPECT_EQ(got[i].pid, ::getpid());
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].state, want[i].state);
      EXPECT_EQ(got[i].in, want[i].in);
      EXPECT_EQ(got[i].out, want[i].out);
    }
  });
}

// Every process's socket descriptors, whatever its network namespace: this
// process's and a child's sockets under their ids, no other kind of file.
TEST_F(SockIterTest, ListsEveryProcesssSocketDescriptors) {
  auto it = SockIter::Open();
  ASSERT_TRUE(it.ok()) << it.error().message();
  ASSERT_TRUE((*it)->HasSocketFds()) << "the kernel should take the descriptor listing";
  auto inodeOf = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  Udp mine;
  ASSERT_GE(mine.fd, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // In a network namespace of its own, with a socket opened there.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    struct stat st {};
    if (s < 0 || ::fstat(s, &st) != 0) ::_exit(1);
    const uint64_t ino = st.st_ino;
    (void)!::write(ready[1], &ino, sizeof ino);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  uint64_t childInode = 0;
  ASSERT_EQ(::read(ready[0], &childInode, sizeof childInode), static_cast<ssize_t>(sizeof childInode));
  std::vector<SocketFd> fds;
  const base::Error err = (*it)->ListSocketFds(fds);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(err) << err.message();
  auto has = [&](int pid, uint64_t inode) {
    return std::any_of(fds.begin(), fds.end(), [&](const SocketFd& f) { return f.pid == pid && f.inode == inode; });
  };
  EXPECT_TRUE(has(::getpid(), inodeOf(mine.fd)));
  EXPECT_TRUE(has(child, childInode));
  EXPECT_FALSE(has(::getpid(), inodeOf(pipeFds[0])));
  for (int fd : {pipeFds[0], pipeFds[1], ready[0], ready[1]}) ::close(fd);
}

// An ordinary user is refused by the kernel itself, with the reason (the
// backend then keeps sock_diag).
TEST_F(SockIterTest, TheKernelRefusesAnOrdinaryUser) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string said = "setresuid failed";
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      auto it = SockIter::Open();
      said = it.ok() ? "opened" : it.error().message();
    }
    (void)!::write(p[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(said, "opened");
  EXPECT_NE(said.find("socket listing (BPF)"), std::string::npos) << said;
}

}  // namespace
}  // namespace rr::linuxmon
