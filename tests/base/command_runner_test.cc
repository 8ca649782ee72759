/*
 * Runs real shell tools through CommandRunner and checks the output, the standard error and the
 * errors that come back. MakeRunner fixes the base environment so that results do not depend on
 * the machine, and Sh passes a script to /bin/sh. For streams, ReadAll reads to the end while
 * Recorder captures what the end function was given, and Close must then repeat that result.
 * Errors are compared as text and, through Is, by the causes they wrap.
 */
#include "base/command_runner.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace rr::base {
namespace {

using namespace std::chrono_literals;

// A runner with the given defaults and a fixed base environment.
CommandRunner MakeRunner(RunnerOptions d = {}) {
  CommandRunner r(std::move(d));
  // LC_ALL is there to give an environment function something to remove.
  r.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "KEEP=1", "LC_ALL=de_DE"};
  return r;
}

CommandResult Sh(const CommandRunner& r, const std::string& script, std::optional<std::string_view> input = {},
                 const ContextPtr& ctx = Background()) {
  return r.RunCommand(ctx, "/bin/sh", {"-c", script}, input);
}

// A null or running context leaves the failure alone. An ended one goes first with the failure in
// brackets, and Is still finds both.
TEST(WithContextError, Shapes) {
  const Error failure = Error::New("signal: killed");
  auto running = WithCancel(Background());
  auto cancelled = WithCancel(Background());
  cancelled.cancel();

  EXPECT_EQ(WithContextError(running.ctx, failure), failure);
  EXPECT_EQ(WithContextError(nullptr, failure), failure);
  // A command that succeeded stays a success even if its context has ended since.
  EXPECT_TRUE(WithContextError(cancelled.ctx, Error()).ok());
  // A failure that already is the context's error is not said twice.
  Error own = cancelled.ctx->Err();
  EXPECT_EQ(WithContextError(cancelled.ctx, own), own);

  Error both = WithContextError(cancelled.ctx, failure);
  EXPECT_EQ(both.message(), "context canceled (signal: killed)");
  EXPECT_TRUE(Is(both, ErrCanceled));
  EXPECT_TRUE(Is(both, failure));
  running.cancel();
}

TEST(CommandRunner, OutputInputEnvironmentAndToolPaths) {
  RunnerOptions d;
  d.env = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    for (const auto& kv : in) {
      // LC_ALL overrides LC_MESSAGES, so it has to go for the setting added below to count.
      if (kv.rfind("LC_ALL=", 0) != 0) out.push_back(kv);
    }
    out.push_back("LC_MESSAGES=C");
    return out;
  };
  CommandRunner r = MakeRunner(d);

  // The shell's ${LC_ALL-unset} prints the fallback only for a variable that is absent, not for an
  // empty one, so the output proves the removal.
  CommandResult env = Sh(r, "echo \"$KEEP|${LC_ALL-unset}|$LC_MESSAGES\"");
  EXPECT_TRUE(env.error.ok()) << env.error.message();
  EXPECT_EQ(env.out, "1|unset|C\n");

  // Standard output is kept when the tool fails; the error is the bare exit.
  CommandResult failed = Sh(r, "echo partial; echo why >&2; exit 3");
  EXPECT_EQ(failed.error.message(), "exit status 3");
  EXPECT_EQ(failed.out, "partial\n");
  EXPECT_EQ(failed.err, "why\n");

  CommandResult in = r.RunCommand(Background(), "/bin/cat", {}, "a\nb");
  EXPECT_TRUE(in.error.ok());
  EXPECT_EQ(in.out, "a\nb");

  // The replacement program gets the arguments unchanged, and echo prints them back as proof.
  r.toolPaths["/usr/sbin/networksetup"] = "/bin/echo";
  CommandResult replaced = r.RunCommand(Background(), "/usr/sbin/networksetup", {"-listallhardwareports"});
  EXPECT_TRUE(replaced.error.ok());
  EXPECT_EQ(replaced.out, "-listallhardwareports\n");
  EXPECT_EQ(r.Argv("/usr/sbin/networksetup", {"x"}), (std::vector<std::string>{"/bin/echo", "x"}));

  CommandResult missing = r.RunCommand(Background(), "/nonexistent/tool", {});
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error.message().find("/nonexistent/tool"), std::string::npos) << missing.error.message();

  // Without an environment function the base environment passes unchanged.
  CommandRunner plain = MakeRunner();
  EXPECT_EQ(plain.Env(), *plain.environment);
}

TEST(CommandRunner, StandardErrorIsCappedWithoutBlocking) {
  RunnerOptions d;
  d.stderrCap = 10;
  CommandRunner r = MakeRunner(d);
  // 200000 bytes are more than a pipe usually holds. The runner must keep reading after the 10
  // bytes it stores, or tr would block and "done" would never be printed.
  CommandResult out = Sh(r, "head -c 200000 /dev/zero | tr '\\0' x >&2; echo done");
  EXPECT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.out, "done\n");
  EXPECT_EQ(out.err, std::string(10, 'x'));
}

TEST(CommandRunner, TimeLimits) {
  RunnerOptions d;
  d.timeout = 100ms;
  CommandRunner r = MakeRunner(d);

  // The layer's default applies when neither the caller nor the field sets one.
  CommandResult hung = Sh(r, "echo early; echo said >&2; exec sleep 30");
  EXPECT_EQ(hung.error.message(), "context deadline exceeded (signal: killed)");
  EXPECT_TRUE(Is(hung.error, ErrDeadlineExceeded));
  EXPECT_EQ(hung.out, "early\n");
  EXPECT_EQ(hung.err, "said\n");

  // The field overrides the default...
  r.timeout = 10s;
  // 0.3 seconds is past the default of 100ms but well within the field's 10 seconds.
  CommandResult slow = Sh(r, "sleep 0.3; echo done");
  EXPECT_TRUE(slow.error.ok()) << slow.error.message();
  // ...and a caller's own deadline is used unchanged.
  r.timeout = 1ms;
  auto ctx = WithTimeout(Background(), 10s);
  // The field's 1ms would kill this script at once, so success shows that only the caller's 10
  // seconds counted.
  CommandResult own = Sh(r, "sleep 0.2; echo done", {}, ctx.ctx);
  EXPECT_TRUE(own.error.ok()) << own.error.message();
  ctx.cancel();

  // A cancelled caller context is named first.
  r.timeout = 10s;
  auto cancelled = WithCancel(Background());
  // RunCommand blocks this thread, so the cancel has to come from another one. It is joined before
  // the test ends because it uses cancelled by reference.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancelled.cancel();
  });
  CommandResult c = r.RunCommand(cancelled.ctx, "/bin/sleep", {"30"});
  canceller.join();
  EXPECT_EQ(c.error.message(), "context canceled (signal: killed)");
}

// Records what the stream's end function was given.
struct EndSeen {
  int calls = 0;
  Error failure;
  std::string complaint;
};

// The returned function writes to seen by reference, so seen must outlive the stream; the tests
// declare it first. The complaint is copied because a view may not last beyond the call.
StreamEndFunc Recorder(EndSeen& seen) {
  return [&seen](const Error& failure, std::string_view complaint) -> Error {
    ++seen.calls;
    seen.failure = failure;
    seen.complaint = std::string(complaint);
    if (failure) return Wrapf(failure, "tool: {}", failure.message());
    return {};
  };
}

// A read of zero bytes is a clean end and leaves err as it was. A failed read sets err and still
// returns what came before it.
std::string ReadAll(CommandStream& s, Error& err) {
  std::string out;
  char buf[256];
  for (;;) {
    Result<size_t> n = s.Read(buf, sizeof buf);
    if (!n.ok()) {
      err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(CommandRunner, RunWordsFailuresAndLooksUpPrograms) {
  RunnerOptions o;
  // Run passes failures through this function, unlike RunCommand. The complaint "bad\n" is trimmed
  // here to give "[bad]", while the result's err keeps its line break.
  o.wordError = [](std::string_view path, const Error& failure, std::string_view complaint) {
    return Wrapf(failure, "{}: {} [{}]", path, failure.message(), TrimSpace(complaint));
  };
  o.lookUp = true;
  CommandRunner r = MakeRunner(o);
  // The search has to get past a relative entry and a missing folder before it finds sh.
  r.searchPath = "relative:/nonexistent:/bin:/usr/bin";

  CommandResult bad = r.Run(Background(), "sh", {"-c", "echo out; echo bad >&2; exit 3"});
  EXPECT_EQ(bad.error.message(), "sh: exit status 3 [bad]");
  EXPECT_EQ(bad.out, "out\n");
  EXPECT_EQ(bad.err, "bad\n");
  CommandResult ok = r.Run(Background(), "sh", {"-c", "echo fine"});
  EXPECT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_EQ(ok.out, "fine\n");

  // A program the search does not find is not started, and the look-up's
  // error is not worded.
  r.searchPath = "/nonexistent";
  EXPECT_EQ(r.Run(Background(), "sh", {}).error.message(), "exec: \"sh\": executable file not found in $PATH");
  // A name with a slash is not searched for, so the empty search path does not matter.
  EXPECT_EQ(LookPath("/nonexistent/sh", "").error().message(), "exec: \"/nonexistent/sh\": no such executable file");
  EXPECT_EQ(LookPath("/bin/sh", "").value_or(""), "/bin/sh");
}

TEST(CommandStream, EndIsWordedOnceByTheLayer) {
  struct Case {
    std::string script;
    std::string out, failure, complaint, err;
  };
  // The second row shows that text on standard error alone is no failure: the end function
  // receives it, but the stream ends cleanly.
  const Case cases[] = {
      {"echo a", "a\n", "", "", ""},
      {"echo a; echo note >&2", "a\n", "", "note\n", ""},
      {"echo a; echo bad >&2; exit 2", "a\n", "exit status 2", "bad\n", "tool: exit status 2"},
  };
  CommandRunner r = MakeRunner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EndSeen seen;
    auto s = r.StreamCommand(Background(), "/bin/sh", {"-c", c.script}, Recorder(seen));
    ASSERT_TRUE(s.ok()) << s.error().message();
    Error err;
    EXPECT_EQ(ReadAll(**s, err), c.out);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(seen.failure.message(), c.failure);
    EXPECT_EQ(seen.complaint, c.complaint);
    // Close after the end reuses the recorded result.
    EXPECT_EQ((*s)->Close().message(), c.err);
    EXPECT_EQ(seen.calls, 1);
  }
}

TEST(CommandStream, StderrCapAndContextEnd) {
  RunnerOptions d;
  d.streamStderrCap = 5;
  CommandRunner r = MakeRunner(d);
  EndSeen capped;
  auto s = r.StreamCommand(Background(), "/bin/sh", {"-c", "echo 0123456789 >&2"}, Recorder(capped));
  ASSERT_TRUE(s.ok());
  Error err;
  ReadAll(**s, err);
  // The script writes ten digits and a line break, of which the cap of 5 keeps the first five
  // characters.
  EXPECT_EQ(capped.complaint, "01234");

  // A kill by the context's end names the context first; a plain Close does not.
  auto ctx = WithCancel(Background());
  EndSeen killed;
  auto k = r.StreamCommand(ctx.ctx, "/bin/sleep", {"30"}, Recorder(killed));
  ASSERT_TRUE(k.ok());
  ctx.cancel();
  // Returns soon after the cancel, because the kill ends the sleep long before its 30 seconds.
  ReadAll(**k, err);
  EXPECT_EQ(killed.failure.message(), "context canceled (signal: killed)");
  EXPECT_TRUE(Is(err, ErrCanceled));

  EndSeen closed;
  auto c = r.StreamCommand(Background(), "/bin/sleep", {"30"}, Recorder(closed));
  ASSERT_TRUE(c.ok());
  // Close kills the tool instead of waiting for it. The background context never ends, so only the
  // signal is named.
  EXPECT_EQ((*c)->Close().message(), "tool: signal: killed");
  EXPECT_EQ((*c)->Close().message(), "tool: signal: killed");
  EXPECT_EQ(closed.calls, 1);

  // A start failure is returned unworded, and the end function never runs.
  EndSeen never;
  auto missing = r.StreamCommand(Background(), "/nonexistent/tool", {}, Recorder(never));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(never.calls, 0);
}

}  // namespace
}  // namespace rr::base
