// Destroyed TCP sockets: who they are credited to (MatchClosed, on a small
// table), and the real kernel's destroy notifications, socket-creation hook
// and the sampler's pairing, on loopback connections of this process in a
// network namespace of the test's own (as root; under CI it must run).
#include "linuxmon/closewatch.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linuxmon/kernel_fixture.h"
#include "linuxmon/sampler.h"

namespace rr::linuxmon {
namespace {

using std::chrono::milliseconds;

core::AddrPort ap(const char* text) { return *core::ParseAddrPort(text); }

TEST(MatchClosedTest, SeenThenHookThenListenerElseNobody) {
  FlatMap<int> seen;
  seen.Put(11, 100);
  const std::vector<ListenerOwner> listeners = {
      {ap("0.0.0.0:8080"), 300}, {ap("10.0.0.1:8080"), 301}, {ap("10.0.0.1:80"), 200}, {ap("[::]:443"), 400}};
  struct Case {
    std::string name;
    uint64_t cookie;
    int creator;
    const char* local;
    CloseOwner how;
    int pid;
  };
  const Case cases[] = {
      {"seen in a sample", 11, 0, "10.0.0.1:5555", CloseOwner::kSeen, 100},
      {"seen wins over the hook", 11, 77, "10.0.0.1:80", CloseOwner::kSeen, 100},
      {"the hook's creator", 12, 77, "10.0.0.1:80", CloseOwner::kHook, 77},
      {"accepted on a listener's own address", 13, 0, "10.0.0.1:80", CloseOwner::kListener, 200},
      {"the specific listener before the wildcard one", 14, 0, "10.0.0.1:8080", CloseOwner::kListener, 301},
      {"a wildcard listener", 15, 0, "10.0.0.9:8080", CloseOwner::kListener, 300},
      {"an IPv6 wildcard listener", 16, 0, "[fd00::1]:443", CloseOwner::kListener, 400},
      {"a listener on another address only", 17, 0, "10.0.0.9:80", CloseOwner::kUnknown, 0},
      {"no listener on its port", 18, 0, "10.0.0.1:5555", CloseOwner::kUnknown, 0},
  };
  for (const Case& c : cases) {
    ClosedSock s;
    s.sock.cookie = c.cookie;
    s.sock.local = ap(c.local);
    s.sock.remote = ap("10.0.0.2:40000");
    s.creator.pid = c.creator;
    const ClosedMatch m = MatchClosed(s, seen, listeners);
    EXPECT_EQ(m.how, c.how) << c.name;
    EXPECT_EQ(m.pid, c.pid) << c.name;
  }
}

class CloseWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the destroy notifications need root under CI";
      GTEST_SKIP() << "needs root (network namespace, destroy notifications, BPF)";
    }
  }
};

TEST_F(CloseWatchTest, TheKernelReportsADestroyedSocketsFinalCountersAndItsCreator) {
  inOwnNetns([] {
    auto hook = SockHook::Open();
    ASSERT_TRUE(hook.ok()) << hook.error().message();
    auto w = CloseWatch::Open(std::move(*hook), "/proc");
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_TRUE((*w)->hooked());
    Conn c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Move(123'456));
    c.CloseBoth();
    std::vector<ClosedSock> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      (*w)->Take(got);
      std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(got.size(), 2u);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    for (const ClosedSock& s : got) {
      const bool client = s.sock.local == c.clientAddr;
      SCOPED_TRACE(client ? "the client's end" : "the accepted end");
      EXPECT_EQ(client ? s.sock.remote : s.sock.local, c.serverAddr);
      EXPECT_NE(s.sock.cookie, 0u);
      EXPECT_TRUE(s.sock.hasBytes);
      // The kernel counts the client's SYN and each side's FIN, which take
      // a sequence number each, as a byte.
      EXPECT_EQ(s.sock.bytesAcked, client ? 123'458u : 1u);
      EXPECT_EQ(s.sock.bytesReceived, client ? 1u : 123'457u);
      // Only the client's end was made by socket(); the accepted one was not.
      EXPECT_EQ(s.creator.pid, client ? ::getpid() : 0);
      EXPECT_EQ(s.creator.path, client ? self : "");
    }
    EXPECT_EQ((*w)->stats().received, 2u);
    EXPECT_EQ((*w)->stats().overflows, 0u);
  });
}

// The sampler lists each destroyed socket once more, credited as MatchClosed
// says, with its final counters; with the hook and without it.
TEST_F(CloseWatchTest, TheSamplerCreditsDestroyedSocketsOnce) {
  struct Case {
    std::string name;
    bool hook;
    Sampler::CloseStats want;  // for one connection seen, then one never seen
  };
  const Case cases[] = {
      {"with the hook", true, {2, 1, 1, 0}},
      {"notifications only", false, {2, 0, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    inOwnNetns([&] {
      std::unique_ptr<SockHook> hook;
      if (k.hook) {
        auto h = SockHook::Open();
        ASSERT_TRUE(h.ok()) << h.error().message();
        hook = std::move(*h);
      }
      auto w = CloseWatch::Open(std::move(hook), "/proc");
      ASSERT_TRUE(w.ok()) << w.error().message();
      Sampler s;
      s.setCloseWatch(w->get());
      std::vector<monitor::SockRow> rows;
      ASSERT_FALSE(s.Sample(rows));
      auto closedRow = [&](const core::AddrPort& local) -> const monitor::SockRow* {
        for (const monitor::SockRow& r : rows) {
          if (r.local == local && r.state == "closed") return &r;
        }
        return nullptr;
      };
      auto sampleUntil = [&](uint64_t received) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((*w)->stats().received < received && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_FALSE(s.Sample(rows));
      };

      // Seen by a sample, then moving more and closing before the next.
      Conn seen;
      ASSERT_TRUE(seen.ok());
      ASSERT_TRUE(seen.Move(10'000));
      ASSERT_FALSE(s.Sample(rows));
      ASSERT_TRUE(seen.Move(40'000));
      seen.CloseBoth();
      sampleUntil(2);
      for (const core::AddrPort& end : {seen.clientAddr, seen.serverAddr}) {
        const monitor::SockRow* r = closedRow(end);
        ASSERT_NE(r, nullptr) << end.String();
        EXPECT_EQ(r->pid, ::getpid());
        // With the SYN and the FINs (see above).
        EXPECT_EQ(r->out + r->in, 50'000u + (end == seen.clientAddr ? 3 : 2));
      }
      // Opened and closed between two samples.
      Conn brief;
      ASSERT_TRUE(brief.ok());
      ASSERT_TRUE(brief.Move(30'000));
      brief.CloseBoth();
      sampleUntil(4);
      const monitor::SockRow* accepted = closedRow(brief.serverAddr);
      ASSERT_NE(accepted, nullptr) << "the accepted end, through its listener";
      EXPECT_EQ(accepted->pid, ::getpid());
      EXPECT_EQ(accepted->in, 30'001u);
      const monitor::SockRow* client = closedRow(brief.clientAddr);
      if (k.hook) {
        ASSERT_NE(client, nullptr) << "the client's end, through the hook";
        EXPECT_EQ(client->pid, ::getpid());
        EXPECT_EQ(client->out, 30'002u);
      } else {
        EXPECT_EQ(client, nullptr) << "nobody can be credited with it";
      }
      // Listed once: the next sample has no closed rows.
      ASSERT_FALSE(s.Sample(rows));
      for (const monitor::SockRow& r : rows) EXPECT_NE(r.state, "closed") << r.local.String();
      const Sampler::CloseStats& st = s.closeStats();
      EXPECT_EQ(st.seen, k.want.seen);
      EXPECT_EQ(st.hook, k.want.hook);
      EXPECT_EQ(st.listener, k.want.listener);
      EXPECT_EQ(st.unknown, k.want.unknown);
    });
  }
}

}  // namespace
}  // namespace rr::linuxmon
