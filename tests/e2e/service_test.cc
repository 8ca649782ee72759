// The built program as a launchd service in the simulated Mac: installing,
// the files it leaves, the clients on its socket and who may control it,
// removal, and the commands a user without administrator rights may not run.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/sandboxed.h"
#include "e2e/service_conn.h"
#include "rpc/auth.h"
#include "svc/expected_job_file.h"

namespace rr::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every challenge in these tests sends this same client nonce, 64 hex digits, so two challenges
// can differ only in the nonce the server picks. It also takes the server nonce's place in the
// proof that is sent without any challenge.
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// What Stat found at a path. While `exists` is false the other fields are only their zero
// defaults, so the tests check it first.
struct FileInfo {
  bool exists = false;
  mode_t type = 0;
  // Permission bits together with setuid, setgid and sticky, so an unexpected setuid bit makes a
  // comparison with 0755 fail.
  mode_t bits = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Uses lstat, so a symbolic link is reported as a link and not as the file it points to. A path
// that can't be read comes back with `exists` false.
FileInfo Stat(const std::string& path) {
  struct stat st {};
  FileInfo f;
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  // Splits st_mode in two: a regular file with mode 0100644 gives type S_IFREG (0100000) and bits
  // 0644.
  f.type = st.st_mode & S_IFMT;
  f.bits = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  return f;
}

// Looks the group up by name and falls back to 80 when the group database has no such entry.
gid_t AdminGroup() {
  struct group* g = ::getgrnam("admin");
  return g != nullptr ? g->gr_gid : 80;
}

// Every path under `dir` with its type, bits, owner, size and change time,
// one per line; the service log's size and time are left out.
std::string Listing(const std::string& dir) {
  // Directory iteration has no defined order. The sorted set makes two listings of an unchanged
  // tree compare equal as strings.
  std::set<std::string> lines;
  // With an error code the iterator doesn't throw: a missing directory gives an empty listing, and
  // an error on the way ends the walk.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    // An entry that vanished since the iterator found it is left out.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The running service may write to its log between two listings; type, mode and owner must
    // still match.
    if (it->path() == kLogPath) {
      lines.insert(fmt::format("{} {:o} {}:{}", it->path().string(), st.st_mode, st.st_uid, st.st_gid));
      continue;
    }
    // The change time moves on a write, a chmod or a chown, and the nanoseconds show a rewrite
    // that keeps the size within the same second.
    lines.insert(fmt::format("{} {:o} {}:{} {} {}.{}", it->path().string(), st.st_mode, st.st_uid, st.st_gid,
                             st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Fixture for the tests below. A test usually calls Install first, since Token, ServicePid and the
// ServiceConn clients depend on what the installed service leaves behind; Cmd then runs further
// commands against it.
class ServiceE2E : public MacTest {
 protected:
  void SetUp() override {
    MacTest::SetUp();
    // A failed ASSERT in the base class's SetUp returns from that function only, so the failure
    // has to be looked up here before going on.
    if (!InSandbox() || HasFatalFailure()) return;
    // The commands run as another user start a copy that user can reach;
    // "service status" asks the simulated launchctl.
    std::string why;
    otherBinary_ = ReachableCopy(RR_BINARY, dir_, kOtherUid, {"/bin/launchctl"}, &why);
    ASSERT_FALSE(otherBinary_.empty()) << why;
  }

  // Runs the program as root, or as kOtherUid.
  RunResult Cmd(const std::vector<std::string>& words, std::optional<uid_t> uid = std::nullopt) {
    // RunAs would take any uid, but the copy was made reachable for one user. Another uid is
    // recorded as a failure and gets an empty result.
    if (uid && *uid != kOtherUid) {
      ADD_FAILURE() << "only kOtherUid has a copy of the program it can reach";
      return {};
    }
    // Without a uid the built program itself is run; with one, the copy made in SetUp.
    std::vector<std::string> argv = {uid ? otherBinary_ : std::string(RR_BINARY)};
    argv.insert(argv.end(), words.begin(), words.end());
    return RunAs(uid, argv);
  }

  // Whether the service answers on its socket.
  static bool Answers() {
    // Opens a new connection for each try and wants a "pong" back, because a socket file that
    // exists doesn't prove that anyone serves it. Being static, it can be handed to WaitFor as it
    // is.
    ServiceConn c(kSocketPath);
    return c.connected() && ServiceConn::ResultText(c.Call("ping")) == "pong";
  }

  // Installs the service for `uid` and waits until it answers.
  void Install(uid_t uid) {
    RunResult r = Cmd({"service", "install", "--user", std::to_string(uid)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_EQ(r.out, "installed and started\n");
    // The command can return before the service listens, so tests that connect right after Install
    // rely on this wait.
    ASSERT_TRUE(WaitFor(Answers)) << ServiceLog();
  }

  // The token without its line end: the file holds 64 hex digits and a newline, and clients send
  // the 64 digits. An empty file gives an empty string, which the loop checks before it calls
  // back().
  static std::string Token() {
    std::string t = ReadFile(kTokenPath);
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }
  static std::string ServiceLog() { return ReadFile(kLogPath); }
  // The running service's process id as the simulated launchd saw it start.
  pid_t ServicePid() const { return static_cast<pid_t>(std::atol(ReadFile(dir_ + "/launchd/" + kLabel + ".pid").c_str())); }
  // Reads the log afresh on each call, so it can be polled inside WaitFor.
  bool Logged(const std::string& text) const { return ServiceLog().find(text) != std::string::npos; }

  // Authenticates `c` with the token itself; returns the reply.
  static json AuthWithToken(ServiceConn& c, const std::string& token) { return c.Call("auth", {{"token", token}}); }

  // Authenticates `c` by a challenge, claiming `pid`; returns the reply.
  static json AuthByChallenge(ServiceConn& c, const std::string& token, long pid) {
    json ch = c.Call("auth.challenge", {{"nonce", kNonce}});
    // A refused challenge is returned as it is, so the caller sees the error of whichever step
    // failed.
    if (ServiceConn::ErrorCode(ch) != "") return ch;
    const std::string nonceS = ServiceConn::ResultString(ch, "nonce");
    // The pid goes into the proof and is also sent beside it. With a foreign pid the proof still
    // agrees with the claim, and only the process at the other end of the socket doesn't.
    return c.Call("auth", {{"proof", rpc::ClientProof(token, kNonce, nonceS, pid)}, {"pid", pid}});
  }

  std::string otherBinary_;  // the program, where kOtherUid can run it
};

// Runs the install command directly instead of through Install, because the note on standard error
// is checked as well.
TEST_F(ServiceE2E, InstallLeavesEveryFileWithItsModeAndOwner) {
  RR_RUN_IN_SANDBOX();
  RunResult r = Cmd({"service", "install", "--user", "501"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "installed and started\n");
  EXPECT_EQ(r.err, "note: the app's location is unknown, so the service stays until it is uninstalled\n");
  ASSERT_TRUE(WaitFor(Answers)) << ServiceLog();

  struct Want {
    std::string path;
    mode_t type, bits;
    uid_t uid;
    gid_t gid;
  };
  // The token is readable by its owner 501 and by root alone, while the socket is open to every
  // local user. Who may control the service is therefore decided by authentication and not by the
  // socket's mode.
  const Want wants[] = {
      {kBinaryPath, S_IFREG, 0755, 0, 0},
      {kPlistPath, S_IFREG, 0644, 0, 0},
      {kTokenPath, S_IFREG, 0600, 501, 0},
      {kLogPath, S_IFREG, 0640, 0, AdminGroup()},
      {kDataDir, S_IFDIR, 0755, 0, 0},
      {kSocketPath, S_IFSOCK, 0666, 0, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    FileInfo f = Stat(w.path);
    // Stops at a missing file, whose zero fields would only add misleading failures.
    ASSERT_TRUE(f.exists);
    EXPECT_EQ(f.type, w.type);
    EXPECT_EQ(f.bits, w.bits) << std::oct << f.bits;
    EXPECT_EQ(f.uid, w.uid);
    EXPECT_EQ(f.gid, w.gid);
  }
  EXPECT_EQ(fs::file_size(kBinaryPath), fs::file_size(RR_BINARY));
  EXPECT_EQ(ReadFile(kPlistPath), rr::testing::kExpectedJobFile);
  const std::string token = ReadFile(kTokenPath);
  ASSERT_EQ(token.size(), 65u);
  // The first character that isn't a lower-case hex digit is at index 64, so indexes 0 to 63 are
  // all hex digits; with 65 characters in total, index 64 is the last one, the newline checked
  // next.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), 64u) << token;
  EXPECT_EQ(token.back(), '\n');

  r = Cmd({"service", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            R"({"binary":"/Library/PrivilegedHelperTools/com.marrowfen.limiter","installed":true,"running":true,)"
            R"("socket":"/var/run/com.marrowfen.limiter.sock","token":"/Library/Application Support/com.marrowfen.limiter/token"})"
            "\n");

  // The installed copy is what launchd runs, as root, in service mode.
  ServiceConn c(kSocketPath);
  // "hello" is answered without authentication. Its pid must be the one launchd recorded, which
  // ties the process behind the socket to the job that was started.
  json hello = c.Call("hello");
  EXPECT_EQ(hello["result"],
            json({{"arch", "amd64"}, {"mode", "service"}, {"name", "Vorn Bandwidth Limiter engine"}, {"os", "darwin"},
                  {"pid", ServicePid()}, {"privileged", true}, {"version", "1.0.0"}}))
      << hello.dump();
  // /proc/<pid>/exe leads to the file being executed, and equivalent() compares device and inode.
  // The built program has the same size but would fail here.
  EXPECT_TRUE(fs::equivalent("/proc/" + std::to_string(ServicePid()) + "/exe", kBinaryPath));
  EXPECT_TRUE(Logged("Vorn Bandwidth Limiter engine 1.0.0 listening on /var/run/com.marrowfen.limiter.sock"))
      << ServiceLog();
}

// Installs for 501 and then for 502 over it, with no uninstall in between.
TEST_F(ServiceE2E, SecondInstallLeavesOneTokenTheSecond) {
  RR_RUN_IN_SANDBOX();
  Install(501);
  const std::string first = Token();
  const pid_t firstPid = ServicePid();
  Install(502);
  const std::string second = Token();
  // A token carried over would let the first user keep control after the service has passed to the
  // second.
  EXPECT_NE(second, first);
  FileInfo f = Stat(kTokenPath);
  EXPECT_EQ(f.uid, 502u);
  EXPECT_EQ(f.bits, 0600u);
  // No temporary token file is left beside it.
  std::vector<std::string> tokens;
  // Collects each name that contains "token", so a leftover such as "token.tmp" would show up as a
  // second element.
  for (const auto& e : fs::directory_iterator(kDataDir)) {
    const std::string name = e.path().filename().string();
    if (name.find("token") != std::string::npos) tokens.push_back(name);
  }
  EXPECT_THAT(tokens, ::testing::ElementsAre("token"));
  // The service was restarted and takes only the new token.
  EXPECT_NE(ServicePid(), firstPid);
  // Both attempts use one connection, which shows that a refused token doesn't keep the right one
  // from being accepted afterwards.
  ServiceConn c(kSocketPath);
  EXPECT_EQ(ServiceConn::ErrorMessage(AuthWithToken(c, first)),
            "not allowed: the service token does not match (reinstall the service from the app)");
  EXPECT_EQ(ServiceConn::ErrorCode(AuthWithToken(c, second)), "");
}

// Authentication belongs to a connection, so each block opens its own and starts out
// unauthenticated.
TEST_F(ServiceE2E, ClientsMustAuthenticate) {
  RR_RUN_IN_SANDBOX();
  Install(501);
  const std::string token = Token();
  // Opened first and never authenticated: closed after 10 s, while the
  // rest of this test runs.
  const auto idleSince = std::chrono::steady_clock::now();
  // The clock was read before this connect, so the connection's own age can't exceed the time
  // measured at the end.
  ServiceConn idle(kSocketPath);
  ASSERT_TRUE(idle.connected());

  {
    // SUCCEED never fails; here it labels the block.
    SUCCEED() << "unauthenticated: the five open methods only";
    ServiceConn c(kSocketPath);
    EXPECT_EQ(c.Call("ping")["result"], "pong");
    EXPECT_EQ(ServiceConn::ResultString(c.Call("hello"), "mode"), "service");
    // The calls carry no parameters, yet "rules.add" answers AUTH too: access is refused before
    // missing parameters matter.
    for (const char* method : {"status.get", "config.get", "rules.add", "monitor.snapshot", "service.app"}) {
      SCOPED_TRACE(method);
      json reply = c.Call(method);
      EXPECT_EQ(ServiceConn::ErrorCode(reply), "AUTH") << reply.dump();
    }
    json shutdown = c.Call("shutdown");
    // FORBIDDEN instead of AUTH: authenticating wouldn't help, as the next block shows with a
    // client that is logged in.
    EXPECT_EQ(ServiceConn::ErrorCode(shutdown), "FORBIDDEN");
    EXPECT_EQ(ServiceConn::ErrorMessage(shutdown), "shutdown is only allowed for the app's own engine");
    // A wrong token of the right length and an empty one get the same message, so the reply
    // doesn't tell them apart.
    EXPECT_EQ(ServiceConn::ErrorMessage(AuthWithToken(c, std::string(64, '0'))),
              "not allowed: the service token does not match (reinstall the service from the app)");
    EXPECT_EQ(ServiceConn::ErrorMessage(AuthWithToken(c, "")),
              "not allowed: the service token does not match (reinstall the service from the app)");
    EXPECT_EQ(ServiceConn::ErrorCode(c.Call("status.get")), "AUTH");
  }
  {
    SUCCEED() << "the token itself";
    ServiceConn c(kSocketPath);
    json reply = AuthWithToken(c, token);
    EXPECT_EQ(ServiceConn::ResultString(reply, "mode"), "service") << reply.dump();
    // The reply to "auth" names the service's process, the same one the simulated launchd started.
    EXPECT_EQ(ServiceConn::ResultMember(reply, "pid"), ServicePid());
    EXPECT_TRUE(c.Call("status.get")["result"].is_object());
    // Authenticated clients get the tick.
    EXPECT_TRUE(c.WaitEvent("tick", seconds(5)));
    // Never a shutdown over the socket.
    EXPECT_EQ(ServiceConn::ErrorCode(c.Call("shutdown")), "FORBIDDEN");
    EXPECT_TRUE(Answers());
  }
  {
    SUCCEED() << "a challenge, its server proof checked, a proof for our own pid";
    ServiceConn c(kSocketPath);
    // In this exchange the token itself is never sent. The server's proof covers both nonces and
    // shows that it knows the token; the client's proof covers them too and adds its pid.
    json ch = c.Call("auth.challenge", {{"nonce", kNonce}});
    ASSERT_TRUE(ch["result"].is_object()) << ch.dump();
    const std::string nonceS = ServiceConn::ResultString(ch, "nonce");
    EXPECT_EQ(nonceS.size(), 64u);
    EXPECT_EQ(ch["result"]["proof"], rpc::ServerProof(token, kNonce, nonceS));
    json reply = c.Call("auth", {{"proof", rpc::ClientProof(token, kNonce, nonceS, ::getpid())}, {"pid", ::getpid()}});
    EXPECT_EQ(ServiceConn::ResultString(reply, "mode"), "service") << reply.dump();
    EXPECT_TRUE(c.Call("config.get")["result"].is_object());
  }
  {
    SUCCEED() << "a proof made for another process, relayed through this connection";
    ServiceConn c(kSocketPath);
    // The parent's pid belongs to a real process and can't be our own.
    const long other = ::getppid();
    json reply = AuthByChallenge(c, token, other);
    EXPECT_EQ(ServiceConn::ErrorMessage(reply), "not allowed: the proof was made for another process");
    // The log is written by another process, so the line is waited for instead of being expected
    // at once.
    EXPECT_TRUE(WaitFor([&] {
      return Logged("rpc: auth from pid " + std::to_string(::getpid()) + " claimed pid " + std::to_string(other) +
                    " (a relayed proof?); refused");
    })) << ServiceLog();
    EXPECT_EQ(ServiceConn::ErrorCode(c.Call("status.get")), "AUTH");
  }
  {
    SUCCEED() << "stale and replaced challenges";
    // The steps share this connection and their order matters: the first needs a connection on
    // which no challenge was ever asked for.
    ServiceConn c(kSocketPath);
    // A proof without a challenge.
    EXPECT_EQ(ServiceConn::ErrorMessage(
                  c.Call("auth", {{"proof", rpc::ClientProof(token, kNonce, kNonce, ::getpid())}, {"pid", ::getpid()}})),
              "not allowed: call auth.challenge first");
    // One attempt per challenge: after a wrong proof the right one is stale.
    json ch = c.Call("auth.challenge", {{"nonce", kNonce}});
    // The wrong proof below uses up this challenge. The right proof then gets "call auth.challenge
    // first" and not the token message, which shows that the challenge is gone rather than that
    // the proof was bad.
    const std::string nonceS = ServiceConn::ResultString(ch, "nonce");
    EXPECT_EQ(ServiceConn::ErrorMessage(c.Call("auth", {{"proof", std::string(64, 'a')}, {"pid", ::getpid()}})),
              "not allowed: the service token does not match (reinstall the service from the app)");
    EXPECT_EQ(ServiceConn::ErrorMessage(
                  c.Call("auth", {{"proof", rpc::ClientProof(token, kNonce, nonceS, ::getpid())}, {"pid", ::getpid()}})),
              "not allowed: call auth.challenge first");
    // A newer challenge replaces the older one.
    json ch1 = c.Call("auth.challenge", {{"nonce", kNonce}});
    json ch2 = c.Call("auth.challenge", {{"nonce", kNonce}});
    // A proof over the older nonce is checked against the newer challenge and so fails as a
    // mismatch. That attempt spends the newer challenge too, and AuthByChallenge below asks for
    // one of its own.
    const std::string old = ServiceConn::ResultString(ch1, "nonce");
    EXPECT_NE(old, ServiceConn::ResultString(ch2, "nonce"));
    EXPECT_EQ(ServiceConn::ErrorMessage(
                  c.Call("auth", {{"proof", rpc::ClientProof(token, kNonce, old, ::getpid())}, {"pid", ::getpid()}})),
              "not allowed: the service token does not match (reinstall the service from the app)");
    // A proof under a wrong token.
    EXPECT_EQ(ServiceConn::ErrorMessage(AuthByChallenge(c, std::string(64, 'f'), ::getpid())),
              "not allowed: the service token does not match (reinstall the service from the app)");
    // A nonce that is not one.
    EXPECT_EQ(ServiceConn::ErrorCode(c.Call("auth.challenge", {{"nonce", "xyz"}})), "BAD_PARAMS");
    // After all these failures the connection is still open and still unauthenticated.
    EXPECT_EQ(ServiceConn::ErrorCode(c.Call("status.get")), "AUTH");
  }
  {
    SUCCEED() << "a user other than the app's can connect but not control";
    // The steps run in a child under the other uid and come back as text, so that all of them are
    // compared here in the parent.
    std::string report = InChildAs(kOtherUid, [] {
      std::string out;
      // Mode 0600 keeps this user from reading the file; the empty string that results is what
      // "auth" sends below.
      std::string token = ReadFile(kTokenPath);
      out += "token readable: " + std::string(token.empty() ? "no" : "yes") + "\n";
      ServiceConn c(kSocketPath);
      out += "connected: " + std::string(c.connected() ? "yes" : "no") + "\n";
      out += "ping: " + ServiceConn::ResultText(c.Call("ping")) + "\n";
      out += "auth: " + ServiceConn::ErrorCode(c.Call("auth", {{"token", token}})) + "\n";
      // Asking for a challenge is open to any user, hence the empty error code. It grants nothing,
      // as "status.get" shows right after.
      out += "challenge: " + ServiceConn::ErrorCode(c.Call("auth.challenge", {{"nonce", kNonce}})) + "\n";
      out += "status.get: " + ServiceConn::ErrorCode(c.Call("status.get")) + "\n";
      out += "shutdown: " + ServiceConn::ErrorCode(c.Call("shutdown")) + "\n";
      return out;
    });
    EXPECT_EQ(report,
              "token readable: no\nconnected: yes\nping: pong\nauth: AUTH\nchallenge: \nstatus.get: AUTH\n"
              "shutdown: FORBIDDEN\n");
  }
  {
    SUCCEED() << "the token file is read at every authentication";
    // ReadFile instead of Token, so that the line end is kept and the file goes back byte for
    // byte.
    const std::string saved = ReadFile(kTokenPath);
    ASSERT_EQ(::unlink(kTokenPath.c_str()), 0);
    ServiceConn c(kSocketPath);
    // With no token file a challenge can't be proved by the server and says so, while a token sent
    // directly is reported as a mismatch.
    EXPECT_EQ(ServiceConn::ErrorMessage(c.Call("auth.challenge", {{"nonce", kNonce}})),
              "not allowed: the service has no token (reinstall the service from the app)");
    EXPECT_EQ(ServiceConn::ErrorMessage(AuthWithToken(c, token)),
              "not allowed: the service token does not match (reinstall the service from the app)");
    // Back in place: the same connection gets in without a restart.
    WriteFile(kTokenPath, saved);
    EXPECT_EQ(ServiceConn::ErrorCode(AuthWithToken(c, token)), "");
  }

  // The connection that never authenticated.
  EXPECT_EQ(idle.Call("ping")["result"], "pong");
  EXPECT_TRUE(idle.ClosedWithin(seconds(15)));
  // Half a second below the 10 s limit leaves room for timing differences, while a connection
  // closed much earlier still fails.
  EXPECT_GE(std::chrono::steady_clock::now() - idleSince, milliseconds(9500));
  EXPECT_TRUE(Logged("rpc: closing a connection that did not authenticate in 10s")) << ServiceLog();
  EXPECT_TRUE(Answers());
}

// Two separate limits: 16 connections that haven't authenticated, where the oldest gives way, and
// 128 connections in total, where the newest is refused. The first part has its own scope so that
// its connections close before the second part counts.
TEST_F(ServiceE2E, PendingConnectionsAreEvictedAndOpenOnesCapped) {
  RR_RUN_IN_SANDBOX();
  Install(501);
  const std::string token = Token();
  {
    // Sixteen pending connections fit; the seventeenth evicts the first.
    std::vector<std::unique_ptr<ServiceConn>> pending;
    for (int i = 0; i < 16; i++) {
      // Waiting for each "pong" before opening the next makes the server see the connections in
      // this order, so pending[0] is the oldest.
      pending.push_back(std::make_unique<ServiceConn>(kSocketPath));
      ASSERT_EQ(pending.back()->Call("ping")["result"], "pong") << i;
    }
    ServiceConn seventeenth(kSocketPath);
    EXPECT_EQ(seventeenth.Call("ping")["result"], "pong");
    EXPECT_TRUE(pending[0]->ClosedWithin(seconds(5)));
    for (size_t i = 1; i < pending.size(); i++) EXPECT_EQ(pending[i]->Call("ping")["result"], "pong") << i;
    // An authenticated connection is no longer pending: it leaves room for
    // one more, and the one after that evicts the oldest still pending.
    ASSERT_EQ(ServiceConn::ErrorCode(AuthWithToken(*pending[1], token)), "");
    // Numbers 1 to 15 and the seventeenth made 16 pending. With pending[1] authenticated 15
    // remain, so this one fits and nobody has to go.
    ServiceConn eighteenth(kSocketPath);
    EXPECT_EQ(eighteenth.Call("ping")["result"], "pong");
    for (size_t i = 1; i < pending.size(); i++) EXPECT_EQ(pending[i]->Call("ping")["result"], "pong") << i;
    // The seventeenth pending connection again. pending[1] is older but authenticated, so it is
    // passed over and pending[2] is closed.
    ServiceConn nineteenth(kSocketPath);
    EXPECT_EQ(nineteenth.Call("ping")["result"], "pong");
    EXPECT_TRUE(pending[2]->ClosedWithin(seconds(5)));
    EXPECT_EQ(pending[1]->Call("ping")["result"], "pong");
  }
  // Evicting a pending connection is not a refusal, and that message belongs to the total limit
  // alone.
  EXPECT_FALSE(Logged("rpc: refusing a connection"));
  // Wait until the server has seen those go.
  ASSERT_TRUE(WaitFor([] {
    ServiceConn c(kSocketPath);
    return ServiceConn::ErrorCode(c.Call("auth", {{"token", Token()}})) == "" &&
           c.Call("status.get")["result"].is_object();
  }));
  // Connections the server still counted from the first part would make it reach 128 too early
  // below.
  std::this_thread::sleep_for(milliseconds(200));

  // 128 open connections, all authenticated; the 129th is refused.
  std::vector<std::unique_ptr<ServiceConn>> open;
  // Each one authenticates before the next opens, so at most one is pending at a time and the
  // limit of 16 plays no part.
  for (int i = 0; i < 128; i++) {
    open.push_back(std::make_unique<ServiceConn>(kSocketPath));
    ASSERT_EQ(ServiceConn::ErrorCode(AuthWithToken(*open.back(), token)), "") << i;
  }
  // It sends nothing: being one too many is enough to have it closed.
  ServiceConn refused(kSocketPath);
  EXPECT_TRUE(refused.ClosedWithin(seconds(5)));
  EXPECT_TRUE(WaitFor([&] { return Logged("rpc: refusing a connection: 128 clients are connected already"); }))
      << ServiceLog();
  // Every one of the 128 still works.
  for (size_t i = 0; i < open.size(); i += 31) EXPECT_EQ(open[i]->Call("ping")["result"], "pong") << i;
  // One goes: there is room again.
  open.pop_back();
  // The server needs a moment to notice the close. A try that comes too early is refused and
  // repeated; with 127 left open, this one is the 128th.
  EXPECT_TRUE(WaitFor([] {
    ServiceConn c(kSocketPath);
    return ServiceConn::ResultText(c.Call("ping")) == "pong";
  }));
}

TEST_F(ServiceE2E, UninstallWithPurgeLeavesOnlyTheLog) {
  RR_RUN_IN_SANDBOX();
  Install(501);
  // Read while the service is installed, so that the same process can be looked for after the
  // removal.
  const pid_t pid = ServicePid();
  RunResult r = Cmd({"service", "uninstall", "--purge"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed\n");
  for (const std::string& gone : {kPlistPath, kBinaryPath, kSocketPath, kDataDir}) {
    // symlink_status doesn't follow links, so even a dangling link left at one of these paths
    // counts as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(kLogPath));
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_NE(::kill(pid, 0), 0) << "the service still runs";
  r = Cmd({"service", "status"});
  EXPECT_EQ(r.out,
            R"({"binary":"/Library/PrivilegedHelperTools/com.marrowfen.limiter","installed":false,"running":false,)"
            R"("socket":"/var/run/com.marrowfen.limiter.sock","token":"/Library/Application Support/com.marrowfen.limiter/token"})"
            "\n");
  // launchd does not bring it back.
  std::this_thread::sleep_for(milliseconds(300));
  // The pause before this gives the simulated launchd time to start the job again if it still had
  // it.
  EXPECT_FALSE(Answers());
}

TEST_F(ServiceE2E, WithoutAdministratorRightsNothingChanges) {
  RR_RUN_IN_SANDBOX();
  Install(501);
  const pid_t pid = ServicePid();
  // Taken once the service answers, so the files of the installation are already in place. The
  // socket lies outside /Library, which is why the pid and an answer are checked at the end as
  // well.
  const std::string before = Listing("/Library");
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"service", "install", "--user", "65534"}, "install failed: administrator rights are required\n"},
      {{"service", "uninstall"}, "uninstall failed: administrator rights are required\n"},
      {{"service", "uninstall", "--purge"}, "uninstall failed: administrator rights are required\n"},
      {{"service", "stop"}, "stop failed: administrator rights are required\n"},
      {{"cleanup"},
       "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an elevated prompt (Windows)\n"},
      {{"cleanup", "--uninstall"},
       "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an elevated prompt (Windows)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    RunResult r = Cmd(c.words, kOtherUid);
    // Each refused command ends with the same status and prints only to standard error, so a
    // script can tell a refusal by the code alone.
    EXPECT_EQ(r.code, 77);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // status needs no rights.
  RunResult r = Cmd({"service", "status"}, kOtherUid);
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr(R"("installed":true,"running":true)"));

  EXPECT_EQ(Listing("/Library"), before);
  // The recorded pid shows that no new process was started; it could outlive its process, so the
  // next check asks whether that one is still alive.
  EXPECT_EQ(ServicePid(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_TRUE(Answers());
}

TEST_F(ServiceE2E, CleanupStopsTheServiceAndSucceedsEveryTime) {
  RR_RUN_IN_SANDBOX();
  const std::string stopped =
      "Stopped the Vorn Bandwidth Limiter service; it starts again at the next boot (add --uninstall to remove "
      "it).\n";
  const std::string removedAll = "Removed everything Vorn Bandwidth Limiter's service had installed.\n";
  Install(501);
  const pid_t pid = ServicePid();
  // Twice: the service is stopped (it would put its rules back), and stays
  // installed for the next boot.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    // In the second round the service is already stopped, but its job file is still there, so the
    // same two lines are expected again.
    RunResult r = Cmd({"cleanup"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, stopped + removedAll);
    EXPECT_THAT(r.err, Not(HasSubstr("cleanup incomplete")));
    EXPECT_TRUE(fs::exists(kPlistPath));
    EXPECT_FALSE(Answers());
  }
  EXPECT_NE(::kill(pid, 0), 0);

  // Works on a service that is already stopped. Its first line replaces the "Stopped" one, and
  // without --purge the data folder is kept.
  RunResult r = Cmd({"cleanup", "--uninstall"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed the Vorn Bandwidth Limiter service.\n" + removedAll);
  EXPECT_FALSE(fs::exists(kPlistPath));
  EXPECT_FALSE(fs::exists(kBinaryPath));
  EXPECT_TRUE(fs::exists(kDataDir));  // the settings stay

  // Nothing installed any more: nothing to stop, still a success.
  for (int i = 0; i < 2; i++) {
    // With no service installed the line about stopping it disappears, and only the general one is
    // left.
    r = Cmd({"cleanup"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, removedAll);
  }
}

}  // namespace
}  // namespace rr::e2e
