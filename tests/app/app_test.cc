/*
 * Checks the command line front end of an engine program and its handling of shutdown signals,
 * mostly by comparing whole outputs with exact expected text. The early tests cover flag lookup,
 * usage text and the dispatch of command words, with the standard streams redirected into strings.
 * The middle ones check the log format, the hello record and a server whose setup fails. The last
 * ones raise real signals in the test process, so they depend on its signal dispositions, and
 * those that install handlers through a stop function or a wrapped run check that the previous
 * handler returns.
 */
#include "app/app.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/shutdown.h"
#include "base/json.h"

namespace rr::app {
namespace {

using ::testing::HasSubstr;

// The app most tests share. The uneven blanks in Usage are deliberate: the usage test expects them
// to come out untouched. Fields not set here keep their defaults, which is why the paths in the
// service status row below have an empty name part, as in "/var/run/.sock".
App testApp() {
  App app;
  app.Spec.Name = "tool";
  app.Name = "Test engine";
  app.Usage = "  tool extra   more";
  return app;
}

// Runs `run` with standard output and error captured.
struct Ran {
  std::string out, err;
  int code;
};
// Swaps the buffers behind std::cout and std::cerr, so only text written through these two streams
// is captured; a direct write to the file descriptors would bypass it.
Ran runCaptured(const std::vector<std::string>& args, const App& app) {
  std::ostringstream out, err;
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_err = std::cerr.rdbuf(err.rdbuf());
  int code = run(args, app);
  // The old buffers go back before the local streams are destroyed; otherwise std::cout and
  // std::cerr would keep pointing at dead buffers.
  std::cout.rdbuf(old_out);
  std::cerr.rdbuf(old_err);
  return {out.str(), err.str(), code};
}

TEST(FlagValueTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string want;
  };
  // A name matches as a whole word or when directly followed by "=", so "--username=3" gives
  // nothing for "--user". The value starts after the first "=", so "--user=a=b" gives "a=b".
  std::vector<Case> cases = {
      {{"--user=501", "--app", "/Applications/X.app"}, "--user", "501"},
      {{"--user=501", "--app", "/Applications/X.app"}, "--app", "/Applications/X.app"},
      {{"--user"}, "--user", ""},
      {{"--user="}, "--user", ""},
      {{"--user=", "--user", "7"}, "--user", "7"},  // an empty value does not count; the search goes on
      {{"--user", "--app"}, "--user", "--app"},      // the next word, whatever it looks like
      {{"--user", "1", "--user=2"}, "--user", "1"},  // the first form wins
      {{"--user=2", "--user", "1"}, "--user", "2"},
      {{"--username=3"}, "--user", ""},
      {{"--user=a=b"}, "--user", "a=b"},
      {{}, "--user", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(flagValue(c.args, c.name), c.want);
  }
}

TEST(HasFlagTest, ExactWordsOnly) {
  EXPECT_TRUE(hasFlag({"x", "--purge"}, "--purge"));
  EXPECT_TRUE(hasFlag({"--purge", "y"}, "--purge"));
  EXPECT_FALSE(hasFlag({"--purge=yes"}, "--purge"));
  EXPECT_FALSE(hasFlag({"--PURGE"}, "--purge"));
  EXPECT_FALSE(hasFlag({}, "--purge"));
}

TEST(UsageTest, BuiltInLinesThenTheAppsOwn) {
  std::ostringstream w;
  usage(w, testApp());
  // The version is spelled out here, in the "-v" row and in the hello record, so a new version
  // number means changing all three.
  EXPECT_EQ(w.str(),
            "Test engine 1.0.0\n\nUsage:\n  tool serve --stdio\n"
            "  tool service run|install --user <uid/SID> [--app <path>]|uninstall [--purge]|stop|status\n"
            "  tool version\n  tool extra   more\n");
  // With no usage of its own the app adds nothing, not even an empty line, after the version line.
  App plain = testApp();
  plain.Usage.clear();
  std::ostringstream w2;
  usage(w2, plain);
  EXPECT_THAT(w2.str(), ::testing::EndsWith("  tool version\n"));
}

TEST(RunTest, Dispatch) {
  App app = testApp();
  std::vector<std::string> seen;
  // The handler gets the words after the command, and its result becomes the exit code: 42 is
  // returned unchanged.
  app.Commands["extra"] = [&](const std::vector<std::string>& rest) {
    seen = rest;
    std::cout << "extra ran\n";
    return 42;
  };
  std::ostringstream u;
  usage(u, app);
  const std::string usage_text = u.str();

  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  // Usage that was asked for, or shown for an empty command line, goes to standard output with
  // code 0; after a mistake it goes to standard error with code 2. An unknown word is quoted with
  // control characters escaped, and "service nope" reports "service", the word looked up among the
  // app's commands.
  std::vector<Case> cases = {
      {{}, usage_text, "", 0},
      {{"help"}, usage_text, "", 0},
      {{"-v"}, "Test engine 1.0.0 (darwin/amd64)\n", "", 0},
      {{"extra", "a", "--b"}, "extra ran\n", "", 42},
      {{"EXTRA"}, "", "unknown command \"EXTRA\"\n\n" + usage_text, 2},
      {{"bad\x01"}, "", "unknown command \"bad\\x01\"\n\n" + usage_text, 2},
      {{"service"}, "", usage_text, 2},
      {{"service", "nope"}, "", "unknown command \"service\"\n\n" + usage_text, 2},
      // Nothing installed on the build machine, no launchctl to ask.
      {{"service", "status"},
       R"({"binary":"/Library/PrivilegedHelperTools/","installed":false,"running":false,"socket":"/var/run/.sock",)"
       R"("token":"/Library/Application Support//token"})"
       "\n",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = runCaptured(c.args, app);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
  }
  // Checked after the loop because only the "extra" row runs the handler; the command word itself
  // is not passed on.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "--b"}));
}

TEST(RunTest, UnknownServiceWordGoesToTheAppsCommands) {
  App app = testApp();
  std::vector<std::string> seen;
  // The built-in service words are tried first; "frob" is none of them, so the app's own "service"
  // command receives it as the first argument.
  app.Commands["service"] = [&](const std::vector<std::string>& rest) {
    seen = rest;
    return 5;
  };
  EXPECT_EQ(runCaptured({"service", "frob", "x"}, app).code, 5);
  EXPECT_EQ(seen, (std::vector<std::string>{"frob", "x"}));
}

TEST(CLILogTest, DropsDebug) {
  std::ostringstream w;
  base::LogFunc log = CLILog(w);
  log("debug", "hidden");
  log("warn", "pf is busy");
  log("error", "gone");
  EXPECT_EQ(w.str(), "warn: pf is busy\nerror: gone\n");
}

TEST(ModeTest, Text) {
  EXPECT_EQ(ModeText(ModeChild), "child");
  EXPECT_EQ(ModeText(ModeService), "service");
  EXPECT_EQ(static_cast<int>(ModeService), 1);
  EXPECT_EQ(ErrNeedAdmin.message(), "administrator rights are required");
  // The match follows the wrapped error, not the text, so callers can add context to the message
  // and still have the cause recognized.
  EXPECT_TRUE(base::Is(base::Error::Wrap("install: administrator rights are required", ErrNeedAdmin), ErrNeedAdmin));
}

TEST(HelloTest, RecordHasExactlyTheKeysSorted) {
  // The full text is compared, so an added, missing or reordered key fails. The pid and the
  // privilege flag are taken from the test process, which lets it pass both as root and as a
  // normal user.
  rpc::Reply r = helloRecord(testApp(), ModeService);
  EXPECT_EQ(r.json(), std::string(R"({"arch":"amd64","mode":"service","name":"Test engine","os":"darwin","pid":)") +
                          std::to_string(::getpid()) + R"(,"privileged":)" + (::geteuid() == 0 ? "true" : "false") +
                          R"(,"version":"1.0.0"})");
}

TEST(ServeTest, SetupFailureIsLoggedAndReturnsOne) {
  App app = testApp();
  std::shared_ptr<rpc::Server> hooked;
  base::ContextPtr setup_ctx;
  app.Setup = [&](const base::ContextPtr& ctx, const std::shared_ptr<rpc::Server>& srv,
                  Mode mode) -> base::Result<Teardown> {
    // Kept beyond the call, so the test can check afterwards that a failed setup leaves the
    // context cancelled.
    setup_ctx = ctx;
    EXPECT_EQ(srv, hooked);  // the hook ran first, with the same server
    EXPECT_EQ(mode, ModeChild);
    return base::Error::New("no backend");
  };
  base::Logger log = base::Logger::Capture();
  int code = serve(log, ModeChild, nullptr, [&](const std::shared_ptr<rpc::Server>& s) { hooked = s; }, app);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"setup: no backend"});
  ASSERT_TRUE(setup_ctx);
  EXPECT_TRUE(setup_ctx->Done());
  // The hello record reached the server.
  ASSERT_TRUE(hooked && hooked->Info);
  EXPECT_THAT(std::string(hooked->Info().json()), HasSubstr(R"("mode":"child","name":"Test engine")"));
}

TEST(ShutdownSignalsTest, LaterSignals) {
  struct Case {
    int first, sig;
    std::string line;
    bool exit;
  };
  // No signal is raised here: the decision is a plain function of the signal that began the
  // shutdown and the later one. In these rows a later interrupt or terminate forces the exit,
  // while a later hang-up does not, whichever came first.
  std::vector<Case> cases = {
      {SIGINT, SIGTERM, "terminated after interrupt: exiting without finishing the cleanup", true},
      {SIGINT, SIGINT, "interrupt again: exiting without finishing the cleanup", true},
      {SIGHUP, SIGINT, "interrupt after hangup: exiting without finishing the cleanup", true},
      {SIGHUP, SIGHUP, "hangup again: the terminal's second hang-up, not a second request; the cleanup goes on",
       false},
      {SIGTERM, SIGHUP,
       "hangup after terminated: a hang-up never cuts the cleanup short (a closing terminal sends two); the cleanup "
       "goes on",
       false},
  };
  for (const auto& c : cases) {
    LaterSignal got = laterSignal(c.first, c.sig);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.exit, c.exit) << c.line;
  }
}

// The in-process signal tests send hang-ups only where a handler is sure to
// be installed, and check that the old disposition comes back.
TEST(ShutdownSignalsTest, FirstHangUpCancelsAndTheStopRestoresTheDisposition) {
  struct sigaction before = {};
  // A null new action only queries the current disposition, leaving it as it is.
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &before), 0);
  std::vector<int> caught = caughtSignals();
  // When hang-ups are ignored, as under nohup, no cancellation would follow the raise and the wait
  // below would run out.
  if (std::find(caught.begin(), caught.end(), SIGHUP) == caught.end()) GTEST_SKIP() << "hang-up ignored";

  base::Logger log = base::Logger::Capture();
  auto [ctx, stop] = WithShutdownSignals(base::Background(), [&](std::string_view l) { log.Print(l); });
  EXPECT_FALSE(ctx->Done());
  ::raise(SIGHUP);
  // Waiting here makes sure the first hang-up has been acted on before the second is raised, so
  // the two are told apart.
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(5)));
  ::raise(SIGHUP);  // a second hang-up: logged, the process goes on
  // The second line may be logged after raise has returned, so this polls for up to 500 times 2
  // ms, about one second.
  for (int i = 0; i < 500 && log.Lines().size() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop();
  // A second stop must be harmless.
  stop();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "hangup: stopping (releasing everything the engine holds)",
                "hangup again: the terminal's second hang-up, not a second request; the cleanup goes on"}));
  struct sigaction after = {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(ShutdownSignalsTest, StopCancelsWithoutASignal) {
  auto [ctx, stop] = WithShutdownSignals(base::Background(), nullptr);
  EXPECT_FALSE(ctx->Done());
  // Stopping cancels the context by itself, so work waiting on it ends even when no signal came.
  stop();
  EXPECT_TRUE(ctx->Done());
}

TEST(RunUntilSignalTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  std::vector<int> caught = caughtSignals();
  if (std::find(caught.begin(), caught.end(), SIGTERM) == caught.end()) GTEST_SKIP() << "terminate ignored";
  struct sigaction before = {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  base::Error err = RunUntilSignal([](const base::ContextPtr& ctx) -> base::Error {
    ::raise(SIGTERM);
    // A timeout returns a different message, which the comparison after the run then reports.
    if (!ctx->WaitFor(std::chrono::seconds(5))) return base::Error::New("not cancelled");
    ::raise(SIGTERM);  // absorbed: the process goes on
    // Leaves time for the second signal to take effect while the function is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return base::Error::New("finished");
  });
  EXPECT_EQ(err.message(), "finished");
  struct sigaction after = {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(BrokenPipeTest, WriteReturnsAnError) {
  // Without this, writing to a pipe with no reader would raise SIGPIPE, whose default action ends
  // the whole test process.
  IgnoreBrokenPipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared so that a stale value cannot pass for the error of the write.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace rr::app
