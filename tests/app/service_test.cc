// The service command family and service mode, on a temporary machine root
// with fake launchd tools.
#include "app/service_cmd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/appwatch.h"
#include "svc/apprecord.h"
#include "svc/launchd.h"
#include "svc/paths.h"
#include "svc/svc_fixture.h"
#include "svc/token.h"

namespace rr::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using svc::testing::Exists;

// A line-based client of the service socket.
class Client {
 public:
  // Connects once, without retrying, so the server must already be listening. The outcome is kept
  // for ok() instead of failing here.
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed, so the copied path is followed by a NUL as long as it is shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Sends one request and blocks until one whole line is back. Failures come back as the marker
  // strings "<send failed>" and "<closed>", which then show up in the failed comparison.
  std::string Call(const std::string& line) {
    std::string data = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it, SIGPIPE could end the
    // whole test program.
    if (::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) < 0) return "<send failed>";
    for (;;) {
      // The buffer is searched before reading, since one read may bring more than one line. From
      // "A\nB\n" this call returns "A", and "B\n" waits for the next call, which then needs no
      // read.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return "<closed>";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// Runs serviceCommand on the fixture's temporary root, with the log captured in memory so that
// tests can compare its lines.
class ServiceCmdTest : public svc::testing::SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    app_.Spec = spec_;
    app_.Name = "Test engine";
    log_ = base::Logger::Capture();
    opts_.invokedAs = "/usr/local/bin/rarorere";
  }
  struct Ran {
    std::string out, err;
    int code;
  };
  Ran Cmd(std::vector<std::string> words) {
    // Copied at every call, so changes a test makes to env_ after SetUp take effect. Tests that
    // call serviceRun directly have to make this copy themselves.
    opts_.env = env_;
    std::ostringstream out, err;
    int code = serviceCommand(words, app_, opts_, log_, out, err);
    return {out.str(), err.str(), code};
  }
  // Compares whole lines, so a line that merely contains the text doesn't count.
  bool Logged(const std::string& line) {
    for (const auto& l : log_.Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  App app_;
  base::Logger log_;
  ServiceOptions opts_;
};

TEST_F(ServiceCmdTest, NotRootChangesNothing) {
  privileged_ = false;
  int cleanups = 0;
  app_.Cleanup = [&](const base::LogFunc&) {
    cleanups++;
    return base::Error();
  };
  // The user "abc" is no valid uid, yet it gets the rights error as well: rights are checked
  // before the option's value is.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"install", "--user", "501"}, "install failed: administrator rights are required\n"},
      {{"install", "--user", "abc"}, "install failed: administrator rights are required\n"},
      {{"uninstall", "--purge"}, "uninstall failed: administrator rights are required\n"},
      {{"stop"}, "stop failed: administrator rights are required\n"},
  };
  for (const auto& [words, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Ran r = Cmd(words);
    EXPECT_EQ(r.code, 77);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(cleanups, 0);
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_FALSE(Exists(svc::BinaryPath(spec_, env_)));
}

TEST_F(ServiceCmdTest, Install) {
  // No --app and an engine outside any app: the location is unknown.
  Ran r = Cmd({"install", "--user=501"});
  // An unknown app location is only a note on stderr; the install itself succeeds, and stdout
  // stays the same.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "installed and started\n");
  EXPECT_EQ(r.err, "note: the app's location is unknown, so the service stays until it is uninstalled\n");
  EXPECT_EQ(*svc::tokenOwner(spec_, env_), 501u);

  const std::string app_path = root_ + "/Apps/X.app";
  std::filesystem::create_directories(app_path);
  // Installing over an existing service is allowed. The app folder now exists and its path goes
  // into the app record, so the note disappears.
  r = Cmd({"install", "--user=502", "--app", app_path});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(svc::readAppRecord(spec_, env_)->path, app_path);

  // The record cannot be written: a note, still installed.
  std::filesystem::remove(svc::appRecordPath(spec_, env_));
  // A folder with an entry in it now sits where the record file belongs, so writing the record has
  // to fail while the rest of the install can go on.
  std::filesystem::create_directories(svc::appRecordPath(spec_, env_) + "/x");
  r = Cmd({"install", "--user=502", "--app", app_path});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, ::testing::StartsWith("note: the service cannot keep track of its app: "));
  EXPECT_EQ(r.out, "installed and started\n");

  // Without a value the option reads as an empty string, which is refused as a uid. That is a
  // plain failure with 1, unlike the 77 for missing rights.
  r = Cmd({"install", "--user"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "install failed: --user must be a numeric uid on macOS, got \"\"\n");
}

TEST_F(ServiceCmdTest, StopAndStatus) {
  Ran r = Cmd({"status"});
  EXPECT_EQ(r.code, 0);
  // Status works with nothing installed and names the paths the service would use. The whole line
  // is compared, so the order of the keys matters too.
  EXPECT_EQ(r.out, "{\"binary\":\"" + P("/Library/PrivilegedHelperTools/com.marrowfen.limiter") +
                       "\",\"installed\":false,\"running\":false,\"socket\":\"" +
                       P("/var/run/com.marrowfen.limiter.sock") + "\",\"token\":\"" +
                       P("/Library/Application Support/com.marrowfen.limiter/token") + "\"}\n");
  ASSERT_EQ(Cmd({"install", "--user", "501"}).code, 0);
  // Answers only print with a running state; other launchctl calls succeed with no output.
  runner_->handler = [](const svc::testing::Call& c) {
    return base::CommandResult{c.args[0] == "print" ? "state = running\n" : "", "", {}};
  };
  EXPECT_THAT(Cmd({"status"}).out, HasSubstr("\"installed\":true,\"running\":true,"));
  r = Cmd({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "stopped\n");
  EXPECT_EQ(runner_->Lines().back(), "launchctl bootout system/com.marrowfen.limiter");
}

TEST_F(ServiceCmdTest, UninstallRunsTheCleanupFirst) {
  ASSERT_EQ(Cmd({"install", "--user", "501"}).code, 0);
  // The fake launchctl and the cleanup write to the same list, which makes their relative order
  // visible.
  std::vector<std::string> order;
  runner_->handler = [&](const svc::testing::Call& c) {
    order.push_back("launchctl " + c.args[0]);
    return base::CommandResult{};
  };
  base::Error cleanup_err;
  app_.Cleanup = [&](const base::LogFunc& log) {
    order.push_back("cleanup");
    log("debug", "hidden");
    log("info", "removed the anchor");
    return cleanup_err;
  };
  Ran r = Cmd({"uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "removed\n");
  EXPECT_EQ(r.err, "info: removed the anchor\n");
  // The first bootout stops the service so that it can't put its rules back during the cleanup;
  // the second belongs to the removal that follows.
  EXPECT_THAT(order, ElementsAre("launchctl bootout", "cleanup", "launchctl bootout"));
  // A plain uninstall leaves the data folder; only `--purge` below removes it.
  EXPECT_TRUE(Exists(svc::DataDir(spec_, env_)));

  // The lambda holds cleanup_err by reference, so the next uninstall fails its cleanup without a
  // new one being installed.
  cleanup_err = base::Error::New("pf is busy");
  // The stray word "x" is ignored here. A failed cleanup doesn't hold up the removal: stdout still
  // says "removed", and exit code 3 sets this apart from a complete success.
  r = Cmd({"uninstall", "x", "--purge"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "removed\n");
  EXPECT_EQ(r.err,
            "info: removed the anchor\n"
            "warning: removed, but some changes could not be undone: pf is busy (run \"rarorere cleanup\" as "
            "administrator to retry)\n");
  EXPECT_FALSE(Exists(svc::DataDir(spec_, env_)));

  ASSERT_EQ(Cmd({"install", "--user", "501"}).code, 0);
  app_.Cleanup = nullptr;
  EXPECT_EQ(Cmd({"uninstall", "--purge=yes"}).code, 0);  // not a purge
  EXPECT_TRUE(Exists(svc::DataDir(spec_, env_)));
}

// Serves in service mode on a thread until `stop` is cancelled.
class ServiceServeTest : public ServiceCmdTest {
 protected:
  void Start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop_ = cancel;
    // A structured binding can't be captured directly in C++17, hence `ctx = ctx`, which also
    // gives the thread its own copy. code_ is written by this thread, so read it only after a
    // join.
    serving_ = std::thread([this, ctx = ctx] { code_ = serve(log_, ModeService, ctx, nullptr, app_, env_); });
    const std::string sock = svc::SocketAddress(spec_, env_);
    // The socket can be used once this line is logged. The loop gives up after 2000 sleeps of 1
    // ms, about two seconds or somewhat more, and then a test's connection check fails.
    for (int i = 0; i < 2000 && !Logged("Test engine 1.0.0 listening on " + sock); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Cancel first, or the join would wait for a server that nobody stops. The thread uses log_,
  // app_ and env_, so it must be done before the base class tears down. Both guards allow for
  // tests that never called Start or have already joined.
  void TearDown() override {
    if (stop_) stop_();
    if (serving_.joinable()) serving_.join();
    ServiceCmdTest::TearDown();
  }
  base::CancelFunc stop_;
  std::thread serving_;
  int code_ = -1;
};

TEST_F(ServiceServeTest, ServesTheSocketWithTheTokenReadAtEveryAuthentication) {
  std::filesystem::create_directories(svc::DataDir(spec_, env_));
  ASSERT_FALSE(svc::writeToken(::getuid(), spec_, env_));
  Start();
  Client c(svc::SocketAddress(spec_, env_));
  ASSERT_TRUE(c.ok());
  // A hello is answered before any authentication and tells the client which mode it has reached.
  EXPECT_THAT(c.Call(R"({"id":1,"method":"hello"})"), HasSubstr("\"mode\":\"service\""));
  EXPECT_THAT(c.Call(R"({"id":1,"method":"hello"})"), HasSubstr("\"privileged\":true"));
  // A reinstall writes a new token: the next authentication uses it.
  ASSERT_FALSE(svc::writeToken(::getuid(), spec_, env_));
  // The server was started with the earlier token, so accepting this one shows that it doesn't
  // hold on to what it read at the start.
  const std::string token = svc::ReadToken(spec_, env_);
  EXPECT_THAT(c.Call(R"({"id":2,"method":"auth","params":{"token":")" + token + "\"}}"), HasSubstr("\"result\":{"));
  // Even an authenticated client can't shut the service down; in this mode the engine ends through
  // its context, as done next.
  EXPECT_EQ(c.Call(R"({"id":3,"method":"shutdown"})"),
            R"({"id":3,"result":null,"error":{"code":"FORBIDDEN","message":"shutdown is only allowed for the app's own engine"}})");
  stop_();
  serving_.join();
  EXPECT_EQ(code_, 0);
}

TEST_F(ServiceServeTest, ListenFailureReturnsOne) {
  // Without its parent folder the socket can't be created, so listening fails.
  std::filesystem::remove_all(P("/var/run"));
  int teardowns = 0;
  // Setup has already run when listening fails, so its teardown has to run on that path too; the
  // count of 1 below checks that it runs exactly once.
  app_.Setup = [&](const base::ContextPtr&, const std::shared_ptr<rpc::Server>&, Mode) -> base::Result<Teardown> {
    return Teardown([&] { teardowns++; });
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_EQ(serve(log_, ModeService, ctx, nullptr, app_, env_), 1);
  EXPECT_THAT(log_.Text(), HasSubstr("listen on " + svc::SocketAddress(spec_, env_) + ": "));
  EXPECT_EQ(teardowns, 1);
  cancel();
}

TEST(WatchAppTest, ChecksAfterTheFirstDelayThenEveryIntervalUntilRetiring) {
  base::FakeClock clock(base::Time::FromUnix(1'700'000'000));
  base::Logger log = base::Logger::Capture();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int checks = 0;
  int retired = 0;
  // Runs on the calling thread and returns once it retires, so the counts can be read right after
  // it. Check 1 fails and is logged, check 2 finds nothing, and check 3 retires.
  watchApp(
      ctx,
      [&](base::Time now) {
        EXPECT_EQ(now, clock.Now());
        svc::CheckResult r;
        if (++checks == 1) r.error = base::Error::New("disk full");
        if (checks == 3) {
          r.retire = true;
          // The record keeps milliseconds: 1'699'000'000'000 here is the 1'699'000'000 seconds
          // used for the expected line below.
          r.record = svc::AppRecord{"/Applications/X.app", "/", {}, "", 1'699'000'000'000, 0};
        }
        return r;
      },
      std::chrono::milliseconds(1), std::chrono::milliseconds(1), log, [&] { retired++; }, clock);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(retired, 1);
  auto lines = log.Lines();
  // One line for the failed check and one for the retirement; a check that finds nothing to do
  // logs nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "app check: disk full");
  EXPECT_EQ(lines[1], "the app /Applications/X.app has been missing since " +
                          base::Time::FromUnix(1'699'000'000).Local().ToRFC3339() +
                          ": removing the service and undoing its changes");

  // A cancelled context ends the watch before any check.
  cancel();
  // This check would retire at once, and the first delay is an hour. Returning promptly with
  // retired still at 1 shows that the cancelled context wins over both.
  watchApp(
      ctx, [&](base::Time) { return svc::CheckResult{true, std::nullopt, {}}; }, std::chrono::hours(1),
      std::chrono::hours(1), log, [&] { retired++; }, clock);
  EXPECT_EQ(retired, 1);
}

// The retirement line names the moment the app went missing in local time,
// in whole seconds, although the record keeps milliseconds.
TEST(WatchAppTest, TheRetirementLineShowsWholeSecondsInLocalTime) {
  // Copied into a string because the pointer from getenv may not survive the setenv below. An
  // empty optional means TZ was unset, which is not the same as set to nothing.
  std::optional<std::string> oldTz;
  if (const char* tz = ::getenv("TZ")) oldTz = tz;
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  struct Case {
    int64_t missingSince;  // Unix ms
    std::string want;
  };
  // The first value loses its 123 ms and becomes 1'714'550'400 s, 08:00 UTC, shown as 10:00 in
  // summer time (+02:00). The second, 12:00 UTC, becomes 13:00 in winter time; its 999 ms are cut
  // off, not rounded up to the next second.
  const Case cases[] = {
      {1'714'550'400'123, "2024-05-01T10:00:00+02:00"},
      {1'705'320'000'999, "2024-01-15T13:00:00+01:00"},
      {1'699'000'000'000, "2023-11-03T09:26:40+01:00"},
  };
  base::FakeClock clock(base::Time::FromUnix(1'720'000'000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missingSince);
    base::Logger log = base::Logger::Capture();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    watchApp(
        ctx,
        [&](base::Time) {
          svc::CheckResult r;
          r.retire = true;
          r.record = svc::AppRecord{"/Applications/X.app", "/", {}, "", c.missingSince, 0};
          return r;
        },
        std::chrono::milliseconds(1), std::chrono::milliseconds(1), log, [] {}, clock);
    cancel();
    EXPECT_THAT(log.Lines(), ElementsAre("the app /Applications/X.app has been missing since " + c.want +
                                         ": removing the service and undoing its changes"));
  }
  // The zone belongs to the whole process, so it is put back for later tests, and unset again if
  // it was unset before.
  if (oldTz) {
    ::setenv("TZ", oldTz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(ServiceCmdTest, RetireService) {
  base::FakeClock clock(base::Time::FromUnix(1'700'000'000));
  env_.clock = &clock;
  std::vector<base::Time> postponed;
  int removed = 0;
  base::Error postpone_err, remove_err;
  auto postpone = [&](base::Time t) {
    postponed.push_back(t);
    return postpone_err;
  };
  auto remove = [&] {
    removed++;
    return remove_err;
  };
  app_.Cleanup = [](const base::LogFunc& log) {
    log("debug", "x");
    log("warn", "pf busy");
    return base::Error::New("pipes left");
  };
  postpone_err = base::Error::New("read-only");
  // A failed cleanup keeps the service installed, since removing it would leave nobody to try
  // again. The retry is put off, remove isn't called, and an error from postponing is logged
  // without stopping anything.
  EXPECT_EQ(retireService(log_, postpone, remove, app_, env_), 1);
  EXPECT_THAT(log_.Lines(),
              ElementsAre("warn: pf busy",
                          "the app is gone, but some changes could not be undone: pipes left; the service stays and "
                          "tries again in 1h0m0s",
                          "app check: read-only"));
  ASSERT_EQ(postponed.size(), 1u);
  // One hour after the clock in env_, so 1'700'003'600 in Unix seconds.
  EXPECT_EQ(postponed[0], clock.Now().Add(std::chrono::hours(1)));
  EXPECT_EQ(removed, 0);

  app_.Cleanup = nullptr;
  log_ = base::Logger::Capture();
  // With no Cleanup there is nothing to undo, so retirement goes straight to the removal and
  // returns that step's result: 0 here, 1 once remove_err is set.
  EXPECT_EQ(retireService(log_, postpone, remove, app_, env_), 0);
  EXPECT_THAT(log_.Lines(), ElementsAre("removing the service; its settings stay in " + svc::DataDir(spec_, env_)));
  remove_err = base::Error::New("launchctl bootout: exit status 3: gone");
  EXPECT_EQ(retireService(log_, postpone, remove, app_, env_), 1);
  EXPECT_EQ(log_.Lines().back(), "remove the service: launchctl bootout: exit status 3: gone");
}

TEST_F(ServiceCmdTest, ServiceAppReportsAndTheClientTest) {
  AppReports rep = appReports(log_, spec_, env_);
  // False both before the hook has seen a server and afterwards, while that server has no
  // connection.
  EXPECT_FALSE(rep.anyClient());
  auto srv = rpc::NewServer();
  rep.hook(srv);
  EXPECT_FALSE(rep.anyClient());

  const std::string app_path = root_ + "/Apps/X.app";
  std::filesystem::create_directories(app_path);
  ASSERT_TRUE(svc::RecordApp(app_path, spec_, env_).ok());
  // Gives retryAt a value other than zero, so that clearing it further down can be seen.
  ASSERT_FALSE(svc::PostponeRetire(base::Time::FromUnix(5), spec_, env_));

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // ServeConn blocks until its connection ends, so it needs a thread of its own. The test plays
  // the client on the other end of the socket pair.
  std::thread conn([&] { srv->ServeConn(sv[1], sv[1], nullptr, true); });
  auto call = [&](const std::string& line) {
    std::string data = line + "\n";
    EXPECT_GT(::write(sv[0], data.data(), data.size()), 0);
    // Reading one byte at a time stops exactly at the newline, so no part of a later reply is
    // swallowed and no buffer has to be kept.
    std::string got;
    char ch;
    while (::read(sv[0], &ch, 1) == 1 && ch != '\n') got += ch;
    return got;
  };
  EXPECT_EQ(call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  EXPECT_TRUE(rep.anyClient());
  // No params: the record's clock is cleared all the same.
  EXPECT_EQ(call(R"({"id":2,"method":"service.app"})"), R"({"id":2,"result":true})");
  EXPECT_EQ(svc::readAppRecord(spec_, env_)->retryAt, 0);
  // The first 60 characters end right after the "message" key. They pin the id and the code
  // BAD_PARAMS and leave the message text open.
  EXPECT_EQ(call(R"({"id":3,"method":"service.app","params":{"path":5}})").substr(0, 60),
            std::string(R"({"id":3,"result":null,"error":{"code":"BAD_PARAMS","message":"service.app: )").substr(0, 60));
  EXPECT_EQ(call(R"({"id":4,"method":"service.app","params":{"proxyState":"/Users/a/s"}})"),
            R"({"id":4,"result":true})");
  EXPECT_EQ(svc::readAppRecord(spec_, env_)->proxyState, "/Users/a/s");
  ::shutdown(sv[0], SHUT_WR);
  // The shutdown above ends the client's sending side, the server reads the end of input, and
  // ServeConn returns. Without it this join would wait on a connection that is still open.
  conn.join();
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_FALSE(rep.anyClient());
}

TEST_F(ServiceCmdTest, ServiceRunRetiresWhenTheAppIsGone) {
  base::FakeClock clock(base::Time::FromUnix(1'700'000'000));
  env_.clock = &clock;
  // Brings the first app check forward, so that serviceRun retires almost at once and the test
  // needn't wait for the usual delay.
  opts_.firstCheck = std::chrono::milliseconds(1);
  const std::string app_path = root_ + "/Apps/X.app";
  std::filesystem::create_directories(app_path);
  ASSERT_EQ(Cmd({"install", "--user", "501", "--app", app_path}).code, 0);
  std::filesystem::remove_all(app_path);
  // Gone for days already, checked by an administrator's id.
  svc::AppRecord rec = *svc::readAppRecord(spec_, env_);
  // Set after the install, so that one ran with the earlier handler. The id output puts the user
  // in the admin group.
  runner_->handler = [](const svc::testing::Call& c) {
    if (c.path == "/bin/id") return base::CommandResult{"uid=501(a) gid=20(staff) groups=80(admin)\n", "", {}};
    return base::CommandResult{};
  };
  // Rewrites the record with a missing time 100 hours back: 1'700'000'000 - 360'000 =
  // 1'699'640'000 s, times 1000 for milliseconds. Path and mount come from the real record, so
  // only the time is made up.
  svc::testing::WriteAll(svc::appRecordPath(spec_, env_),
                         "{\"path\":\"" + rec.path + "\",\"mount\":\"" + rec.mount + "\",\"missingSince\":" +
                             std::to_string((1'700'000'000LL - 100 * 3600) * 1000) + "}\n");
  int cleanups = 0;
  app_.Cleanup = [&](const base::LogFunc&) {
    cleanups++;
    return base::Error();
  };
  opts_.env = env_;
  // Blocks until the service has retired. A return of 0 means that the cleanup and the removal
  // both succeeded.
  EXPECT_EQ(serviceRun(log_, app_, opts_), 0);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(Logged("removing the service; its settings stay in " + svc::DataDir(spec_, env_)));
  EXPECT_FALSE(Exists(svc::plistPath(spec_, env_)));
  EXPECT_FALSE(Exists(svc::TokenPath(spec_, env_)));
  EXPECT_TRUE(Exists(svc::DataDir(spec_, env_)));
  // The bootout comes last because on a real machine it ends the job's own process; files not yet
  // deleted by then would stay behind.
  EXPECT_EQ(runner_->Lines().back(), "launchctl bootout system/com.marrowfen.limiter");
}

TEST_F(ServiceCmdTest, ServiceRunFailures) {
  app_.Setup = [](const base::ContextPtr&, const std::shared_ptr<rpc::Server>&, Mode m) -> base::Result<Teardown> {
    EXPECT_EQ(m, ModeService);
    return base::Error::New("no backend");
  };
  opts_.env = env_;
  EXPECT_EQ(serviceRun(log_, app_, opts_), 1);
  // Two layers report the same failure: the first line names the cause, and the second says that
  // the service run ended because of it.
  EXPECT_THAT(log_.Lines(), ElementsAre("setup: no backend", "service: engine stopped with an error"));

  // The data folder cannot be made.
  log_ = base::Logger::Capture();
  // With a plain file in place of the parent folder, the data folder can't be created below it.
  std::filesystem::remove_all(P("/Library/Application Support"));
  svc::testing::WriteAll(P("/Library/Application Support"), "a file");
  EXPECT_EQ(serviceRun(log_, app_, opts_), 1);
  // Setup still fails here and would log "setup: no backend". A single line therefore shows that
  // the run stopped at the data folder, before the engine was set up.
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_THAT(log_.Lines()[0], ::testing::StartsWith("data folder " + svc::DataDir(spec_, env_) +
                                                     " cannot be secured, not starting: "));
}

}  // namespace
}  // namespace rr::app
