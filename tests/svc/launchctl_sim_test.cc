// The service operations against the simulated launchctl: a job installed
// runs, is kept alive, restarted and stopped as launchd would.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "svc/launchd.h"
#include "svc/paths.h"
#include "svc_fixture.h"

namespace rr::svc {
namespace {

using testing::ReadAll;
using testing::WriteAll;

// Polls `pred` for up to 10 s.
template <class F>
bool Eventually(F pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class SimLaunchctlTest : public testing::SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    auto real = std::make_shared<base::CommandRunner>(ToolOptions());
    real->searchPath = std::string(RR_BINARY_DIR) + "/sim";
    env_.runner = real;
    state_ = root_ + "/launchd";
    ::setenv("RR_SIM_LAUNCHD_DIR", state_.c_str(), 1);
    ::setenv("RR_SIM_LAUNCHD_THROTTLE_MS", "10", 1);
    // The "engine": says how it was started, ends on SIGTERM saying so.
    WriteAll(self_,
             "#!/bin/sh\n"
             "trap 'echo \"term $$\"; exit 0' TERM\n"
             "echo \"started $$ $*\"\n"
             "echo \"to stderr $$\" >&2\n"
             "while :; do sleep 0.02; done\n");
  }
  void TearDown() override {
    // Never leave a supervisor behind; a test that already uninstalled has
    // nothing left to remove, so the outcome does not matter here.
    (void)Uninstall(true, spec_, env_);
    ::unsetenv("RR_SIM_LAUNCHD_DIR");
    ::unsetenv("RR_SIM_LAUNCHD_THROTTLE_MS");
    SvcTest::TearDown();
  }
  pid_t ServicePid() {
    std::string t = ReadAll(state_ + "/" + spec_.Label + ".pid");
    return t.empty() ? -1 : std::atoi(t.c_str());
  }
  std::string Log() { return ReadAll(LogPath(spec_, env_)); }
  // The program set its SIGTERM trap and said so.
  bool Started(pid_t pid) {
    return Eventually([&] { return Log().find("started " + std::to_string(pid) + " ") != std::string::npos; });
  }
  // launchctl's standard output followed by its standard error.
  base::CommandResult Launchctl(std::vector<std::string> args) {
    base::CancelPair limited = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    base::CommandResult r = env_.Tools().Run(limited.ctx, "launchctl", args);
    limited.cancel();
    r.out += r.err;
    return r;
  }
  std::string state_;
};

TEST_F(SimLaunchctlTest, InstalledServiceRunsAndIsKeptAlive) {
  ASSERT_FALSE(Install("501", spec_, env_));
  ASSERT_TRUE(Eventually([&] { return ServicePid() > 0; }));
  pid_t first = ServicePid();
  EXPECT_TRUE(Query(spec_, env_).running);
  ASSERT_TRUE(Started(first));
  ASSERT_TRUE(Eventually([&] { return Log().find("to stderr " + std::to_string(first)) != std::string::npos; }));
  // Started with its arguments, both outputs in the log.
  EXPECT_THAT(Log(), ::testing::HasSubstr("started " + std::to_string(first) + " service run\n"));

  // Killed: started again.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return ServicePid() > 0 && ServicePid() != first; }));
  pid_t second = ServicePid();
  EXPECT_TRUE(Eventually([&] { return Query(spec_, env_).running; }));
  ASSERT_TRUE(Started(second));

  // kickstart -k: stopped with SIGTERM and started again.
  base::CommandResult out = Launchctl({"kickstart", "-k", "system/" + spec_.Label});
  ASSERT_FALSE(out.error) << out.out;
  EXPECT_NE(ServicePid(), second);
  EXPECT_THAT(Log(), ::testing::HasSubstr("term " + std::to_string(second)));

  // Stop: the job stays installed, nothing runs.
  pid_t third = ServicePid();
  ASSERT_TRUE(Started(third));
  ASSERT_FALSE(Stop(spec_, env_));
  ServiceState st = Query(spec_, env_);
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.running);
  EXPECT_THAT(Log(), ::testing::HasSubstr("term " + std::to_string(third)));
  EXPECT_NE(::kill(third, 0), 0);
}

TEST_F(SimLaunchctlTest, SecondBootstrapFailsWithLaunchctlsMessage) {
  ASSERT_FALSE(Install("501", spec_, env_));
  base::CommandResult out = Launchctl({"bootstrap", "system", plistPath(spec_, env_)});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.message(), "exit status 5");
  EXPECT_EQ(base::TrimSpace(out.out), "Bootstrap failed: 5: Input/output error");
  // Install boots the old one out first, so a reinstall works.
  pid_t before = ServicePid();
  ASSERT_FALSE(Install("501", spec_, env_));
  ASSERT_TRUE(Eventually([&] { return ServicePid() > 0; }));
  EXPECT_NE(ServicePid(), before);
}

TEST_F(SimLaunchctlTest, UnknownJobs) {
  const std::string target = "system/" + spec_.Label;
  base::CommandResult out = Launchctl({"print", target});
  EXPECT_EQ(out.error.message(), "exit status 113");
  EXPECT_FALSE(Query(spec_, env_).running);
  out = Launchctl({"bootout", target});
  EXPECT_EQ(out.error.message(), "exit status 3");
  EXPECT_EQ(base::TrimSpace(out.out), "Boot-out failed: 3: No such process");
  EXPECT_FALSE(Launchctl({"enable", target}).error);
  EXPECT_EQ(Launchctl({"kickstart", "-k", target}).error.message(), "exit status 113");
  EXPECT_EQ(Launchctl({"frobnicate"}).error.message(), "exit status 64");
  // Retire reports a failing bootout after removing its files.
  base::Error err = Retire(spec_, env_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "launchctl bootout: exit status 3: Boot-out failed: 3: No such process");
}

TEST_F(SimLaunchctlTest, ProgramIgnoringTermIsKilledAfterExitTimeOut) {
  const std::string prog = root_ + "/stubborn";
  WriteAll(prog, "#!/bin/sh\ntrap '' TERM\necho \"up $$\"\nwhile :; do sleep 0.02; done\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const std::string log = root_ + "/stubborn.log";
  const std::string plist = root_ + "/stubborn.plist";
  WriteAll(plist,
           "<plist version=\"1.0\">\n<dict>\n\t<key>Label</key>\n\t<string>x.stubborn</string>\n"
           "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + prog + "</string>\n\t</array>\n"
           "\t<key>KeepAlive</key>\n\t<false/>\n\t<key>ExitTimeOut</key>\n\t<integer>0</integer>\n"
           "\t<key>StandardOutPath</key>\n\t<string>" + log + "</string>\n</dict>\n</plist>\n");
  ASSERT_FALSE(Launchctl({"bootstrap", "system", plist}).error);
  ASSERT_TRUE(Eventually([&] { return ReadAll(log).find("up ") != std::string::npos; }));
  pid_t pid = std::atoi(ReadAll(log).substr(3).c_str());
  ASSERT_GT(pid, 0);
  base::CommandResult out = Launchctl({"bootout", "system/x.stubborn"});
  ASSERT_FALSE(out.error) << out.out;
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(Launchctl({"print", "system/x.stubborn"}).error.message(), "exit status 113");
}

TEST_F(SimLaunchctlTest, WithoutKeepAliveAnEndedProgramStaysDown) {
  const std::string prog = root_ + "/once";
  WriteAll(prog, "#!/bin/sh\necho once\n");
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const std::string log = root_ + "/once.log";
  const std::string plist = root_ + "/once.plist";
  WriteAll(plist,
           "<dict><key>Label</key><string>x.once</string><key>ProgramArguments</key><array><string>" + prog +
               "</string></array><key>StandardOutPath</key><string>" + log + "</string></dict>");
  ASSERT_FALSE(Launchctl({"bootstrap", "system", plist}).error);
  // The supervisor goes with the test, also when the test stops half-way.
  struct Unload {
    std::function<void()> fn;
    ~Unload() { fn(); }
  } unload{[this] { (void)Launchctl({"bootout", "system/x.once"}); }};
  std::string want = "once\n";
  ASSERT_TRUE(Eventually([&] { return ReadAll(log) == want; }));
  // kickstart starts it again, every time, and returns once it has started
  // it, also when the program has already ended by then.
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Eventually([&] {
      return Launchctl({"print", "system/x.once"}).out.find("state = not running") != std::string::npos;
    }));
    base::CommandResult out = Launchctl({"kickstart", "system/x.once"});
    ASSERT_FALSE(out.error) << out.error.message();
    want += "once\n";
    ASSERT_TRUE(Eventually([&] { return ReadAll(log) == want; })) << ReadAll(log);
  }
  ASSERT_FALSE(Launchctl({"bootout", "system/x.once"}).error);
}

}  // namespace
}  // namespace rr::svc
