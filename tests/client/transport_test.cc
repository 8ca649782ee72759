// The two transports against real processes and sockets: what a child sees,
// what its end tells, and the errors of a socket that is not there.
#include "client/transport.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/connection.h"
#include "client/line_conn.h"

namespace rr::client {
namespace {

// Each test gets a fresh temporary directory that holds its engine script or socket files and is
// removed afterwards. SIGPIPE is ignored so that a write to a child or peer that has gone returns
// an error instead of killing the test process.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/rr-client-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The path is the same on each call, so a second script replaces the first. Tests that loop over
  // scripts let the transport of one round go before they write the next.
  std::string Script(const std::string& body) {
    const std::string path = dir_ + "/engine";
    // The unnamed stream closes at the end of this statement, so the whole script is on disk
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Everything the transport's read side gives until it ends (5 s at most).
  static std::string ReadAll(Transport& t) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      // Polling in slices of 100 ms lets the loop look at the deadline again even when the peer
      // stays silent.
      pollfd p{t.ReadFd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(t.ReadFd(), buf, sizeof buf);
      // End of stream and a read error both end the loop. Running out of time returns what has
      // arrived so far without failing, so callers must compare the text.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string dir_;
};

TEST_F(TransportTest, TheChildGetsItsWordsAndEnvironmentAndStopsWithItsInput) {
  ::setenv("RR_CLIENT_TEST_KEEP", "kept", 1);
  ::setenv("VURUVIR_EVER", "/the/old/one", 1);
  // The grep counts the variable's entries in the environment. A count of 1 shows that the value
  // given to SpawnChild replaced the inherited one and was not added beside it.
  const std::string engine =
      Script("echo \"$1 $2 $VURUVIR_EVER $RR_CLIENT_TEST_KEEP\"; env | grep -c '^VURUVIR_EVER='; cat\n");
  // The first word is the program, so "serve" and "--stdio" reach the script as $1 and $2. The
  // space in the value checks that it arrives in one piece.
  auto t = SpawnChild({engine, "serve", "--stdio"}, {"VURUVIR_EVER=/data dir"});
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Describe(), "the engine " + engine);
  const std::string line = "{\"id\":1}\n";
  ASSERT_EQ(::write((*t)->WriteFd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The child echoes its input back while the input stays open.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // ReadAll would not do here: cat keeps the output open while its input is open, so waiting for
  // the end would use up the full five seconds.
  while (out.find("{\"id\":1}") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{(*t)->ReadFd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read((*t)->ReadFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(out, "serve --stdio /data dir kept\n1\n{\"id\":1}\n");
  ::unsetenv("RR_CLIENT_TEST_KEEP");
  ::unsetenv("VURUVIR_EVER");
  // Destroying the transport closes the input: the child ends by itself.
  const auto start = std::chrono::steady_clock::now();
  t->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// In the first case two lines go to stderr and only the last is quoted. Without any stderr text
// the message has no "last words" part, and a script that signals itself is reported by signal
// number, 15 for TERM.
TEST_F(TransportTest, TheEpitaphTellsHowTheChildEnded) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"echo starting >&2; echo 'no data folder' >&2; exit 3\n", "it exited with status 3; its last words: no data folder"},
      {"exit 0\n", "it exited with status 0"},
      {"kill -TERM $$\n", "it was killed by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto t = SpawnChild({Script(c.body)}, {});
    ASSERT_TRUE(t.ok()) << t.error().message();
    // This reads to the end of the output before asking for the epitaph. The empty result also
    // shows that stderr text does not get mixed into what ReadFd delivers.
    EXPECT_EQ(ReadAll(**t), "");
    EXPECT_EQ((*t)->Epitaph(), c.want);
  }
}

TEST_F(TransportTest, AChildThatIgnoresItsEndIsKilledWithWhatItStarted) {
  // An ignored signal stays ignored in programs the shell starts, so the sleep shrugs off TERM as
  // well. The shell prints the sleep's process id and then waits without reading its input, so
  // closing that input does not end it.
  auto t = SpawnChild({Script("trap '' TERM; sleep 60 & echo $!; wait\n")}, {});
  ASSERT_TRUE(t.ok());
  std::string first;
  char ch;
  while (::read((*t)->ReadFd(), &ch, 1) == 1 && ch != '\n') first += ch;
  const pid_t sleeper = static_cast<pid_t>(std::atol(first.c_str()));
  // atol gives 0 for text without a number, and kill with process id 0 would address the test's
  // own process group.
  ASSERT_GT(sleeper, 0);
  const auto start = std::chrono::steady_clock::now();
  t->reset();
  // The bound is far below the 60 seconds of the sleep, so a destructor that merely waited for the
  // child would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The whole group went: nothing it started outlives it.
  bool gone = false;
  // Signal 0 only asks whether the process exists. A killed orphan still counts as existing until
  // it is reaped, so the check repeats for up to 100 × 20 ms, or two seconds.
  for (int i = 0; i < 100 && !gone; i++) {
    gone = ::kill(sleeper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// A failed start must come back from SpawnChild itself, with the system's reason, and not show up
// later as a child that ended early. An empty argv gets the same answer as a relative path.
TEST_F(TransportTest, ChildrenThatCannotStart) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"rarorere"}, "the engine path must be absolute"},
      {{}, "the engine path must be absolute"},
      {{dir_ + "/missing"}, "cannot run the engine " + dir_ + "/missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto t = SpawnChild(c.argv, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST_F(TransportTest, SocketsThatCannotBeReached) {
  const std::string dead = dir_ + "/dead.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and one byte is held back, so the copied path always ends in a
  // null.
  std::strncpy(a.sun_path, dead.c_str(), sizeof a.sun_path - 1);
  // Binding creates the socket file and closing the descriptor leaves it there. That gives a path
  // that exists with nobody listening, which must read differently from a path that does not
  // exist.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {dir_ + "/none.sock", "no service socket at " + dir_ + "/none.sock"},
      {dead, "nothing is listening on " + dead},
      {"/" + std::string(200, 'x'), "the socket path /" + std::string(200, 'x') + " is too long"},
  };
  for (const auto& c : cases) {
    auto t = DialUnix(c.path);
    ASSERT_FALSE(t.ok()) << c.path;
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST_F(TransportTest, ASocketThatListensIsReached) {
  const std::string path = dir_ + "/ok.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The kernel completes the connection into the listen backlog, so dialling succeeds before
  // accept is called and one thread is enough.
  auto t = DialUnix(path);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ((*t)->Describe(), "the service at " + path);
  int c = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  // After this the peer closes. The three bytes are still delivered first, and the close then ends
  // ReadAll without waiting for its deadline.
  ASSERT_EQ(::write(c, "hi\n", 3), 3);
  ::close(c);
  EXPECT_EQ(ReadAll(**t), "hi\n");
  ::close(fd);
}

// Ending our output with the child still running: it reads the end of its
// input, and everything it writes after that still arrives.
TEST_F(TransportTest, TheChildReadsTheEndOfItsInputAndIsStillHeard) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> sent;
    std::vector<std::string> heard;
  };
  // Each script prints its last line only after its input has ended: wc cannot count before that,
  // and the echo follows cat. The tr removes the padding that some versions of wc put before the
  // number.
  const std::vector<Case> cases = {
      {"echoes, then says goodbye", "cat\necho bye\n", {"a", "b"}, {"a", "b", "bye"}},
      {"counts what it read", "wc -l | tr -d ' '\n", {"x", "y", "z"}, {"3"}},
      {"nothing sent", "cat\necho empty\n", {}, {"empty"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = SpawnChild({Script(c.body)}, {});
    ASSERT_TRUE(t.ok()) << t.error().message();
    // The connection takes over the transport, so t must not be used for it from here on.
    LineConn conn(std::move(*t));
    for (const auto& l : c.sent) ASSERT_TRUE(conn.SendLine(l).ok());
    conn.CloseOutput();
    EXPECT_FALSE(conn.SendLine("late").ok());
    for (const auto& want : c.heard) EXPECT_EQ(conn.ReadLine(std::chrono::seconds(5)), want);
    // The reason for the end is read only once the connection is known to have closed.
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(5)));
    EXPECT_THAT(conn.Ended().message(), ::testing::HasSubstr("closed the connection"));
  }
}

}  // namespace
}  // namespace rr::client
