// The layer's tool runner: real programs (the system shell), their output, their errors,
// deadlines and the environment they see.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "sysnet/runner.h"

namespace rr::sysnet {
namespace {

using std::chrono::milliseconds;

// Runs real programs, mostly through the shell, to pin down what a CommandRunner built from
// ToolOptions returns: the output so far, and an error that names how the run ended, followed by
// standard error. Each test makes its own runner because timeout, toolPaths and environment are
// set on the object. Sleeps last far longer than the deadlines, so a missed kill shows up as a
// wrong result.
base::CommandResult sh(base::CommandRunner& r, const std::string& script,
                       const base::ContextPtr& ctx = base::Background()) {
  return r.Run(ctx, "/bin/sh", {"-c", script});
}

TEST(ToolRunnerTest, OutputAndFailures) {
  struct Case {
    std::string script, out, err;
  };
  // Standard error is trimmed at its ends only: "  bad\n thing \n" becomes "bad\n thing". Output
  // written before a failure is kept, and with no standard error the message has no colon part.
  const std::vector<Case> cases = {
      {"printf 'gateway: 1.2.3.4\\n'", "gateway: 1.2.3.4\n", ""},
      {"printf out; printf '  bad\\n thing \\n' >&2; exit 3", "out", "exit status 3: bad\n thing"},
      {"echo nothing to say >&2", "", ""},  // a clean exit ignores standard error
      {"printf half; kill -TERM $$", "half", "signal: terminated"},
  };
  base::CommandRunner r{ToolOptions()};
  for (const Case& c : cases) {
    base::CommandResult res = sh(r, c.script);
    EXPECT_EQ(res.out, c.out) << c.script;
    EXPECT_EQ(res.error.message(), c.err) << c.script;
  }
}

TEST(ToolRunnerTest, MissingProgram) {
  base::CommandRunner r{ToolOptions()};
  base::CommandResult res = r.Run(base::Background(), "/nonexistent/route", {"-n"});
  ASSERT_TRUE(res.error);
  EXPECT_NE(res.error.message().find("/nonexistent/route"), std::string::npos) << res.error.message();
  r.toolPaths["/sbin/route"] = "/nonexistent/sim-route";
  res = r.Run(base::Background(), "/sbin/route", {});
  ASSERT_TRUE(res.error);
  // The error names the replacement that was tried, not the path asked for.
  EXPECT_NE(res.error.message().find("/nonexistent/sim-route"), std::string::npos) << res.error.message();
}

TEST(ToolRunnerTest, ToolPathsReplaceThePrograms) {
  base::CommandRunner r{ToolOptions()};
  r.toolPaths["/sbin/route"] = "/bin/echo";
  base::CommandResult res = r.Run(base::Background(), "/sbin/route", {"get", "default"});
  EXPECT_FALSE(res.error);
  // echo prints just its arguments, so this shows they pass through unchanged.
  EXPECT_EQ(res.out, "get default\n");
}

TEST(ToolRunnerTest, DeadlineKillsWithTheReasonFirst) {
  base::CommandRunner r{ToolOptions()};
  r.timeout = milliseconds(150);
  auto start = std::chrono::steady_clock::now();
  // exec turns the shell into sleep, so the kill hits the sleeping process itself and no child is
  // left holding the output open.
  base::CommandResult res = sh(r, "echo partial; echo still waiting >&2; exec sleep 30");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(res.out, "partial\n");
  EXPECT_EQ(res.error.message(), "context deadline exceeded (signal: killed): still waiting");
  // The cause stays wrapped inside the longer message, so callers can test for it without
  // comparing text.
  EXPECT_TRUE(base::Is(res.error, base::ErrDeadlineExceeded));

  res = sh(r, "exec sleep 30");
  EXPECT_EQ(res.error.message(), "context deadline exceeded (signal: killed)");
}

TEST(ToolRunnerTest, TheCallersDeadlineAndCancellationWin) {
  base::CommandRunner r{ToolOptions()};
  // With an hour here, only the caller's context can end these runs.
  r.timeout = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(150));
  base::CommandResult res = sh(r, "exec sleep 30", ctx);
  EXPECT_EQ(res.error.message(), "context deadline exceeded (signal: killed)");
  cancel();

  auto [cctx, ccancel] = base::WithCancel(base::Background());
  // The copy has a name of its own because C++17 lambdas cannot capture a structured binding
  // directly.
  std::thread t([c = ccancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  res = sh(r, "exec sleep 30", cctx);
  t.join();
  EXPECT_EQ(res.error.message(), "context canceled (signal: killed)");
  EXPECT_TRUE(base::Is(res.error, base::ErrCanceled));

  // Already cancelled: nothing starts.
  res = sh(r, "echo ran", cctx);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.error.message(), "context canceled");
}

TEST(ToolRunnerTest, DefaultTimeoutIsAMinute) { EXPECT_EQ(kToolTimeout, std::chrono::seconds(60)); }

TEST(ToolRunnerTest, EnvironmentForcesEnglishMessages) {
  base::CommandRunner r{ToolOptions()};
  r.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=de_DE.UTF-8", "LC_MESSAGES=de_DE",
                                           "KEEP=1"};
  // env is run without a shell, which could add variables of its own.
  base::CommandResult res = r.Run(base::Background(), "/usr/bin/env", {});
  ASSERT_FALSE(res.error) << res.error.message();
  // LC_ALL would override LC_MESSAGES, so it is removed and its value moves to LANG and LC_CTYPE,
  // keeping the character set. The old LC_MESSAGES gives way to C, and unrelated variables keep
  // their order.
  EXPECT_EQ(res.out, "PATH=/usr/bin:/bin\nKEEP=1\nLANG=de_DE.UTF-8\nLC_CTYPE=de_DE.UTF-8\nLC_MESSAGES=C\n");
}

TEST(ToolRunnerTest, EndlessOutputStaysBounded) {
  base::CommandRunner r{ToolOptions()};
  r.timeout = milliseconds(300);
  base::CommandResult res = sh(r, "exec yes");
  EXPECT_TRUE(base::Is(res.error, base::ErrDeadlineExceeded));
  EXPECT_LE(res.out.size(), kOutputCap);
  EXPECT_GT(res.out.size(), 0u);
  res = sh(r, "exec yes >&2");
  // The extra 100 bytes leave room for the reason and signal text before the capped standard
  // error, 44 characters here.
  EXPECT_LE(res.error.message().size(), kErrorCap + 100);
}

}  // namespace
}  // namespace rr::sysnet
