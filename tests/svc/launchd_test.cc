/*
 * Exercises the launchd side of the service in three layers: the text it builds (escaped XML,
 * paths, the job file), the changes it makes to a machine, and the runner that starts real
 * programs. The middle layer works in a temporary root, with a fake runner that records the
 * launchctl calls, so a test can compare commands with the files on disk. The fixture's env_ reads
 * privileged_ and self_ when asked, so changing either member affects the next operation. An error
 * object tests true when something failed, which makes ASSERT_FALSE around an operation mean that
 * it succeeded.
 */
#include "svc/launchd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc/apprecord.h"
#include "svc/paths.h"
#include "svc/token.h"
#include "svc_fixture.h"
#include "svc/expected_job_file.h"

namespace rr::svc {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using testing::Mode;
using testing::ReadAll;
using testing::SvcTest;

TEST(XmlEscapeTest, Cases) {
  // Escaping does not look for entities already present: the ampersand of "&amp;" is escaped
  // again, giving "&amp;amp;". An apostrophe, a tab and a newline pass through unchanged, and
  // empty input stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"&amp;", "&amp;amp;"},
      {"it's\t\n", "it's\t\n"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(xmlEscape(in), want) << in;
}

TEST(PathsTest, BuiltFromTheLabel) {
  // Only Label is set, because it alone determines these paths. Without an Env the results carry
  // no root prefix.
  Spec spec;
  spec.Label = "com.marrowfen.limiter";
  EXPECT_EQ(BinaryPath(spec), "/Library/PrivilegedHelperTools/com.marrowfen.limiter");
  EXPECT_EQ(plistPath(spec), "/Library/LaunchDaemons/com.marrowfen.limiter.plist");
  EXPECT_EQ(LogPath(spec), "/Library/Logs/com.marrowfen.limiter.log");
  EXPECT_EQ(DataDir(spec), "/Library/Application Support/com.marrowfen.limiter");
  EXPECT_EQ(SocketAddress(spec), "/var/run/com.marrowfen.limiter.sock");
  EXPECT_EQ(TokenPath(spec), "/Library/Application Support/com.marrowfen.limiter/token");
  EXPECT_EQ(appRecordPath(spec), "/Library/Application Support/com.marrowfen.limiter/app.json");
}

TEST(JobFileTest, ByteExact) {
  Spec spec;
  spec.Label = "com.marrowfen.limiter";
  spec.Args = {"service", "run"};
  // The whole text is compared, white space included, so a change to the job file's layout has to
  // be made in kExpectedJobFile too.
  EXPECT_EQ(jobFile(spec), rr::testing::kExpectedJobFile);
}

TEST(JobFileTest, LabelAndArgumentsEscaped) {
  Spec spec;
  spec.Label = "a&b";
  spec.Args = {"say \"x\"", "<y>"};
  std::string job = jobFile(spec);
  // The label reaches the file in three places: as its own entry, inside the program path and
  // inside the log path. Each has to be escaped, and the tabs in the expected text pin the nesting
  // depth as well.
  EXPECT_THAT(job, ::testing::HasSubstr("\t<string>a&amp;b</string>\n"));
  EXPECT_THAT(job, ::testing::HasSubstr("\t\t<string>/Library/PrivilegedHelperTools/a&amp;b</string>\n"));
  EXPECT_THAT(job, ::testing::HasSubstr("\t\t<string>say &quot;x&quot;</string>\n\t\t<string>&lt;y&gt;</string>\n"));
  EXPECT_THAT(job, ::testing::HasSubstr("<string>/Library/Logs/a&amp;b.log</string>"));
}

class LaunchdTest : public SvcTest {};

TEST_F(LaunchdTest, InstallInOrder) {
  // Each launchctl call sees what the steps before it left.
  std::vector<bool> plist_at_call;
  // The handler runs in the middle of Install, once per launchctl call, so it can sample the disk
  // between steps that are otherwise over by the time Install returns.
  runner_->handler = [&](const testing::Call&) {
    plist_at_call.push_back(Exists(plistPath(spec_, env_)));
    return base::CommandResult{};
  };
  ASSERT_FALSE(Install("501", spec_, env_));
  EXPECT_THAT(runner_->Lines(),
              ElementsAre("launchctl bootout system/com.marrowfen.limiter",
                          "launchctl bootstrap system " + P("/Library/LaunchDaemons/com.marrowfen.limiter.plist"),
                          "launchctl enable system/com.marrowfen.limiter",
                          "launchctl kickstart -k system/com.marrowfen.limiter"));
  // The first false belongs to bootout: an old job is unloaded before the new plist is written.
  // Bootstrap, enable and kickstart then find the file in place.
  EXPECT_THAT(plist_at_call, ElementsAre(false, true, true, true));

  const std::string bin = P("/Library/PrivilegedHelperTools/com.marrowfen.limiter");
  EXPECT_EQ(ReadAll(bin), ReadAll(self_));
  EXPECT_EQ(Mode(bin), 0755u);
  // The ".new" name beside the binary must be gone once the install has succeeded.
  EXPECT_FALSE(Exists(bin + ".new"));
  EXPECT_EQ(ReadAll(plistPath(spec_, env_)), jobFile(spec_, env_));
  EXPECT_EQ(Mode(plistPath(spec_, env_)), 0644u);
  EXPECT_EQ(Mode(DataDir(spec_, env_)), 0755u);
  // Mode() returns permission bits only, so stat is called directly where the owner matters.
  // Masking with 07777 drops the file type: a regular file's 0100600 becomes 0600.
  struct stat st {};
  ASSERT_EQ(::stat(TokenPath(spec_, env_).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(LogPath(spec_, env_).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The log belongs to root and the admin group. With 0640 the group may read it and other users
  // may not.
  EXPECT_EQ(st.st_gid, adminGID());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LaunchdTest, InstallTwiceLeavesTheSecondToken) {
  ASSERT_FALSE(Install("501", spec_, env_));
  std::string first = ReadToken(spec_, env_);
  // Installing over an existing installation has to succeed, and both the token and its owner must
  // then come from the second call.
  ASSERT_FALSE(Install("502", spec_, env_));
  EXPECT_NE(ReadToken(spec_, env_), first);
  EXPECT_EQ(*tokenOwner(spec_, env_), 502u);
}

TEST_F(LaunchdTest, InstallRejectsBadUsers) {
  // These cover letters, no digits, signs, trailing text and range. 4294967295 is the largest
  // 32-bit value, which chown takes as "leave the owner alone" and so cannot name a user; the last
  // value does not fit in 64 bits either.
  for (std::string uid : {"abc", "", "-1", "+5", "5x", "4294967295", "99999999999999999999"}) {
    SCOPED_TRACE(uid);
    base::Error err = Install(uid, spec_, env_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "--user must be a numeric uid on macOS, got \"" + uid + "\"");
  }
  // Checked once after the loop, this covers all the refused values: the uid is examined before
  // any command runs or the binary is copied.
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_FALSE(Exists(BinaryPath(spec_, env_)));
}

TEST_F(LaunchdTest, EveryChangeNeedsAdminFirst) {
  privileged_ = false;
  ASSERT_FALSE(PrepareDataDir(spec_, env_).error);  // needs no rights
  // "install abc" has both a bad uid and no rights. It must report the missing rights, which shows
  // that this check comes before the uid is parsed.
  const std::pair<std::string, std::function<base::Error()>> ops[] = {
      {"install abc", [&] { return Install("abc", spec_, env_); }},
      {"install", [&] { return Install("501", spec_, env_); }},
      {"uninstall", [&] { return Uninstall(false, spec_, env_); }},
      {"purge", [&] { return Uninstall(true, spec_, env_); }},
      {"retire", [&] { return Retire(spec_, env_); }},
      {"stop", [&] { return Stop(spec_, env_); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    base::Error err = op();
    EXPECT_TRUE(base::Is(err, base::ErrNeedAdmin));
    EXPECT_EQ(err.message(), "administrator rights are required");
  }
  EXPECT_TRUE(runner_->Calls().empty());
  // PrepareDataDir made this folder above, so its survival shows that the refused purge deleted
  // nothing.
  EXPECT_TRUE(Exists(DataDir(spec_, env_)));
  EXPECT_FALSE(Exists(BinaryPath(spec_, env_)));
}

TEST_F(LaunchdTest, BootstrapFailureCarriesLaunchctlsMessage) {
  runner_->handler = [](const testing::Call& c) {
    // Only bootstrap fails, after bootout has succeeded. The expected message joins the step, the
    // exit error and the stderr text with its surrounding white space trimmed.
    if (c.args[0] == "bootstrap") {
      return base::CommandResult{"", "  Bootstrap failed: 5: Input/output error\n", base::Error::New("exit status 5")};
    }
    return base::CommandResult{};
  };
  base::Error err = Install("501", spec_, env_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "launchctl bootstrap: exit status 5: Bootstrap failed: 5: Input/output error");
  EXPECT_EQ(runner_->Calls().size(), 2u);  // no enable, no kickstart
}

TEST_F(LaunchdTest, InstallStepFailures) {
  // No engine to copy.
  self_ = root_ + "/missing-engine";
  base::Error err = Install("501", spec_, env_);
  ASSERT_TRUE(err);
  // Only the start is compared, which leaves the system's own wording of the open failure out of
  // the test.
  EXPECT_THAT(err.message(), ::testing::StartsWith("copy the engine: open " + self_));
  self_ = root_ + "/engine";

  // The engine path unknown.
  env_.selfPath = []() -> base::Result<std::string> { return base::Error::New("cannot find executable path"); };
  err = Install("501", spec_, env_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot find executable path");
}

TEST_F(LaunchdTest, LogIsNeverFollowedThroughALink) {
  const std::string victim = root_ + "/victim";
  testing::WriteAll(victim, "keep");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  // The link sits where the log belongs and points at a file with mode 0600. Following it would
  // show up as a changed mode or changed contents, so both are checked after the failed install.
  ASSERT_EQ(::symlink(victim.c_str(), LogPath(spec_, env_).c_str()), 0);
  base::Error err = Install("501", spec_, env_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("prepare the service log: open "));
  EXPECT_EQ(Mode(victim), 0600u);
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_FALSE(Exists(plistPath(spec_, env_)));  // the job is not written
}

TEST_F(LaunchdTest, SecureLogKeepsContentsAndFixesMode) {
  const std::string log = LogPath(spec_, env_);
  testing::WriteAll(log, "old line\n");
  ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
  // An existing log is kept, not truncated, while its mode goes from 0666 to 0640.
  ASSERT_FALSE(secureLog(log));
  EXPECT_EQ(ReadAll(log), "old line\n");
  EXPECT_EQ(Mode(log), 0640u);
}

TEST_F(LaunchdTest, UninstallKeepsLogAndDataUnlessPurged) {
  // The second round installs over the data folder that the first one kept, so the purge also
  // meets files from an earlier installation.
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    ASSERT_FALSE(Install("501", spec_, env_));
    // An ordinary empty file takes the place of the socket, since removal is all that is checked.
    testing::WriteAll(SocketAddress(spec_, env_), "");
    testing::WriteAll(appRecordPath(spec_, env_), "{}");
    testing::WriteAll(DataDir(spec_, env_) + "/config.json", "{}");
    ASSERT_FALSE(Uninstall(purge, spec_, env_));
    EXPECT_EQ(runner_->Lines().back(), "launchctl bootout system/com.marrowfen.limiter");
    for (const std::string& gone : {plistPath(spec_, env_), BinaryPath(spec_, env_), SocketAddress(spec_, env_),
                                    TokenPath(spec_, env_), appRecordPath(spec_, env_)}) {
      EXPECT_FALSE(Exists(gone)) << gone;
    }
    // The token and the app record go in both rounds, but config.json and the folder itself go
    // only with purge. The log outlives both.
    EXPECT_EQ(Exists(DataDir(spec_, env_) + "/config.json"), !purge);
    EXPECT_EQ(Exists(DataDir(spec_, env_)), !purge);
    EXPECT_TRUE(Exists(LogPath(spec_, env_)));
  }
  // Nothing installed: still fine.
  EXPECT_FALSE(Uninstall(true, spec_, env_));
}

TEST_F(LaunchdTest, RetireRemovesFilesBeforeItsBootout) {
  ASSERT_FALSE(Install("501", spec_, env_));
  testing::WriteAll(DataDir(spec_, env_) + "/config.json", "{}");
  // Starting from true makes the test fail if the handler is never called, not only if a file is
  // still there.
  bool files_left_at_bootout = true;
  runner_->handler = [&](const testing::Call&) {
    files_left_at_bootout = Exists(plistPath(spec_, env_)) || Exists(BinaryPath(spec_, env_)) ||
                            Exists(TokenPath(spec_, env_));
    // Here launchctl's text arrives on stdout, and it must still end up in the error. Retire
    // reports the failed bootout even though the files are already gone.
    return base::CommandResult{"Boot-out failed: 3: No such process\n", "", base::Error::New("exit status 3")};
  };
  base::Error err = Retire(spec_, env_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "launchctl bootout: exit status 3: Boot-out failed: 3: No such process");
  EXPECT_FALSE(files_left_at_bootout);
  EXPECT_TRUE(Exists(DataDir(spec_, env_) + "/config.json"));
  EXPECT_TRUE(Exists(LogPath(spec_, env_)));
  // With no handler the runner answers success again, so this second Retire shows that files
  // already removed are no error.
  runner_->handler = nullptr;
  EXPECT_FALSE(Retire(spec_, env_));
}

TEST_F(LaunchdTest, StopKeepsTheJob) {
  ASSERT_FALSE(Install("501", spec_, env_));
  // Stop tolerates a failing bootout, where Retire returns it as an error.
  runner_->handler = [](const testing::Call&) { return testing::Failed("exit status 3"); };
  EXPECT_FALSE(Stop(spec_, env_));
  EXPECT_EQ(runner_->Lines().back(), "launchctl bootout system/com.marrowfen.limiter");
  EXPECT_TRUE(Exists(plistPath(spec_, env_)));
}

TEST_F(LaunchdTest, Query) {
  privileged_ = false;  // needs no rights
  ServiceState st = Query(spec_, env_);
  EXPECT_FALSE(st.installed);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.binary, P("/Library/PrivilegedHelperTools/com.marrowfen.limiter"));
  EXPECT_EQ(runner_->Lines().back(), "launchctl print system/com.marrowfen.limiter");

  // The content is not a valid plist: installed depends on the file being there, not on what it
  // says.
  testing::WriteAll(plistPath(spec_, env_), "x");
  struct Case {
    std::string output;
    bool fails;
    bool running;
  };
  // "not running" must not count as running although it contains the word, and a failed print
  // means not running whatever its output claims.
  const Case cases[] = {
      {"system/com.marrowfen.limiter = {\n\tstate = running\n}\n", false, true},
      {"\tstate = not running\n", false, false},
      {"\tstate = running\n", true, false},
  };
  for (const auto& c : cases) {
    runner_->handler = [&](const testing::Call&) {
      return base::CommandResult{c.output, "", c.fails ? base::Error::New("exit status 113") : base::Error()};
    };
    st = Query(spec_, env_);
    EXPECT_TRUE(st.installed);
    EXPECT_EQ(st.running, c.running) << c.output;
  }
}

TEST_F(LaunchdTest, PrepareDataDirAndLogWriter) {
  Prepared p = PrepareDataDir(spec_, env_);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(p.warning, "");
  EXPECT_EQ(Mode(DataDir(spec_, env_)), 0755u);

  auto w = LogWriter(spec_, env_);
  ASSERT_TRUE(w.ok());
  // Success here comes with an empty optional. The call still has an effect: the log now exists
  // with mode 0640.
  EXPECT_FALSE(w->has_value());
  EXPECT_EQ(Mode(LogPath(spec_, env_)), 0640u);

  std::filesystem::remove(LogPath(spec_, env_));
  ASSERT_EQ(::symlink("/etc/passwd", LogPath(spec_, env_).c_str()), 0);
  // A link at the log path makes LogWriter fail while privileged. Without rights the same link is
  // still there, yet the call succeeds.
  EXPECT_FALSE(LogWriter(spec_, env_).ok());
  privileged_ = false;  // not root: nothing to prepare
  EXPECT_TRUE(LogWriter(spec_, env_).ok());
}

TEST(ToolRunnerTest, FindsProgramsThroughTheSearchPath) {
  base::CommandRunner r(ToolOptions());
  // The lookup has to get past a relative entry and a missing folder before it finds sh.
  r.searchPath = "relative:/nonexistent:/bin:/usr/bin";
  base::CommandResult out = r.Run(base::Background(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.message(), "exit status 3");
  out = r.Run(base::Background(), "sh", {"-c", "echo out; echo err >&2"});
  EXPECT_EQ(out.out, "out\n");
  EXPECT_FALSE(out.error);

  base::CancelPair limited = base::WithTimeout(base::Background(), std::chrono::milliseconds(20));
  // The exec replaces the shell with sleep, so the kill hits the sleeping process itself and no
  // child is left holding the output pipes. The 20 ms limit ends a sleep of 5 s.
  out = r.Run(limited.ctx, "sh", {"-c", "exec sleep 5"});
  limited.cancel();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.message(), "context deadline exceeded (signal: killed)");
  EXPECT_TRUE(base::Is(out.error, base::ErrDeadlineExceeded));

  r.searchPath = "/nonexistent";
  // The failed lookup is reported through the result's error, like a failed run, and names the
  // program and not the searched folders.
  out = r.Run(base::Background(), "launchctl", {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.message(), "exec: \"launchctl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace rr::svc
