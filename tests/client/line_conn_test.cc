// The raw-line conversation against a peer on the other end of a socket pair
// or of two pipes: lines exactly as they came, every way the input can end,
// writes that fail instead of hanging, and the end of our output.
#include "client/line_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/transport.h"

namespace rr::client {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Our LineConn and the peer's raw descriptors, over a socket pair or pipes.
struct Pair {
  // Gives one end to the LineConn and keeps the other as plain descriptors, so a test can
  // misbehave in ways a LineConn would not. Pair closes only the peer's side itself. A small
  // max_line makes the limit easy to reach.
  explicit Pair(bool pipes, size_t max_line = kMaxLineBytes) {
    ::signal(SIGPIPE, SIG_IGN);
    if (pipes) {
      int to_us[2], to_peer[2];
      if (::pipe2(to_us, O_CLOEXEC) != 0 || ::pipe2(to_peer, O_CLOEXEC) != 0) std::abort();
      // In a pipe, index 0 is the read end and 1 the write end, so the peer reads from to_peer and
      // writes into to_us.
      peer_rd = to_peer[0], peer_wr = to_us[1];
      conn = std::make_unique<LineConn>(AdoptFds(to_us[0], to_peer[1], "the test peer"), max_line);
    } else {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
      // A socket works both ways, so both fields hold the same number; ClosePeer has to allow for
      // that.
      peer_rd = peer_wr = sv[0];
      conn = std::make_unique<LineConn>(AdoptFds(sv[1], sv[1], "the test peer"), max_line);
    }
  }
  ~Pair() {
    conn.reset();
    ClosePeer();
  }
  void Write(const std::string& s) const {
    ASSERT_EQ(::write(peer_wr, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Everything the peer can read within `wait`, up to its end.
  std::string PeerRead(milliseconds wait = milliseconds(300)) const {
    // Returns early only when the input ends or fails. A peer whose input stays open waits out the
    // whole time, since more bytes could still come.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer_rd, POLLIN, 0};
      // Polling in slices of 20 ms brings the loop back to its deadline even when nothing arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      char b[4096];
      const ssize_t n = ::read(peer_rd, b, sizeof b);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer reads the end of its input within 2 s.
  bool PeerSeesEnd() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer_rd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char b[4096];
      // Bytes that come before the end are read and thrown away; only a read of 0 bytes is the
      // end.
      if (::read(peer_rd, b, sizeof b) == 0) return true;
    }
    return false;
  }
  // May be called twice, by a test and then by the destructor: the descriptors become -1 and are
  // skipped the second time. The shared socket is closed once.
  void ClosePeer() {
    if (peer_rd >= 0) ::close(peer_rd);
    if (peer_wr >= 0 && peer_wr != peer_rd) ::close(peer_wr);
    peer_rd = peer_wr = -1;
  }

  int peer_rd = -1, peer_wr = -1;
  std::unique_ptr<LineConn> conn;
};

TEST(LineConnTest, ReadsLinesAsTheyCame) {
  struct Case {
    std::string name;
    std::string written;
    bool then_close;
    std::vector<std::string> lines;
    std::string ended;  // part of Ended()'s message; "" when still open
  };
  const std::vector<Case> cases = {
      {"two lines", "a\nb\n", false, {"a", "b"}, ""},
      {"not JSON, kept as it is", "{\"id\":1\nnot json at all\n", false, {"{\"id\":1", "not json at all"}, ""},
      {"carriage returns dropped", "a\r\nb\r\r\n", false, {"a", "b"}, ""},
      {"an empty line is a line", "\nx\n", false, {"", "x"}, ""},
      {"an unfinished line waits", "a\npart", false, {"a"}, ""},
      {"closed after the lines", "a\nb\n", true, {"a", "b"}, "the test peer closed the connection"},
      {"closed at once", "", true, {}, "the test peer closed the connection"},
      {"cut in a line", "a\npart", true, {"a"}, "the test peer stopped in the middle of a line"},
  };
  for (bool pipes : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (pipes ? " (pipes)" : " (socket)"));
      Pair p(pipes);
      p.Write(tc.written);
      // Bytes written before the close stay readable, so the lines must still arrive ahead of the
      // end.
      if (tc.then_close) p.ClosePeer();
      for (const auto& want : tc.lines) EXPECT_EQ(p.conn->ReadLine(milliseconds(2000)), want);
      // No line can mean either that time ran out or that the input ended; Ended() below tells the
      // two apart.
      EXPECT_EQ(p.conn->ReadLine(milliseconds(50)), std::nullopt);
      if (tc.ended.empty()) {
        EXPECT_TRUE(p.conn->Ended().ok()) << p.conn->Ended().message();
      } else {
        EXPECT_THAT(p.conn->Ended().message(), HasSubstr(tc.ended));
      }
    }
  }
}

TEST(LineConnTest, ALineOverTheLimitEndsTheInput) {
  struct Case {
    std::string written;
    std::vector<std::string> lines;
    bool ends;
  };
  // Exactly 8 bytes pass and 9 do not. After the line that is too long nothing more is handed out,
  // so later is never seen although it is short and complete.
  const std::vector<Case> cases = {
      {"12345678\n", {"12345678"}, false},
      {"ok\n123456789\nlater\n", {"ok"}, true},
      {"123456789", {}, true},  // over the limit before its line feed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.written);
    Pair p(false, 8);
    p.Write(tc.written);
    for (const auto& want : tc.lines) EXPECT_EQ(p.conn->ReadLine(milliseconds(2000)), want);
    EXPECT_EQ(p.conn->ReadLine(milliseconds(100)), std::nullopt);
    EXPECT_EQ(!p.conn->Ended().ok(), tc.ends) << p.conn->Ended().message();
    if (tc.ends) {
      // The peer has not closed anything. Going over the limit counts as the end of the input, so
      // no waiting is needed.
      EXPECT_TRUE(p.conn->WaitClosed(milliseconds(0)));
    }
  }
}

TEST(LineConnTest, SendsBytesAndLines) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // sent with SendLine
    std::string bytes;               // then sent with Send
    std::string peer_reads;
  };
  // SendLine adds one line feed, so an empty line is sent as just that. Send adds nothing and
  // changes nothing, not even a byte such as 0xff that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"one line", {R"({"id":1,"method":"ping"})"}, "", "{\"id\":1,\"method\":\"ping\"}\n"},
      {"lines in order", {"a", "", "b"}, "", "a\n\nb\n"},
      {"bytes as they are", {}, "no line feed", "no line feed"},
      {"bytes after a line", {"x"}, "\xff\r\n", "x\n\xff\r\n"},
  };
  for (bool pipes : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (pipes ? " (pipes)" : " (socket)"));
      Pair p(pipes);
      for (const auto& l : tc.lines) EXPECT_TRUE(p.conn->SendLine(l).ok());
      if (!tc.bytes.empty()) {
        EXPECT_TRUE(p.conn->Send(tc.bytes).ok());
      }
      EXPECT_EQ(p.PeerRead(), tc.peer_reads);
    }
  }
}

TEST(LineConnTest, ALongLineWaitsForThePeerToRead) {
  for (bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "pipes" : "socket");
    Pair p(pipes);
    // 4 MiB is more than the buffers normally take, so the line goes out in pieces as the reader
    // makes room.
    const std::string big(4 << 20, 'x');
    std::string got;
    std::thread reader([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The extra byte is the line feed. The deadline keeps the thread from running on if the line
      // never arrives whole, which would block the join.
      while (got.size() < big.size() + 1 && std::chrono::steady_clock::now() < deadline) {
        got += p.PeerRead(milliseconds(50));
      }
    });
    EXPECT_TRUE(p.conn->SendLine(big, std::chrono::seconds(20)).ok());
    reader.join();
    EXPECT_EQ(got, big + "\n");
  }
}

TEST(LineConnTest, WritesFailInsteadOfHanging) {
  struct Case {
    std::string name;
    bool pipes;
    bool peer_gone;      // the peer closed its end before the write
    bool close_output;   // our output was closed before the write
    std::string message;
  };
  // A peer that left, one that is there but not reading, and an output we closed ourselves each
  // have their own message, the same for sockets and pipes.
  const std::vector<Case> cases = {
      {"peer gone (socket)", false, true, false, "the test peer went away"},
      {"peer gone (pipes)", true, true, false, "the test peer went away"},
      {"peer not reading (socket)", false, false, false, "the test peer does not read its input"},
      {"peer not reading (pipes)", true, false, false, "the test peer does not read its input"},
      {"output closed (socket)", false, false, true, "the output to the test peer was closed"},
      {"output closed (pipes)", true, false, true, "the output to the test peer was closed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p(tc.pipes);
    // Pair ignores SIGPIPE, so writing to a peer that is gone comes back as an error instead of
    // ending the process.
    if (tc.peer_gone) p.ClosePeer();
    if (tc.close_output) p.conn->CloseOutput();
    // More than any socket or pipe buffer holds.
    base::Error err = p.conn->SendLine(std::string(16 << 20, 'y'), milliseconds(200));
    EXPECT_THAT(err.message(), HasSubstr(tc.message));
  }
}

TEST(LineConnTest, CloseOutputEndsThePeersInputAndAWaitingWrite) {
  for (bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "pipes" : "socket");
    Pair p(pipes);
    base::Error err;
    // The limit is 60 s, so it is CloseOutput and not the deadline that should end this write.
    std::thread writer([&] { err = p.conn->SendLine(std::string(16 << 20, 'z'), std::chrono::seconds(60)); });
    std::this_thread::sleep_for(milliseconds(50));  // let it fill the buffer
    p.conn->CloseOutput();
    writer.join();
    EXPECT_THAT(err.message(), HasSubstr("the output to the test peer was closed"));
    // The part of the long line already in the buffer comes first; PeerSeesEnd reads past it to
    // the end.
    EXPECT_TRUE(p.PeerSeesEnd());
    // Reading goes on.
    p.Write("still here\n");
    // Only the output was closed. On a socket both directions share one descriptor, so closing it
    // outright would have ended the input too.
    EXPECT_EQ(p.conn->ReadLine(milliseconds(2000)), "still here");
    EXPECT_TRUE(p.conn->Ended().ok());
  }
}

TEST(LineConnTest, WaitClosedSkipsLinesUntilTheEnd) {
  struct Case {
    std::string name;
    std::string written;
    bool close;
    bool closed;
  };
  // An end in the middle of a line counts as closed too. When the peer stays open, the wait gives
  // up after its 300 ms and returns false.
  const std::vector<Case> cases = {
      {"closes after lines", "a\nb\n", true, true},
      {"closes in a line", "a\npar", true, true},
      {"stays open", "a\n", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p(false);
    p.Write(tc.written);
    if (tc.close) p.ClosePeer();
    EXPECT_EQ(p.conn->WaitClosed(milliseconds(300)), tc.closed);
    // Ended() has to agree with what WaitClosed returned, and a wait that merely timed out must
    // not mark the input as ended.
    EXPECT_EQ(!p.conn->Ended().ok(), tc.closed);
  }
}

}  // namespace
}  // namespace rr::client
