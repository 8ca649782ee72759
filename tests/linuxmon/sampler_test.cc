// The sampler's rows in the real kernel, as processes come and go between
// samples: each socket credited to the process holding it, the rows grouped
// by process id in listing order, and the processes of the latest rows (and
// only those) known to Lookup, with the caches warm from earlier samples.
#include "linuxmon/sampler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "linuxmon/kernel_fixture.h"

namespace rr::linuxmon {
namespace {

// A child holding `n` UDP sockets on loopback; it lives until killed (or
// until the thread that made it ends).
struct Holder {
  pid_t pid = -1;
  std::vector<uint16_t> ports;

  explicit Holder(int n) {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(p[0]);
      for (int i = 0; i < n; i++) {
        const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
        ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
        const uint16_t port = ntohs(a.sin_port);
        if (::write(p[1], &port, sizeof port) != sizeof port) ::_exit(1);
      }
      ::close(p[1]);
      for (;;) ::pause();
    }
    ::close(p[1]);
    uint16_t port = 0;
    while (::read(p[0], &port, sizeof port) == sizeof port) ports.push_back(port);
    ::close(p[0]);
  }
  bool ok() const { return pid > 0 && !ports.empty(); }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Holder() { Kill(); }
};

TEST(SamplerTest, RowsFollowProcessesThatComeAndGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  inOwnNetns([] {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < 6; i++) {
      holders.push_back(std::make_unique<Holder>(3 + i % 3));
      ASSERT_TRUE(holders.back()->ok());
    }
    Sampler s;
    std::vector<monitor::SockRow> rows;

    // Each sample against what the holders say and the listing's order.
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      ASSERT_FALSE(s.Sample(rows));
      std::map<uint16_t, pid_t> holderOf;
      for (const auto& h : holders) {
        for (uint16_t port : h->ports) holderOf[port] = h->pid;
      }
      // The expected rows: the listed sockets of the holders, in listing
      // order, then grouped by process id.
      std::vector<std::pair<int, uint16_t>> want;
      for (const DiagSock& d : s.sockets()) {
        if (auto it = holderOf.find(d.local.Port()); it != holderOf.end()) want.emplace_back(it->second, it->first);
      }
      ASSERT_EQ(want.size(), holderOf.size()) << "every socket listed";
      std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::pair<int, uint16_t>> got;
      for (const monitor::SockRow& r : rows) {
        got.emplace_back(r.pid, r.local.Port());
        EXPECT_EQ(r.proto, core::Proto::kUDP);
        EXPECT_EQ(r.state, "");
        EXPECT_TRUE(r.iface.empty());
      }
      EXPECT_EQ(got, want);
      for (const auto& h : holders) {
        core::Proc p;
        ASSERT_TRUE(s.Lookup(h->pid, p)) << h->pid;
        EXPECT_EQ(p.pid, h->pid);
        EXPECT_EQ(p.path, self);
      }
    };

    check("first sample");
    check("warm");
    // One exits, two come: the one gone has no rows and is not known, the
    // new ones are credited with theirs.
    const pid_t gone = holders[2]->pid;
    holders.erase(holders.begin() + 2);
    holders.push_back(std::make_unique<Holder>(2));
    holders.push_back(std::make_unique<Holder>(4));
    ASSERT_TRUE(holders.back()->ok());
    check("after one left and two came");
    core::Proc p;
    EXPECT_FALSE(s.Lookup(gone, p)) << "a process without rows";
    check("warm again");
    // All leave: no rows, nobody known.
    const pid_t last = holders.back()->pid;
    holders.clear();
    check("after all left");
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(s.Lookup(last, p));
  });
}

}  // namespace
}  // namespace rr::linuxmon
