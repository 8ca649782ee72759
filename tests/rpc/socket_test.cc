// The service socket: listening, admission by the accept loop, the
// pre-authentication timer and the peer's process id, over real Unix
// sockets in a temporary folder.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/line_conn.h"
#include "client/transport.h"
#include "rpc/auth.h"
#include "rpc/listen.h"
#include "rpc/server.h"

namespace rr::rpc {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// One client connection to a socket path, in raw lines through the client
// library.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path) {
    auto t = client::DialUnix(path);
    if (t.ok()) conn_ = std::make_unique<client::LineConn>(std::move(*t));
  }

  bool connected() const { return conn_ != nullptr; }
  // Writes all of `data` (one write when the socket has room for it); false
  // when the server does not take it within `timeout`.
  bool Send(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return conn_ && conn_->Send(data, timeout).ok();
  }
  bool SendLine(const std::string& line) { return conn_ && conn_->SendLine(line, std::chrono::seconds(5)).ok(); }
  // The next line, or nothing at the end of input or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!conn_) return std::nullopt;
    return conn_->ReadLine(timeout);
  }
  // Sends a request and returns its answer.
  std::string Call(const std::string& request) {
    if (!SendLine(request)) return "<send failed>";
    return ReadLine().value_or("<closed>");
  }
  // True once the server closed the connection (within 5 s).
  bool ClosedByServer() { return !conn_ || conn_->WaitClosed(std::chrono::seconds(5)); }
  // Whether the server's end of output has been read.
  bool AtEnd() const { return !conn_ || !conn_->Ended().ok(); }

 private:
  std::unique_ptr<client::LineConn> conn_;
};

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/svc.sock";
    srv_ = NewServer();
    log_ = base::Logger::Capture();
    srv_->Log = log_;
    srv_->Token = [] { return std::string(kToken); };
    srv_->PeerPID = PeerPID;
  }
  void Start() {
    auto ln = Listen(path_);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    ln_ = std::move(*ln);
    serve_ = std::thread([this] { serveErr_ = srv_->Serve(*ln_); });
  }
  void TearDown() override {
    if (ln_) ln_->Close();
    if (serve_.joinable()) serve_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<SocketClient> Connect() { return std::make_unique<SocketClient>(path_); }
  // A connection the server has registered (it answered a ping).
  std::unique_ptr<SocketClient> Pending() {
    auto c = Connect();
    EXPECT_EQ(c->Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
    return c;
  }
  std::unique_ptr<SocketClient> Authed() {
    auto c = Connect();
    EXPECT_THAT(c->Call(std::string(R"({"id":1,"method":"auth","params":{"token":")") + kToken + "\"}}"),
                HasSubstr("\"result\":{"));
    return c;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : log_.Lines()) {
      if (l == line) return true;
    }
    return false;
  }

  std::string dir_, path_;
  std::shared_ptr<Server> srv_;
  base::Logger log_;
  std::unique_ptr<Listener> ln_;
  std::thread serve_;
  base::Error serveErr_;
};

TEST_F(SocketTest, ListenReplacesTheFileAndOpensItToEveryone) {
  { std::ofstream(path_) << "stale"; }
  ::umask(022);
  Start();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto c = Pending();
  EXPECT_EQ(c->Call(R"({"id":2,"method":"rules.list"})"),
            R"({"id":2,"result":null,"error":{"code":"AUTH","message":"authenticate first"}})");
}

TEST_F(SocketTest, ListenFailures) {
  auto ln = Listen(dir_ + "/missing/svc.sock");
  ASSERT_FALSE(ln.ok());
  EXPECT_THAT(ln.error().message(), HasSubstr("no such file or directory"));
  ln = Listen(dir_ + "/" + std::string(200, 'x'));
  ASSERT_FALSE(ln.ok());
  EXPECT_THAT(ln.error().message(), HasSubstr("invalid socket path"));
}

TEST_F(SocketTest, ServeEndsWhenTheListenerIsClosed) {
  Start();
  auto authed = Authed();
  ln_->Close();
  serve_.join();
  EXPECT_TRUE(base::Is(serveErr_, ErrListenerClosed));
  EXPECT_FALSE(Connect()->connected());
  // Connections already accepted go on.
  EXPECT_EQ(authed->Call(R"({"id":3,"method":"ping"})"), R"({"id":3,"result":"pong"})");
}

TEST_F(SocketTest, SeventeenthPendingConnectionEvictsTheFirst) {
  Start();
  auto authed = Authed();  // authenticated connections are not pending
  std::vector<std::unique_ptr<SocketClient>> pending;
  for (int i = 0; i < Server::kDefaultMaxPending; i++) pending.push_back(Pending());
  pending.push_back(Pending());
  EXPECT_TRUE(pending[0]->ClosedByServer());
  for (size_t i = 1; i < pending.size(); i++) {
    EXPECT_EQ(pending[i]->Call(R"({"id":5,"method":"ping"})"), R"({"id":5,"result":"pong"})") << i;
  }
  EXPECT_EQ(authed->Call(R"({"id":5,"method":"ping"})"), R"({"id":5,"result":"pong"})");
  for (const auto& l : log_.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("closing")));  // evicted silently
}

TEST_F(SocketTest, ConnectionBeyondTheMaximumIsRefused) {
  Start();
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < Server::kDefaultMaxConns; i++) clients.push_back(Authed());
  EXPECT_EQ(srv_->Clients(), Server::kDefaultMaxConns);
  auto extra = Connect();
  EXPECT_TRUE(extra->ClosedByServer());
  EXPECT_TRUE(Logged("rpc: refusing a connection: 128 clients are connected already"));

  // Once one leaves, a new client gets in.
  clients.pop_back();
  bool admitted = false;
  for (int tries = 0; tries < 200 && !admitted; tries++) {
    auto c = Connect();
    c->SendLine(R"({"id":1,"method":"ping"})");
    admitted = c->ReadLine().has_value();
    if (admitted) clients.push_back(std::move(c));
  }
  EXPECT_TRUE(admitted);
}

TEST_F(SocketTest, EvictionComesBeforeTheMaximumIsChecked) {
  srv_->MaxConns = 3;
  srv_->MaxPending = 2;
  Start();
  auto a = Authed();
  auto p1 = Pending();
  auto p2 = Pending();
  // Three are open, two of them pending: a newcomer evicts the oldest
  // pending one first and then fits under the maximum.
  auto p3 = Pending();
  EXPECT_TRUE(p1->ClosedByServer());
  auto p4 = Pending();
  EXPECT_TRUE(p2->ClosedByServer());
  EXPECT_EQ(p3->Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  EXPECT_FALSE(log_.Text().find("refusing") != std::string::npos);
}

TEST_F(SocketTest, ConnectionThatDoesNotAuthenticateInTimeIsClosed) {
  srv_->PreAuthTimeout = std::chrono::milliseconds(50);
  Start();
  auto authed = Authed();
  auto idle = Pending();
  EXPECT_TRUE(idle->ClosedByServer());
  EXPECT_TRUE(Logged("rpc: closing a connection that did not authenticate in 50ms"));
  EXPECT_EQ(authed->Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
}

// Connections that have not authenticated, over the socket.
class PreAuthSocketTest : public SocketTest {};

// Seventeen requests arriving together: the first sixteen are answered (the
// answers already queued are written before the connection closes), the
// seventeenth closes the connection unanswered. A line that is not a request
// does not count.
TEST_F(PreAuthSocketTest, SeventeenRequestsInOneWriteGetSixteenAnswersThenTheEnd) {
  Start();
  struct Case {
    std::string method_and_params;
    std::string result_and_error;
  };
  const std::vector<Case> cases = {
      {R"("method":"ping")", R"("result":"pong")"},
      {R"("method":"hello")", R"("result":{})"},
      {R"("method":"rules.list")", R"("result":null,"error":{"code":"AUTH","message":"authenticate first"})"},
      {R"("method":"auth","params":{"token":"wrong"})",
       R"j("result":null,"error":{"code":"AUTH","message":"not allowed: the service token does not match (reinstall the service from the app)"})j"},
      {R"("method":"auth.challenge","params":{"nonce":"abc"})",
       R"("result":null,"error":{"code":"BAD_PARAMS","message":"auth.challenge needs a nonce of 32 to 128 hex digits"})"},
      {R"("method":"shutdown")",
       R"("result":null,"error":{"code":"FORBIDDEN","message":"shutdown is only allowed for the app's own engine"})"},
  };
  std::string burst;
  std::vector<std::string> want;
  for (int id = 1; id <= kMaxPreAuthRequests + 1; id++) {
    const Case& tc = cases[static_cast<size_t>(id) % cases.size()];
    burst += "{\"id\":" + std::to_string(id) + "," + tc.method_and_params + "}\n";
    if (id <= kMaxPreAuthRequests) want.push_back("{\"id\":" + std::to_string(id) + "," + tc.result_and_error + "}");
    if (id == 3) burst += "not a request\n";
  }

  // It used to depend on how quickly the writer ran; try it a few times.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto c = Connect();
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(burst));
    std::vector<std::string> got;
    while (auto line = c->ReadLine()) got.push_back(*line);
    EXPECT_TRUE(c->AtEnd()) << "the connection stayed open";
    EXPECT_EQ(got, want);
  }
  int closings = 0;
  for (const auto& l : log_.Lines()) {
    if (l == "rpc: closing a connection that sent 16 requests without authenticating") closings++;
  }
  EXPECT_EQ(closings, kRounds);
}

TEST_F(SocketTest, ProofIsBoundToThePeersProcess) {
  Start();
  const std::string nonce_c(32, 'a');
  auto challenge = [&](SocketClient& c) {
    std::string reply = c.Call(R"({"id":1,"method":"auth.challenge","params":{"nonce":")" + nonce_c + "\"}}");
    size_t at = reply.find("\"nonce\":\"");
    return at == std::string::npos ? std::string() : reply.substr(at + 9, 64);
  };
  const long long me = ::getpid();

  // A proof made for another process (relayed to us) is refused and logged.
  auto c = Connect();
  std::string nonce_s = challenge(*c);
  ASSERT_EQ(nonce_s.size(), 64u);
  std::string proof = ClientProof(kToken, nonce_c, nonce_s, me + 1);
  EXPECT_EQ(c->Call(R"({"id":2,"method":"auth","params":{"proof":")" + proof + "\",\"pid\":" +
                    std::to_string(me + 1) + "}}"),
            R"({"id":2,"result":null,"error":{"code":"AUTH","message":"not allowed: the proof was made for another process"}})");
  EXPECT_TRUE(Logged("rpc: auth from pid " + std::to_string(me) + " claimed pid " + std::to_string(me + 1) +
                     " (a relayed proof?); refused"));
  // No secret reaches the log.
  EXPECT_EQ(log_.Text().find(proof), std::string::npos);
  EXPECT_EQ(log_.Text().find(kToken), std::string::npos);

  // Our own pid works, on a fresh challenge.
  nonce_s = challenge(*c);
  proof = ClientProof(kToken, nonce_c, nonce_s, me);
  EXPECT_THAT(c->Call(R"({"id":3,"method":"auth","params":{"proof":")" + proof + "\",\"pid\":" + std::to_string(me) +
                      "}}"),
              HasSubstr("\"result\":{"));
  // Shutdown stays forbidden on the socket.
  EXPECT_EQ(c->Call(R"({"id":4,"method":"shutdown"})"),
            R"({"id":4,"result":null,"error":{"code":"FORBIDDEN","message":"shutdown is only allowed for the app's own engine"}})");
}

// Threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

struct FillParams {
  int size = 0;
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("size", &FillParams::size));
  }
};

// Authenticated clients sharing a small pool of handler threads; "fill"
// answers with `size` letters.
class ServerFairnessTest : public SocketTest {
 protected:
  static constexpr int kHandlerThreads = 16;

  void SetUp() override {
    SocketTest::SetUp();
    srv_->MaxHandlerThreads = kHandlerThreads;
    HandleFunc(*srv_, "fill", [this](const base::ContextPtr&, const FillParams& p) -> base::Result<std::string> {
      if (p.size > 1000) bigFills_++;
      return std::string(static_cast<size_t>(p.size), 'f');
    });
  }
  // A "fill" request line (without its line feed).
  static std::string Fill(int id, int size) {
    return "{\"id\":" + std::to_string(id) + R"(,"method":"fill","params":{"size":)" + std::to_string(size) + "}}";
  }

  std::atomic<int> bigFills_{0};
};

// Eight clients send a thousand requests each and never read: their answers
// back up and their requests stop being read, and that holds up nobody else.
// A ninth client gets every event within a second of its broadcast and every
// answer within a second, for ten seconds. When the eight leave, their
// connections and threads go.
TEST_F(ServerFairnessTest, ClientsThatStopReadingHoldUpOnlyThemselves) {
  using Clock = std::chrono::steady_clock;
  constexpr int kStuck = 8;
  constexpr int kRequests = 1000;
  constexpr int kAnswerBytes = 4096;
  constexpr auto kWatch = std::chrono::seconds(10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitized builds run several times slower, beside other tests; a
  // starved client still shows within the watch.
  constexpr auto kBound = std::chrono::seconds(5);
#else
  constexpr auto kBound = std::chrono::seconds(1);
#endif
  constexpr auto kTickEvery = std::chrono::milliseconds(100);
  Start();

  auto watcher = Authed();
  ASSERT_EQ(watcher->Call(Fill(0, 3)), R"({"id":0,"result":"fff"})");
  const size_t threads_before = ThreadCount();

  std::string burst;
  for (int id = 1; id <= kRequests; id++) burst += Fill(id, kAnswerBytes) + "\n";
  std::vector<std::unique_ptr<SocketClient>> stuck;
  for (int i = 0; i < kStuck; i++) {
    stuck.push_back(Authed());
    ASSERT_TRUE(stuck.back()->Send(burst)) << "client " << i;
  }

  // Ticks: their broadcast times, by number.
  std::mutex tick_mu;
  std::vector<Clock::time_point> tick_at;
  std::atomic<bool> stop_ticks{false};
  std::thread ticker([&] {
    for (int n = 0; !stop_ticks.load(); n++) {
      {
        std::lock_guard lk(tick_mu);
        tick_at.push_back(Clock::now());
      }
      srv_->BroadcastJSON("tick", "{\"n\":" + std::to_string(n) + "}");
      std::this_thread::sleep_for(kTickEvery);
    }
  });

  // The ninth client: one request at a time, a new one 20 ms after each
  // answer; every line read is checked at once, and so are the tick and the
  // request that are due. The first failure ends the watch.
  std::vector<std::string> failures;
  size_t next_tick = 0;
  int next_id = 1;
  int answered = 0;
  bool asking = false;  // a request is out, sent at asked_at
  Clock::time_point asked_at;
  Clock::time_point next_ask = Clock::now();
  const Clock::time_point watch_end = Clock::now() + kWatch;
  auto late = [&](Clock::time_point since, Clock::time_point now) { return now - since > kBound; };
  while (failures.empty() && Clock::now() < watch_end) {
    if (!asking && Clock::now() >= next_ask) {
      asking = true;
      asked_at = Clock::now();
      if (!watcher->SendLine(Fill(next_id, 8))) failures.push_back("cannot send request " + std::to_string(next_id));
    }
    std::optional<std::string> line = watcher->ReadLine(std::chrono::milliseconds(20));
    const Clock::time_point now = Clock::now();
    std::lock_guard lk(tick_mu);
    if (line && line->starts_with("{\"event\":")) {
      if (*line != "{\"event\":\"tick\",\"data\":{\"n\":" + std::to_string(next_tick) + "}}") {
        failures.push_back("expected tick " + std::to_string(next_tick) + ", got " + *line);
      } else if (late(tick_at[next_tick], now)) {
        failures.push_back("tick " + std::to_string(next_tick) + " came late");
      }
      next_tick++;
    } else if (line) {
      if (!asking || *line != "{\"id\":" + std::to_string(next_id) + R"(,"result":"ffffffff"})") {
        failures.push_back("unexpected line " + line->substr(0, 80));
      } else if (late(asked_at, now)) {
        failures.push_back("answer " + std::to_string(next_id) + " came late");
      }
      asking = false;
      next_id++;
      answered++;
      next_ask = now + std::chrono::milliseconds(20);
    }
    if (asking && late(asked_at, now)) failures.push_back("request " + std::to_string(next_id) + " unanswered after 1 s");
    if (next_tick < tick_at.size() && late(tick_at[next_tick], now)) {
      failures.push_back("tick " + std::to_string(next_tick) + " not delivered after 1 s");
    }
    if (watcher->AtEnd()) failures.push_back("the server closed the connection");
  }
  stop_ticks = true;
  ticker.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GT(next_tick, 0u);
  EXPECT_GT(answered, 0);
  // The eight really were held up: not all their requests were carried out.
  EXPECT_LT(bigFills_.load(), kStuck * kRequests);

  // The eight leave: their connections close and their threads end (each
  // had a reader and a writer), and the handler pool shrinks back to its
  // core (plus the thread that wakes writers for events).
  const size_t threads_stuck = ThreadCount();
  stuck.clear();
  const Clock::time_point cleanup_deadline = Clock::now() + std::chrono::seconds(10);
  while (srv_->Clients() > 1 && Clock::now() < cleanup_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(srv_->Clients(), 1);
  size_t threads_after = ThreadCount();
  while (threads_after > threads_before + Executor::kCoreThreads + 1 && Clock::now() < cleanup_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads_after = ThreadCount();
  }
  EXPECT_LE(threads_after, threads_stuck - 2 * kStuck);
  EXPECT_LE(threads_after, threads_before + Executor::kCoreThreads + 1);
  // The ninth client is still served (past the ticks still on their way).
  ASSERT_TRUE(watcher->SendLine(Fill(-1, 1)));
  std::optional<std::string> last = watcher->ReadLine();
  for (int i = 0; i < 1000 && last && last->starts_with("{\"event\":"); i++) last = watcher->ReadLine();
  EXPECT_EQ(last, R"({"id":-1,"result":"f"})");
}

TEST(PeerPIDTest, ReportsTheConnectedProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto [pid, know] = PeerPID(sv[0]);
  EXPECT_TRUE(know);
  EXPECT_EQ(pid, ::getpid());
  ::close(sv[0]);
  ::close(sv[1]);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(PeerPID(p[0]), (std::pair<int, bool>{0, false}));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace rr::rpc
