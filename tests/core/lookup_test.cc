/*
 * Exercises whois parsing, the whois client and the address lookup against small TCP servers
 * started inside the test process on loopback addresses. Each server has one accept thread plus a
 * thread per connection, which records the query and then lets a pluggable behaviour answer, stall
 * or flood. A test starts its server first, because the kernel picks the port, then builds options
 * around that port and compares the JSON, text or error that comes back. Reverse resolution is
 * replaced by a function, so names are fixed, fail, or hang until released. Time bounds sit well
 * above the limit under test, so they catch a hang and not a slow machine.
 */
#include "core/lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rr::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using SteadyClock = std::chrono::steady_clock;

// A whois server on a loopback address for one test. Each connection reads
// the query line, records it, and hands the socket to the behaviour.
class FakeWhois {
 public:
  // Behaviour of one connection; `stop` turns true when the server closes.
  using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;

  // Port 0 lets the kernel choose a free port, which port() then reports. A failed bind or listen
  // only leaves ok() false, so a test must check ok() before it relies on the server.
  FakeWhois(const char* ip, uint16_t port, Behaviour b) : behaviour_(std::move(b)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows binding again while old connections on the same port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
    // The struct is reused: getsockname overwrites it with the address really bound, which is the
    // only way to learn the port when 0 was asked for.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, once the listening socket and the other members are ready for the thread to
    // use.
    if (ok_) acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters: the stop flag lets the loops end, joining the acceptor ensures that no
  // further connection is added, and the listening socket is closed only when no thread can use
  // it.
  ~FakeWhois() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      // The threads are moved out under the lock but joined without it. serve() takes the same
      // mutex to record its query, so joining while holding it could deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    ::close(fd_);
  }

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // Returns a copy made under the lock, since connection threads may still be appending.
  std::vector<std::string> queries() {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
  }

  // Behaviours.
  static Behaviour Answer(std::string text) {
    return [text](int fd, const std::atomic<bool>&) { sendAll(fd, text); };
  }
  static Behaviour AnswerThenStall(std::string text) {
    // Keeps the connection open after sending, so the client sees no end of stream and must stop
    // by its own limit. Checking `stop` every 10 ms lets the destructor join this thread soon.
    return [text](int fd, const std::atomic<bool>& stop) {
      sendAll(fd, text);
      while (!stop) std::this_thread::sleep_for(10ms);
    };
  }
  static Behaviour Flood() {
    return [](int fd, const std::atomic<bool>& stop) {
      // A line is 7 + 100 + 1 = 108 bytes, so the chunk ends up as 152 whole lines, 16416 bytes.
      const std::string line = "descr: " + std::string(100, 'x') + "\n";
      std::string chunk;
      while (chunk.size() < 16384) chunk += line;
      while (!stop) {
        // The short poll and the non-blocking send keep the loop looking at `stop` even when the
        // client has ceased to read. A full buffer (EAGAIN) just means another round; other errors
        // end the flood.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
      }
    };
  }

  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so a server without clients still notices stop_.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Reads single bytes until CRLF, 1024 bytes, two seconds of silence or a closed peer, and
  // records whatever arrived, even an incomplete query. Recording comes before the behaviour runs,
  // so a test that has its answer also finds the query in queries().
  void serve(int c) {
    std::string query;
    char ch;
    while (query.size() < 1024 && !(query.size() >= 2 && query.ends_with("\r\n"))) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      if (::recv(c, &ch, 1, 0) != 1) break;
      query.push_back(ch);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      queries_.push_back(query);
    }
    // Closing the socket after the behaviour returns gives the client its end of stream, which is
    // how a whois answer ends.
    behaviour_(c, stop_);
    ::close(c);
  }

  Behaviour behaviour_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the acceptor and connection threads read it.
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and queries_
  std::vector<std::thread> conns_;
  std::vector<std::string> queries_;
};

// The one port serves for the root and for a referred server alike, so tests with two servers put
// them on different loopback addresses with the same port.
WhoisOptions LocalOptions(uint16_t port) {
  WhoisOptions o;
  o.rootServer = "127.0.0.1";
  o.port = port;
  o.connectTimeout = 2s;
  o.exchangeTimeout = 3s;
  return o;
}

// A port on 127.0.0.1 with nothing listening.
uint16_t ClosedPort() {
  // Binding to port 0 and reading the number back yields a port that was free a moment ago. The
  // socket never listens, and the result holds only while no other process takes the port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Keys are trimmed and lower-cased, and a line is split at its first colon, so the origin value
// keeps its own colon. The empty "descr:" is passed over, "First line" is taken and "Second line"
// ignored. The server field comes from the first argument, not the answer.
TEST(WhoisParse, PicksTheFirstNonEmptyValueOfEachKey) {
  const std::string answer =
      "% comment line\n"
      "NetName:   EXAMPLE-NET\n"
      "descr:\n"
      "descr:     First line\n"
      "descr:     Second line\n"
      "  Country : ZZ\n"
      "OrgAbuseEmail: abuse@example.net\n"
      "remarks: not picked\n"
      "CIDR: 192.0.2.0/24\n"
      "origin: AS64496: with a colon\n"
      "no colon here\n";
  auto f = whoisFields("whois.example.net", answer);
  EXPECT_EQ(f.dump(),
            R"({"cidr":"192.0.2.0/24","country":"ZZ","descr":"First line","netname":"EXAMPLE-NET",)"
            R"("orgabuseemail":"abuse@example.net","origin":"AS64496: with a colon","server":"whois.example.net"})");
}

// The key must be exactly "refer" in any letter case and be followed by a colon: "referral:" and a
// bare "refer" both give an empty result.
TEST(WhoisParse, ReferralIsTheLastReferLine) {
  struct Case {
    const char* answer;
    const char* want;
  };
  const Case cases[] = {
      {"refer: whois.one.example\n", "whois.one.example"},
      {"REFER :  whois.one.example  \nrefer: whois.two.example\n", "whois.two.example"},
      {"referral: whois.other.example\nrefer\n", ""},
      {"whois: whois.arin.net\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(whoisReferral(c.answer), c.want) << c.answer;
}

TEST(Whois, FollowsOneReferral) {
  FakeWhois root("127.0.0.1", 0,
                 FakeWhois::Answer("% root\r\nrefer:        127.0.0.2\r\n\r\ninetnum: 192.0.0.0 - 192.255.255.255\r\n"));
  ASSERT_TRUE(root.ok());
  // The registry refers back to the root. The root's single recorded query below shows that this
  // second referral is not followed.
  FakeWhois registry("127.0.0.2", root.port(),
                     FakeWhois::Answer("NetName: TEST-NET-1\ndescr: Documentation\nrefer: 127.0.0.1\n"));
  if (!registry.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.2";

  auto got = whois(base::Background(), "192.0.2.7", LocalOptions(root.port()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"descr":"Documentation","netname":"TEST-NET-1","server":"127.0.0.2"})");
  EXPECT_EQ(root.queries(), std::vector<std::string>{"192.0.2.7\r\n"});
  EXPECT_EQ(registry.queries(), std::vector<std::string>{"192.0.2.7\r\n"});
}

// The referral names the very server that was asked, so it counts as none: the first answer is
// used and no second query is sent.
TEST(Whois, AnswerWithoutReferralIsUsed) {
  FakeWhois root("127.0.0.1", 0, FakeWhois::Answer("refer: 127.0.0.1\nnetname: SELF\n"));
  ASSERT_TRUE(root.ok());
  auto got = whois(base::Background(), "192.0.2.7", LocalOptions(root.port()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->dump(), R"({"netname":"SELF","server":"127.0.0.1"})");
  EXPECT_EQ(root.queries().size(), 1u);
}

TEST(Whois, FailedReferralFailsTheQuery) {
  FakeWhois root("127.0.0.1", 0, FakeWhois::Answer("refer: 127.0.0.3\n"));
  ASSERT_TRUE(root.ok());
  WhoisOptions o = LocalOptions(root.port());
  auto got = whois(base::Background(), "192.0.2.7", o);
  // Nothing listens on 127.0.0.3 at this port.
  ASSERT_FALSE(got.ok());
  // The error names the referred server, and the root's answer is not used as a fallback.
  EXPECT_THAT(got.error().message(), StartsWith("whois 127.0.0.3: "));
}

TEST(WhoisQuery, ConnectionRefused) {
  const uint16_t port = ClosedPort();
  auto got = whoisQuery(base::Background(), "127.0.0.1", "192.0.2.7", LocalOptions(port));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("whois 127.0.0.1: "));
  EXPECT_THAT(got.error().message(), HasSubstr("connection refused"));
}

TEST(WhoisQuery, UnknownHost) {
  // The .invalid top-level domain is reserved and never resolves.
  auto got = whoisQuery(base::Background(), "no-such-host.invalid", "192.0.2.7", LocalOptions(ClosedPort()));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("whois no-such-host.invalid: "));
}

TEST(WhoisQuery, ServerThatNeverAnswersIsCutOff) {
  FakeWhois server("127.0.0.1", 0, FakeWhois::AnswerThenStall(""));
  ASSERT_TRUE(server.ok());
  WhoisOptions o = LocalOptions(server.port());
  o.exchangeTimeout = 200ms;
  const auto start = SteadyClock::now();
  auto got = whoisQuery(base::Background(), "127.0.0.1", "192.0.2.7", o);
  // The bound lies below the 3 s set by LocalOptions, so it also shows that the 200 ms override
  // took effect.
  EXPECT_LT(SteadyClock::now() - start, 2s);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), ErrWhoisNoAnswer)) << got.error().message();
  EXPECT_THAT(got.error().message(), StartsWith("whois 127.0.0.1: "));
}

// Running out of time is no error once some text has arrived. CRLF becomes LF, and the unfinished
// last line is kept and given a newline.
TEST(WhoisQuery, StalledServerKeepsWhatArrived) {
  FakeWhois server("127.0.0.1", 0, FakeWhois::AnswerThenStall("netname: SLOW\r\ncountry: Z"));
  ASSERT_TRUE(server.ok());
  WhoisOptions o = LocalOptions(server.port());
  o.exchangeTimeout = 200ms;
  auto got = whoisQuery(base::Background(), "127.0.0.1", "192.0.2.7", o);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "netname: SLOW\ncountry: Z\n");
}

TEST(WhoisQuery, ContextDeadlineEndsTheExchange) {
  FakeWhois server("127.0.0.1", 0, FakeWhois::AnswerThenStall(""));
  ASSERT_TRUE(server.ok());
  WhoisOptions o = LocalOptions(server.port());
  // Far beyond the 5 s bound below, so only the context's 200 ms deadline can end the exchange in
  // time.
  o.exchangeTimeout = 30s;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  const auto start = SteadyClock::now();
  auto got = whoisQuery(ctx, "127.0.0.1", "192.0.2.7", o);
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_FALSE(got.ok());
  cancel();
}

TEST(WhoisQuery, FloodIsCappedAndCutOff) {
  FakeWhois server("127.0.0.1", 0, FakeWhois::Flood());
  ASSERT_TRUE(server.ok());
  WhoisOptions o = LocalOptions(server.port());
  // Long enough that the size cap, not the clock, must stop the reading.
  o.exchangeTimeout = 60s;
  const auto start = SteadyClock::now();
  auto got = whoisQuery(base::Background(), "127.0.0.1", "192.0.2.7", o);
  EXPECT_LT(SteadyClock::now() - start, 20s);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_GE(got->size(), o.maxAnswer);
  // The margin of 200 leaves room for one whole 108-byte line past the cap.
  EXPECT_LT(got->size(), o.maxAnswer + 200);
}

TEST(WhoisQuery, OverlongLineEndsTheReading) {
  // The middle line has 71680 characters. It and everything after it are dropped, while the lines
  // before it are still returned as a success.
  std::string answer = "netname: FIRST\n" + std::string(70 * 1024, 'y') + "\nnetname: AFTER\n";
  FakeWhois server("127.0.0.1", 0, FakeWhois::Answer(answer));
  ASSERT_TRUE(server.ok());
  auto got = whoisQuery(base::Background(), "127.0.0.1", "192.0.2.7", LocalOptions(server.port()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "netname: FIRST\n");
}

// Reverse resolver whose calls block until the test releases them. Each
// call holds the object, so a call abandoned by Lookup may outlive the test.
struct BlockingReverse : std::enable_shared_from_this<BlockingReverse> {
  std::mutex mu;  // leaf
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};

  // The object must already be owned by a shared_ptr, or shared_from_this throws. Counting before
  // the wait means `calls` holds the calls started, not those finished.
  ReverseResolver fn() {
    return [self = shared_from_this()](const Addr&) -> base::Result<std::vector<std::string>> {
      self->calls++;
      std::unique_lock<std::mutex> lock(self->mu);
      self->cv.wait(lock, [&] { return self->released; });
      return std::vector<std::string>{"late.example."};
    };
  }
  void release() {
    {
      // The flag changes under the mutex so that a waiter cannot miss the wake-up between testing
      // it and going to sleep.
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// An empty `names` makes the resolver fail; otherwise it gives the same names for whatever address
// is asked.
LookupOptions FakeOptions(uint16_t whoisPort, std::vector<std::string> names) {
  LookupOptions o;
  o.whois = LocalOptions(whoisPort);
  o.reverse = [names](const Addr& a) -> base::Result<std::vector<std::string>> {
    if (names.empty()) return base::Errorf("lookup {}: no name", a.String());
    return names;
  };
  return o;
}

// Brackets and ports are stripped, whois is asked only for the internet zone, and the trailing dot
// of a name is removed. A mapped address keeps its spelling but is placed by the IPv4 address
// inside it.
TEST(Lookup, ParsesTheAddressForms) {
  FakeWhois server("127.0.0.1", 0, FakeWhois::Answer("netname: DOC\n"));
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* text;
    const char* wantIP;
    const char* wantZone;
    bool wantWhois;
  };
  const Case cases[] = {
      {"[2001:db8::1]", "2001:db8::1", "internet", true},
      {"192.0.2.7:443", "192.0.2.7", "internet", true},
      {"[::1]:53", "::1", "loopback", false},
      {"192.168.1.5", "192.168.1.5", "lan", false},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", "lan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Lookup(base::Background(), c.text, FakeOptions(server.port(), {"host.example."}));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ((*got)["ip"], c.wantIP);
    EXPECT_EQ((*got)["zone"], c.wantZone);
    EXPECT_EQ((*got)["names"], base::json::Value::array({"host.example."}));
    EXPECT_EQ(got->contains("whois"), c.wantWhois);
    EXPECT_FALSE(got->contains("whoisError"));
    if (c.wantWhois) {
      EXPECT_EQ((*got)["whois"]["netname"], "DOC");
    }
  }
  // A host name is refused, not resolved, and a port that is empty or above 65535 spoils an
  // otherwise good address.
  for (const char* bad : {"host.example", "", "1.2.3", "[192.0.2.1]:99999", "192.0.2.1:"}) {
    auto got = Lookup(base::Background(), bad, FakeOptions(server.port(), {}));
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "not an IP address");
  }
}

// Both sources fail, yet the lookup succeeds: a failed reverse lookup just leaves out "names", and
// a failed whois is reported as "whoisError".
TEST(Lookup, FailuresStayInsideTheResult) {
  LookupOptions o = FakeOptions(ClosedPort(), {});
  auto got = Lookup(base::Background(), "198.51.100.20", o);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE(got->contains("names"));
  EXPECT_FALSE(got->contains("whois"));
  ASSERT_TRUE(got->contains("whoisError"));
  EXPECT_THAT((*got)["whoisError"].get<std::string>(), StartsWith("whois 127.0.0.1: "));
}

TEST(Lookup, HungReverseResolverIsAbandonedAtItsLimit) {
  auto blocking = std::make_shared<BlockingReverse>();
  LookupOptions o = FakeOptions(ClosedPort(), {});
  o.reverse = blocking->fn();
  o.reverseTimeout = 100ms;
  const auto start = SteadyClock::now();
  auto got = Lookup(base::Background(), "10.0.0.1", o);
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->contains("names"));
  EXPECT_EQ((*got)["zone"], "lan");
  // Lets the abandoned call return; the reference it holds keeps the object alive until then.
  blocking->release();
}

TEST(Lookup, HungResolverCallsAreBounded) {
  auto blocking = std::make_shared<BlockingReverse>();
  LookupOptions o = FakeOptions(ClosedPort(), {});
  o.reverse = blocking->fn();
  o.reverseTimeout = 20ms;
  // Each round gives up after 20 ms and leaves its call blocked, so the last eight rounds at least
  // go past the limit.
  for (size_t i = 0; i < kMaxResolverWorkers + 8; ++i) {
    auto got = Lookup(base::Background(), "10.0.0.1", o);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->contains("names"));
  }
  // Calls beyond the limit were refused, not queued behind the hung ones.
  EXPECT_LE(blocking->calls.load(), static_cast<int>(kMaxResolverWorkers));
  blocking->release();
  // Once the hung calls return, lookups work again.
  for (int i = 0; i < 200; ++i) {
    // Workers become free some time after release(), so this retries with a resolver that answers
    // at once, sleeping 10 ms between up to 200 tries.
    auto got = Lookup(base::Background(), "10.0.0.1", FakeOptions(ClosedPort(), {"back.example"}));
    ASSERT_TRUE(got.ok());
    if (got->contains("names")) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "resolver workers were not released";
}

// Inspects default-built options without sending a query, so it needs no network.
TEST(Lookup, DefaultsNameTheIanaServer) {
  LookupOptions o;
  EXPECT_EQ(o.whois.rootServer, "whois.iana.org");
  EXPECT_EQ(o.whois.port, 43);
  EXPECT_EQ(o.whois.connectTimeout, 5s);
  EXPECT_EQ(o.whois.exchangeTimeout, 8s);
  EXPECT_EQ(o.reverseTimeout, 4s);
  EXPECT_EQ(o.timeout, 15s);
}

}  // namespace
}  // namespace rr::core
