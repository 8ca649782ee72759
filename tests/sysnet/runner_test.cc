// ExecRunner: real programs (the system shell), their output, their errors,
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

RunResult sh(ExecRunner& r, const std::string& script, const base::ContextPtr& ctx = base::Background()) {
  return r.Run(ctx, "/bin/sh", {"-c", script});
}

TEST(ExecRunnerTest, OutputAndFailures) {
  struct Case {
    std::string script, out, err;
  };
  const std::vector<Case> cases = {
      {"printf 'gateway: 1.2.3.4\\n'", "gateway: 1.2.3.4\n", ""},
      {"printf out; printf '  bad\\n thing \\n' >&2; exit 3", "out", "exit status 3: bad\n thing"},
      {"echo nothing to say >&2", "", ""},  // a clean exit ignores standard error
      {"printf half; kill -TERM $$", "half", "signal: terminated"},
  };
  ExecRunner r;
  for (const Case& c : cases) {
    RunResult res = sh(r, c.script);
    EXPECT_EQ(res.out, c.out) << c.script;
    EXPECT_EQ(res.err.message(), c.err) << c.script;
  }
}

TEST(ExecRunnerTest, MissingProgram) {
  ExecRunner r;
  RunResult res = r.Run(base::Background(), "/nonexistent/route", {"-n"});
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.message().find("/nonexistent/route"), std::string::npos) << res.err.message();
  r.toolPaths["/sbin/route"] = "/nonexistent/sim-route";
  res = r.Run(base::Background(), "/sbin/route", {});
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.message().find("/nonexistent/sim-route"), std::string::npos) << res.err.message();
}

TEST(ExecRunnerTest, ToolPathsReplaceThePrograms) {
  ExecRunner r;
  r.toolPaths["/sbin/route"] = "/bin/echo";
  RunResult res = r.Run(base::Background(), "/sbin/route", {"get", "default"});
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.out, "get default\n");
}

TEST(ExecRunnerTest, DeadlineKillsWithTheReasonFirst) {
  ExecRunner r;
  r.timeout = milliseconds(150);
  auto start = std::chrono::steady_clock::now();
  RunResult res = sh(r, "echo partial; echo still waiting >&2; exec sleep 30");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(res.out, "partial\n");
  EXPECT_EQ(res.err.message(), "context deadline exceeded (signal: killed): still waiting");
  EXPECT_TRUE(base::Is(res.err, base::ErrDeadlineExceeded));

  res = sh(r, "exec sleep 30");
  EXPECT_EQ(res.err.message(), "context deadline exceeded (signal: killed)");
}

TEST(ExecRunnerTest, TheCallersDeadlineAndCancellationWin) {
  ExecRunner r;
  r.timeout = std::chrono::hours(1);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(150));
  RunResult res = sh(r, "exec sleep 30", ctx);
  EXPECT_EQ(res.err.message(), "context deadline exceeded (signal: killed)");
  cancel();

  auto [cctx, ccancel] = base::WithCancel(base::Background());
  std::thread t([c = ccancel] {
    std::this_thread::sleep_for(milliseconds(100));
    c();
  });
  res = sh(r, "exec sleep 30", cctx);
  t.join();
  EXPECT_EQ(res.err.message(), "context canceled (signal: killed)");
  EXPECT_TRUE(base::Is(res.err, base::ErrCanceled));

  // Already cancelled: nothing starts.
  res = sh(r, "echo ran", cctx);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err.message(), "context canceled");
}

TEST(ExecRunnerTest, DefaultTimeoutIsAMinute) { EXPECT_EQ(ExecRunner::kDefaultTimeout, std::chrono::seconds(60)); }

TEST(ExecRunnerTest, EnvironmentForcesEnglishMessages) {
  ExecRunner r;
  r.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=de_DE.UTF-8", "LC_MESSAGES=de_DE",
                                           "KEEP=1"};
  RunResult res = r.Run(base::Background(), "/usr/bin/env", {});
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.out, "PATH=/usr/bin:/bin\nKEEP=1\nLANG=de_DE.UTF-8\nLC_CTYPE=de_DE.UTF-8\nLC_MESSAGES=C\n");
}

TEST(ExecRunnerTest, EndlessOutputStaysBounded) {
  ExecRunner r;
  r.timeout = milliseconds(300);
  RunResult res = sh(r, "exec yes");
  EXPECT_TRUE(base::Is(res.err, base::ErrDeadlineExceeded));
  EXPECT_LE(res.out.size(), ExecRunner::kOutputCap);
  EXPECT_GT(res.out.size(), 0u);
  res = sh(r, "exec yes >&2");
  EXPECT_LE(res.err.message().size(), ExecRunner::kErrorCap + 100);
}

}  // namespace
}  // namespace rr::sysnet
