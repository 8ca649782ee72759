// The connection against a scripted engine on the other end of a socket
// pair: answers matched by id, events queued, and every way the engine can
// misbehave ending in an error with a clear message, never a hang.
#include "client/connection.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/auth.h"
#include "rpc/auth.h"
#include "client/client.h"

namespace rr::client {
namespace {

using std::chrono::milliseconds;

// Uses one socket for both directions and owns it. The text from Describe is how the expected
// error messages below begin.
class PairTransport : public Transport {
 public:
  explicit PairTransport(int fd) : fd_(fd) {}
  ~PairTransport() override { ::close(fd_); }
  int ReadFd() const override { return fd_; }
  int WriteFd() const override { return fd_; }
  std::string Describe() const override { return "the test engine"; }

 private:
  int fd_;
};

// The engine's side: reads request lines, writes whatever the test says.
class FakeEngine {
 public:
  // Keeps one end of the pair as the engine's and gives the other to the transport, which closes
  // it. SIGPIPE is ignored because a write to a closed peer would otherwise kill the test process
  // instead of returning an error.
  FakeEngine() {
    ::signal(SIGPIPE, SIG_IGN);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    fd_ = sv[0];
    conn_ = std::make_unique<Connection>(std::make_unique<PairTransport>(sv[1]));
  }
  ~FakeEngine() {
    // The connection goes first, while the engine's end is still open, so tearing it down does not
    // look like an engine that left.
    conn_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  Connection& conn() { return *conn_; }

  // The next request line (without its line feed), or "" after 5 s.
  std::string ReadRequest() {
    // One recv may bring part of a line or several lines. What follows the first line feed stays
    // in buf_ for the next call, so no request is lost between calls.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char b[4096];
      // A blocking recv could outlast the 5 s limit, so this one returns at once and the loop
      // sleeps 2 ms when there is nothing to read.
      ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
      if (n > 0) buf_.append(b, static_cast<size_t>(n));
      else if (n == 0) return "";
      else std::this_thread::sleep_for(milliseconds(2));
    }
    return "";
  }
  // A failed ASSERT only leaves this function; the test that called it goes on.
  void Write(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void Close() {
    ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close a number that may by then
    // belong to something else.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  std::unique_ptr<Connection> conn_;
};

TEST(Connection, MatchesAnswersToRequestsByIdAndQueuesEvents) {
  FakeEngine e;
  // Both start as errors, so a call that never stored its answer fails the checks below.
  base::Result<Reply> first = base::Error::New("unset"), second = base::Error::New("unset");
  std::thread a([&] { first = e.conn().Call("status.get"); });
  // Reading the first request before starting the second thread fixes the ids: 1 is status.get and
  // 2 is rules.add.
  EXPECT_EQ(e.ReadRequest(), R"({"id":1,"method":"status.get"})");
  std::thread b([&] { second = e.conn().Call("rules.add", R"({"kind":"block"})"); });
  EXPECT_EQ(e.ReadRequest(), R"({"id":2,"method":"rules.add","params":{"kind":"block"}})");
  // Out of order, with an event, an answer to nobody and a blank line between.
  e.Write("{\"id\":2,\"result\":{\"id\":\"r1\"}}\n{\"event\":\"tick\",\"data\":{\"rateIn\":5}}\n\r\n");
  // Neither the unknown id 99 nor the string id matches a waiting call, and both must be passed
  // over without harm to the connection.
  e.Write("{\"id\":99,\"result\":1}\n{\"id\":\"x\",\"result\":1}\n{\"id\":1,\"result\":{\"profile\":\"default\"}}\n");
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(first->raw, R"({"profile":"default"})");
  EXPECT_EQ(second->value["id"], "r1");
  // The event was sent ahead of the answer to id 1, so it had to be kept while both calls were
  // still waiting.
  auto ev = e.conn().NextEvent(milliseconds(1000));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->name, "tick");
  EXPECT_EQ(ev->data["rateIn"], 5);
  EXPECT_FALSE(e.conn().NextEvent().has_value());
  EXPECT_FALSE(e.conn().Broken());
}

TEST(Connection, TheEnginesErrorsKeepTheirCodeAndMessage) {
  struct Case {
    const char* answer;
    const char* code;
    const char* message;
  };
  // A missing code becomes an empty one and a missing message gets a stock text. The null result
  // beside the error does not turn the answer into a success.
  const Case cases[] = {
      {R"({"id":1,"result":null,"error":{"code":"BAD_PARAMS","message":"a limit needs a rate"}})", "BAD_PARAMS",
       "a limit needs a rate"},
      {R"({"id":1,"result":null,"error":{"message":"no rule r1"}})", "", "no rule r1"},
      {R"({"id":1,"result":null,"error":{"code":"AUTH"}})", "AUTH", "the engine reported an error without a message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeEngine e;
    base::Result<Reply> r = base::Error::New("unset");
    std::thread t([&] { r = e.conn().Call("x"); });
    // Waits for the request to arrive, so that a call with id 1 exists when its answer is written;
    // an answer that matches no call is dropped.
    e.ReadRequest();
    e.Write(std::string(c.answer) + "\n");
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(e.conn().Broken()) << "an error answer leaves the connection up";
  }
}

TEST(Connection, AMisbehavingEngineFailsEveryCallWithAClearMessage) {
  struct Case {
    const char* name;
    std::string output;  // what the engine writes before closing (or not)
    bool close;
    const char* message;
  };
  // The first two outputs are complete lines, and the connection fails although the engine's end
  // stays open. In the last two the end of the stream decides, and the message depends on whether
  // part of a line had come.
  const Case cases[] = {
      {"garbage", "Segmentation fault\n", false,
       "the test engine answered something that is not a JSON object: \"Segmentation fault\""},
      {"a JSON value that is not an object", "[1,2]\n", false,
       "the test engine answered something that is not a JSON object: \"[1,2]\""},
      {"a cut answer", "{\"id\":1,\"res", true, "the test engine stopped in the middle of an answer"},
      {"gone without a word", "", true, "the test engine closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEngine e;
    base::Result<Reply> r = base::Error::New("unset");
    const auto start = std::chrono::steady_clock::now();
    // The call may take 10 s but the check below allows 5, so a failure that only came from the
    // deadline would be noticed.
    std::thread t([&] { r = e.conn().Call("status.get", {}, milliseconds(10000)); });
    e.ReadRequest();
    e.Write(c.output);
    if (c.close) e.Close();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "failed at once, not at the deadline";
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // The first error is kept as the state of the connection, and later calls return it instead of
    // waiting for an engine that cannot answer.
    EXPECT_EQ(e.conn().Broken().message(), c.message);
    // Later calls fail the same way at once.
    auto again = e.conn().Call("ping", {}, milliseconds(10000));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), c.message);
  }
}

TEST(Connection, ASilentEngineTimesOut) {
  FakeEngine e;
  // Nobody reads the request until the call has given up; it waits in the socket buffer and is
  // read below.
  auto r = e.conn().Call("status.get", {}, milliseconds(200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the test engine did not answer status.get within 200ms");
  EXPECT_EQ(e.ReadRequest(), R"({"id":1,"method":"status.get"})");
  // A late answer is dropped; the connection goes on.
  e.Write("{\"id\":1,\"result\":true}\n");
  // The call that timed out used up id 1, so this one has id 2 and the late answer cannot be taken
  // for its own.
  std::thread t([&] {
    e.ReadRequest();
    e.Write("{\"id\":2,\"result\":\"pong\"}\n");
  });
  auto ping = e.conn().Call("ping", {}, milliseconds(5000));
  t.join();
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  EXPECT_EQ(ping->raw, "\"pong\"");
}

TEST(Connection, KeepsTheNewestEventsWhenNobodyReads) {
  FakeEngine e;
  std::string burst;
  // Each event carries its number, so the test can tell which ones were dropped.
  for (int i = 0; i < 5000; i++) burst += "{\"event\":\"tick\",\"data\":" + std::to_string(i) + "}\n";
  std::thread w([&] { e.Write(burst); });
  w.join();
  // Wait for the reader to take all of it.
  std::thread t([&] {
    e.ReadRequest();
    e.Write("{\"id\":1,\"result\":1}\n");
  });
  // Lines are handled in order, so once this answer is back every event sent before it has been
  // queued or dropped.
  ASSERT_TRUE(e.conn().Call("ping").ok());
  t.join();
  auto first = e.conn().NextEvent();
  ASSERT_TRUE(first.has_value());
  // The queue holds 4096 events and the oldest go first: of 0..4999, the first 904 are gone and
  // 904 is next.
  EXPECT_EQ(first->data, 5000 - 4096);
  // Starts at 1 for the event already taken above.
  int n = 1;
  while (e.conn().NextEvent()) n++;
  EXPECT_EQ(n, 4096);
}

// Authentication against a scripted service holding `service_token`.
std::string AuthAgainst(const std::string& service_token, const std::string& client_token, bool refuse) {
  FakeEngine e;
  base::Error result;
  // Authenticate blocks on each answer, so it runs on its own thread while this one plays the
  // service.
  std::thread t([&] { result = Authenticate(e.conn(), client_token); });
  auto ch = base::json::Parse(e.ReadRequest());
  EXPECT_TRUE(ch.ok());
  EXPECT_EQ((*ch)["method"], "auth.challenge");
  const std::string nonce_c = (*ch)["params"]["nonce"];
  const std::string nonce_s(64, 'c');
  // The service proves itself first, with its own token and both nonces. The client can work out
  // the same proof only if it holds the same token.
  e.Write(fmt::format("{{\"id\":1,\"result\":{{\"nonce\":\"{}\",\"proof\":\"{}\"}}}}\n", nonce_s,
                      rpc::ServerProof(service_token, nonce_c, nonce_s)));
  std::string sent;
  // With different tokens the client stops at the service's proof and sends nothing more, so
  // reading a second request would only wait out the 5 s.
  if (service_token == client_token) {
    auto auth = base::json::Parse(e.ReadRequest());
    EXPECT_TRUE(auth.ok());
    sent = auth->dump();
    EXPECT_EQ((*auth)["method"], "auth");
    EXPECT_EQ((*auth)["params"]["pid"], ::getpid());
    // The client's proof also covers its process id. Client and service share one process here, so
    // getpid() is right for both.
    EXPECT_EQ((*auth)["params"]["proof"], rpc::ClientProof(service_token, nonce_c, nonce_s, ::getpid()));
    EXPECT_FALSE((*auth)["params"].contains("token")) << "the token itself never leaves";
    e.Write(refuse ? "{\"id\":2,\"result\":null,\"error\":{\"code\":\"AUTH\",\"message\":\"not allowed: the proof "
                     "was made for another process\"}}\n"
                   : "{\"id\":2,\"result\":{\"mode\":\"service\"}}\n");
  }
  t.join();
  EXPECT_EQ(sent.find(client_token), std::string::npos);
  EXPECT_EQ(result.message().find(client_token), std::string::npos) << "the token never appears in a message";
  return result ? result.message() : "ok";
}

TEST(Authenticate, ProvesTheTokenAndChecksTheServicesProof) {
  const std::string token(64, 'a'), other(64, 'b');
  EXPECT_EQ(AuthAgainst(token, token, false), "ok");
  EXPECT_EQ(AuthAgainst(token, token, true),
            "the service refused us: not allowed: the proof was made for another process");
  // Here the client finds the mismatch itself, before it has sent any proof of its own.
  EXPECT_EQ(AuthAgainst(token, other, false),
            "the service token does not match the service's (is the token file current? reinstall the service from "
            "the app)");
}

}  // namespace
}  // namespace rr::client
