// The cleanup command on a temporary machine root with a fake launchctl.
#include "app/cleanup_cmd.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc/launchd.h"
#include "svc/paths.h"
#include "svc/svc_fixture.h"
#include "svc/token.h"

namespace rr::app {
namespace {

using ::testing::ElementsAre;
using svc::testing::Exists;

// Expected on stdout when a plain cleanup stops the service. It comes before kRemovedAll, so tests
// compare against the two joined; when the cleanup then fails, it stands alone.
const std::string kStopped =
    "Stopped the Vorn Bandwidth Limiter service; it starts again at the next boot (add --uninstall to remove it).\n";
const std::string kRemovedService = "Removed the Vorn Bandwidth Limiter service.\n";
const std::string kRemovedAll = "Removed everything Vorn Bandwidth Limiter's service had installed.\n";
const std::string kNeedAdmin =
    "cleanup needs administrator rights: run it with sudo (macOS, Linux) or from an elevated prompt (Windows)\n";

class CleanupCmdTest : public svc::testing::SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    app_.Spec = spec_;
    app_.Name = "Test engine";
    // The lambda captures `this`, not values, so a test may set onCleanup_ or cleanupErr_ after
    // SetUp and still affect the next run.
    app_.Cleanup = [this](const base::LogFunc& log) {
      cleanups_++;
      if (onCleanup_) onCleanup_(log);
      return cleanupErr_;
    };
    // launchctl reports the job running while `running_` is set and stops
    // it on a bootout.
    runner_->handler = [this](const svc::testing::Call& c) {
      base::CommandResult out;
      if (!c.args.empty() && c.args[0] == "print") {
        if (running_) {
          out.out = "system/com.marrowfen.limiter = {\n\tstate = running\n}\n";
        } else {
          // A failed print with no output is how a job that isn't loaded looks; with no job file
          // either, the command then skips the stop.
          out.error = base::Error::New("exit status 113");
        }
      }
      // Clearing the flag here makes the stop visible to whatever runs next: a later print fails,
      // and onCleanup_ can see that the bootout came first.
      if (!c.args.empty() && c.args[0] == "bootout") running_ = false;
      return out;
    };
  }

  struct Ran {
    std::string out, err;
    int code;
  };
  // Each call gets fresh streams, so a Ran holds the output of one run only, even when a test runs
  // the command twice.
  Ran Cmd(const std::vector<std::string>& words) {
    std::ostringstream out, err;
    int code = CleanupCommand(words, app_, env_, out, err);
    return {out.str(), err.str(), code};
  }

  // A service as `service install` leaves it.
  void Installed() {
    // Install returns an error that tests true on failure, so ASSERT_FALSE demands success here.
    ASSERT_FALSE(svc::Install("501", spec_, env_));
    // The fake reacts only to print and bootout, so nothing in Install turns this on. Set
    // afterwards, it also can't be cleared by a bootout made during the install.
    running_ = true;
    ASSERT_TRUE(Exists(svc::plistPath(spec_, env_)));
    ASSERT_TRUE(Exists(svc::TokenPath(spec_, env_)));
  }

  // Searches everything recorded so far for the exact command line. It tells that a bootout
  // happened, not when; running_ helps to place it in time.
  bool Booted() const {
    for (const auto& line : runner_->Lines()) {
      if (line == "launchctl bootout system/com.marrowfen.limiter") return true;
    }
    return false;
  }

  App app_;
  int cleanups_ = 0;
  base::Error cleanupErr_;
  // Runs inside the app's Cleanup, between the stop and any removal of the service, so it can
  // check the state at that moment. Left empty, it is skipped.
  std::function<void(const base::LogFunc&)> onCleanup_;
  bool running_ = false;
};

TEST_F(CleanupCmdTest, OptionsAreReadBeforeAnythingElse) {
  const std::string help(kCleanupHelp);
  // A bad option puts the quoted word, a blank line and the full help on stderr, and leaves stdout
  // empty.
  auto unknown = [&](const std::string& w) { return "unknown option \"" + w + "\"\n\n" + help; };
  struct Case {
    std::vector<std::string> words;
    std::string out, err;
    int code;
  };
  // Words are read left to right and the first decisive one wins; `--uninstall` alone decides
  // nothing, so reading goes on. Matching is exact: other case, an attached value and an empty
  // word all count as unknown.
  const Case cases[] = {
      {{"-h"}, help, "", 0},
      {{"--help"}, help, "", 0},
      {{"help"}, help, "", 0},
      {{"--uninstall", "--help"}, help, "", 0},  // help at once, even after other words
      {{"--help", "x"}, help, "", 0},
      {{"x", "--help"}, "", unknown("x"), 2},  // x is read first
      {{"--force"}, "", unknown("--force"), 2},
      {{"--uninstall=yes"}, "", unknown("--uninstall=yes"), 2},
      {{"--uninstall", "-u"}, "", unknown("-u"), 2},
      {{"HELP"}, "", unknown("HELP"), 2},
      {{""}, "", unknown(""), 2},
  };
  // The same results with and without rights show that the options are read before the rights
  // check; otherwise the second round would end with 77.
  for (bool root : {true, false}) {
    privileged_ = root;
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.words) + (root ? " as root" : " as a user"));
      Ran r = Cmd(c.words);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.code, c.code);
    }
  }
  // Neither launchctl nor the product's cleanup ran.
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_EQ(cleanups_, 0);
}

// The option tests compare with kCleanupHelp itself and so accept whatever it says. Only this
// literal notices a change in the wording.
TEST_F(CleanupCmdTest, HelpTextIsTheProducts) {
  EXPECT_EQ(kCleanupHelp,
            "Usage: rarorere cleanup [--uninstall]\n\nRemoves every firewall rule, traffic shaper and other system "
            "change Vorn Bandwidth Limiter's service\never made, even if the service is gone or crashed. Needs "
            "administrator rights (sudo on macOS and\nLinux, an elevated prompt on Windows). A running service is "
            "stopped first, since it would put\nits rules back; it starts again at the next boot unless you add "
            "--uninstall, which also removes\nthe service. Safe to run more than once.\n");
}

TEST_F(CleanupCmdTest, NotRootChangesNothing) {
  Installed();
  // Installing makes launchctl calls of its own, so the test compares counts instead of expecting
  // an empty list.
  const size_t callsBefore = runner_->Calls().size();
  privileged_ = false;
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"--uninstall"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Ran r = Cmd(words);
    EXPECT_EQ(r.code, 77);
    EXPECT_EQ(r.err, kNeedAdmin);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(runner_->Calls().size(), callsBefore);
  EXPECT_EQ(cleanups_, 0);
  EXPECT_TRUE(Exists(svc::plistPath(spec_, env_)));
  EXPECT_TRUE(running_);
}

TEST_F(CleanupCmdTest, NothingInstalledNothingStopped) {
  // Twice in a row: the second run finds nothing to undo and succeeds too.
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Ran r = Cmd({});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kRemovedAll);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(cleanups_, 2);
  // One print per run and no bootout: with neither a job file nor a running job, the command asks
  // once and leaves launchctl alone.
  EXPECT_THAT(runner_->Lines(), ElementsAre("launchctl print system/com.marrowfen.limiter",
                                            "launchctl print system/com.marrowfen.limiter"));
}

TEST_F(CleanupCmdTest, RunningServiceIsStoppedFirst) {
  Installed();
  onCleanup_ = [&](const base::LogFunc&) {
    // The service was stopped before the rules were removed.
    EXPECT_FALSE(running_);
    EXPECT_TRUE(Booted());
  };
  Ran r = Cmd({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kStopped + kRemovedAll);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cleanups_, 1);
  // Stopped only: the job stays, so it starts again at the next boot.
  EXPECT_TRUE(Exists(svc::plistPath(spec_, env_)));
  EXPECT_TRUE(Exists(svc::BinaryPath(spec_, env_)));

  // Installed but not running: still stopped (a bootout is harmless), and
  // said so.
  runner_->handler = nullptr;
  r = Cmd({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kStopped + kRemovedAll);
}

TEST_F(CleanupCmdTest, RunningWithoutAJobFileIsStoppedToo) {
  // Set without Installed(), so no job file exists and only the print reveals the job. Either
  // sign, a job file or a running job, is enough for a stop.
  running_ = true;
  Ran r = Cmd({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kStopped + kRemovedAll);
  EXPECT_TRUE(Booted());
}

TEST_F(CleanupCmdTest, UninstallRemovesTheServiceButKeepsItsSettings) {
  Installed();
  const std::string settings = svc::DataDir(spec_, env_) + "/config.json";
  svc::testing::WriteAll(settings, "{}");
  // Repeating the option is accepted and has the same effect as giving it once.
  Ran r = Cmd({"--uninstall", "--uninstall"});
  EXPECT_EQ(r.code, 0);
  // No "stopped" line: the service does not come back.
  EXPECT_EQ(r.out, kRemovedService + kRemovedAll);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(cleanups_, 1);
  EXPECT_FALSE(running_);
  // Everything the install put in place goes, including the token and the app record. The settings
  // and the log, checked below, outlive the service.
  for (const std::string& gone : {svc::plistPath(spec_, env_), svc::BinaryPath(spec_, env_),
                                  svc::TokenPath(spec_, env_), svc::appRecordPath(spec_, env_)}) {
    EXPECT_FALSE(Exists(gone)) << gone;
  }
  EXPECT_TRUE(Exists(settings));
  EXPECT_TRUE(Exists(svc::LogPath(spec_, env_)));

  // Again, with nothing left: still a success.
  r = Cmd({"--uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kRemovedService + kRemovedAll);
}

TEST_F(CleanupCmdTest, CleanupLogAndFailures) {
  Installed();
  // Debug lines are dropped; the others reach stderr as "level: message", in the order they were
  // logged.
  onCleanup_ = [](const base::LogFunc& log) {
    log("debug", "not shown");
    log("warn", "pfctl -X 123: token invalid");
    log("info", "removed 2 pipes");
  };
  // The two-line message shows that an error is printed as it is, with one prefix in front and one
  // newline at the end.
  cleanupErr_ = base::Error::New("darwin: pfctl -a com.apple/250.VornLimiter: exit status 1\ndnctl list: hung");
  Ran r = Cmd({});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kStopped);
  EXPECT_EQ(r.err,
            "warn: pfctl -X 123: token invalid\n"
            "info: removed 2 pipes\n"
            "cleanup incomplete: darwin: pfctl -a com.apple/250.VornLimiter: exit status 1\ndnctl list: hung\n");

  // With --uninstall the service is removed all the same, and said so.
  Installed();
  // Only the log lines are switched off; cleanupErr_ still holds the error from above, so this
  // cleanup fails too.
  onCleanup_ = nullptr;
  r = Cmd({"--uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, kRemovedService);
  EXPECT_EQ(r.err, "cleanup incomplete: " + cleanupErr_.message() + "\n");
  EXPECT_FALSE(Exists(svc::plistPath(spec_, env_)));
}

TEST_F(CleanupCmdTest, FailedStopAndRemovalAreReported) {
  Installed();
  // Rights lost after the command's own check: the stop and the removal
  // fail; the cleanup still runs between them.
  int checks = 0;
  // True for the first call only: checks goes 0, 1, 2, so the command's own check passes, while
  // those of the stop and of the removal fail.
  env_.privileged = [&] { return checks++ == 0; };
  cleanupErr_ = base::Error::New("anchor still loaded");
  Ran r = Cmd({"--uninstall"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "warning: stop the service: administrator rights are required\n"
            "cleanup incomplete: anchor still loaded\n"
            "remove the service: administrator rights are required\n");
  EXPECT_EQ(cleanups_, 1);
  EXPECT_TRUE(Exists(svc::plistPath(spec_, env_)));

  // Only the removal failing: the cleanup's success is not enough.
  checks = 0;
  cleanupErr_ = {};
  // The job file is still there, so the stop is tried, and warned about, although the job isn't
  // running.
  running_ = false;
  r = Cmd({"--uninstall"});
  EXPECT_EQ(r.code, 1);
  // With no cleanup error to report, the removal's error takes the "cleanup incomplete: " prefix.
  // In the run above it had a line of its own.
  EXPECT_EQ(r.err,
            "warning: stop the service: administrator rights are required\n"
            "cleanup incomplete: remove the service: administrator rights are required\n");
}

TEST_F(CleanupCmdTest, AppWithoutACleanupHasNothingToUndo) {
  // An app without a Cleanup counts as one whose cleanup succeeded, so the run still ends with 0
  // and the usual lines.
  app_.Cleanup = nullptr;
  Ran r = Cmd({"--uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kRemovedService + kRemovedAll);
}

}  // namespace
}  // namespace rr::app
