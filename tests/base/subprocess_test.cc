/*
 * Runs real child processes to check RunProcess, which collects a whole run into one result, and
 * ProcessStream, which hands out stdout while the child is still running. The tests cover how an
 * exit is reported, how stdin, stdout and stderr are moved without deadlock, what the child
 * inherits, and how a context, Kill, Close or the destructor ends it. Several scripts leave a
 * sleeping grandchild that holds the pipes open, so a reader that waited for end of file alone
 * would take 30 seconds. Upper time limits are loose, set only to tell a prompt return from that
 * full sleep.
 */
#include "base/subprocess.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/sys_error.h"

namespace rr::base {
namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

// The two empty fields leave the environment inherited and supply no stdin.
ProcessSpec Sh(const std::string& script) { return ProcessSpec{{"/bin/sh", "-c", script}, {}, {}}; }

// Counts directory entries, including the dot entries and the descriptor opendir itself holds, so
// only the difference between two calls means anything. Returns 0 if the directory cannot be
// opened.
size_t OpenFds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(SubprocessTest, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string described;
  };
  // A child ended by a signal has exit code -1 and a nonzero signal; a normal exit has signal 0.
  // In the scripts $$ is the shell's own pid, so the shell kills itself.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunProcess(Background(), Sh(c.script));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_FALSE(r->killed);
    EXPECT_EQ(DescribeExit(*r), c.described);
  }
}

TEST(SubprocessTest, StartFailures) {
  // A program that cannot be started is an error of the call itself, not a result with an exit
  // code as a shell would report it.
  auto missing = RunProcess(Background(), ProcessSpec{{"/nonexistent/tool", "-x"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  EXPECT_FALSE(RunProcess(Background(), ProcessSpec{{"sh", "-c", "true"}}).ok());  // not absolute
  EXPECT_FALSE(RunProcess(Background(), ProcessSpec{}).ok());
  // The file exists but has no execute permission, so this fails at exec for another reason than a
  // missing path.
  EXPECT_FALSE(RunProcess(nullptr, ProcessSpec{{"/etc/passwd"}}).ok());  // not executable

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the start, the run fails with the context's error. A context that ends during
  // the run gives an ok result marked killed instead, as DeadlineKillsTheChild shows.
  cancel();
  auto done = RunProcess(ctx, Sh("true"));
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(Is(done.error(), ErrCanceled));

  EXPECT_FALSE(ProcessStream::Start(Background(), ProcessSpec{{"/nonexistent/tool"}}).ok());
}

TEST(SubprocessTest, NoDescriptorLeaks) {
  size_t before = OpenFds();
  for (int i = 0; i < 20; ++i) {
    auto r = RunProcess(Background(), ProcessSpec{{"/bin/cat"}, {}, std::string("x")});
    ASSERT_TRUE(r.ok());
    (void)RunProcess(Background(), ProcessSpec{{"/nonexistent"}});
    // The stream goes out of scope without Wait or Close, so its destructor alone must release the
    // descriptors. The pass also covers a normal run with input and a failed start.
    auto s = ProcessStream::Start(Background(), Sh("echo a"));
    ASSERT_TRUE(s.ok());
  }
  EXPECT_EQ(OpenFds(), before);
}

TEST(SubprocessTest, OutputAndErrorAreSeparate) {
  auto r = RunProcess(Background(), Sh("echo out1; echo err1 >&2; printf out2; printf err2 >&2"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "out1\nout2");
  EXPECT_EQ(r->err, "err1\nerr2");
}

TEST(SubprocessTest, PipesAMegabyteThroughStdin) {
  std::string input;
  // Numbered lines make a lost, repeated or reordered chunk visible. A megabyte is more than a
  // pipe holds by default, so input must be written while output is read, or cat and the parent
  // would block on each other.
  for (int i = 0; input.size() < (1 << 20); ++i) input += std::to_string(i) + "\n";
  auto r = RunProcess(Background(), ProcessSpec{{"/bin/cat"}, {}, input});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two megabyte strings.
  EXPECT_TRUE(r->out == input);
}

TEST(SubprocessTest, ChildThatIgnoresStdinIsNoFailure) {
  // The child exits without reading: our writes hit a closed pipe, which
  // must neither raise SIGPIPE here nor fail the run.
  auto r = RunProcess(Background(), ProcessSpec{{"/bin/sh", "-c", "echo bye"}, {}, std::string(4 << 20, 'z')});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "bye\n");
}

TEST(SubprocessTest, NoStdinReadsEndOfFile) {
  // Without input the child must get an empty stdin; if it inherited this process's, cat could
  // wait on a terminal.
  auto r = RunProcess(Background(), ProcessSpec{{"/bin/cat"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(SubprocessTest, CapsKeepTheHeadAndDrainTheRest) {
  // The script writes 50 MiB to stderr before it touches stdout, so a reader that stopped at the
  // cap would leave head blocked and the last two echoes unreached.
  ProcessSpec spec = Sh("head -c 52428800 /dev/zero >&2; echo done; echo 0123456789");
  spec.stderrCap = 64 * 1024;
  spec.stdoutCap = 8;
  auto start = Mono::now();
  auto r = RunProcess(Background(), spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exitCode, 0);  // the child never blocked on a full pipe
  EXPECT_EQ(r->err.size(), 64u * 1024);
  // The 8-byte cap takes the 5 bytes of "done\n" and then 3 of the digits.
  EXPECT_EQ(r->out, "done\n012");
  EXPECT_LT(Mono::now() - start, 60s);
}

TEST(SubprocessTest, Environment) {
  // ${HOME-unset} prints "unset" only if HOME is absent, which shows that a given env replaces the
  // inherited one instead of adding to it.
  ProcessSpec spec = Sh("echo \"$FOO|${HOME-unset}\"");
  spec.env = std::vector<std::string>{"FOO=bar baz"};
  auto r = RunProcess(Background(), spec);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "bar baz|unset\n");

  ASSERT_EQ(setenv("RR_SUBPROCESS_TEST_VAR", "inherited", 1), 0);
  auto inherited = RunProcess(Background(), Sh("echo $RR_SUBPROCESS_TEST_VAR"));
  // Removed before the assertion, since a failing ASSERT returns at once and would leave the
  // variable set for later tests.
  unsetenv("RR_SUBPROCESS_TEST_VAR");
  ASSERT_TRUE(inherited.ok());
  EXPECT_EQ(inherited->out, "inherited\n");
}

TEST(SubprocessTest, ChildGetsDefaultSignalsAndEmptyMask) {
  // This process ignores SIGHUP and SIGPIPE and blocks SIGUSR1; none of that
  // may reach the child.
  struct sigaction ign {}, old_hup {}, old_pipe {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &old_hup);
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked mask and ignored signals both survive fork and exec, so the child is free of them
  // only if the runner resets them.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto r = RunProcess(Background(), ProcessSpec{{"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}});
  // Mask and handlers are restored before the first ASSERT, so an early return cannot leave them
  // changed for other tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r.ok());
  // The classic signals 1..31 (the C library keeps a few real-time ones for
  // itself, out of any program's reach).
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(sscanf(r->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r->out;
  // Bit n-1 stands for signal n, so this mask keeps signals 1 to 31. An inherited ignore of
  // SIGHUP, signal 1, would show as 0x1.
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << r->out;
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r->out;
}

TEST(SubprocessTest, DeadlineKillsTheChild) {
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto start = Mono::now();
  // exec turns the shell into the sleep, so the kill hits the process that holds the pipes and no
  // grandchild is left.
  auto r = RunProcess(ctx, Sh("echo started; exec /bin/sleep 30"));
  auto took = Mono::now() - start;
  // Running out of time is not an error of the call: the result is ok, carries the partial output
  // and has killed set.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");  // output before the kill is kept
  EXPECT_EQ(DescribeExit(*r), "signal: killed");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 15s);  // not the child's 30 s
  EXPECT_TRUE(Is(ctx->Err(), ErrDeadlineExceeded));
}

TEST(SubprocessTest, GrandchildHoldingThePipesDoesNotHangUs) {
  struct Case {
    const char* name;
    const char* script;
    Duration timeout;
    bool killed;
  };
  const Case cases[] = {
      // The shell exits at once; its background sleep keeps stdout open.
      {"exited", "/bin/sleep 30 & echo x", Duration::zero(), false},
      // The shell is killed; the sleep still holds both pipes.
      {"killed", "/bin/sleep 30 & echo x; wait", std::chrono::milliseconds(100), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero timeout means no deadline; WithCancel then supplies a context that nothing cancels
    // during the run.
    auto [ctx, cancel] = c.timeout > Duration::zero() ? WithTimeout(Background(), c.timeout) : WithCancel(Background());
    auto start = Mono::now();
    // Both cases leave a sleep holding the pipes, so the run must finish soon after the shell's
    // own end and still keep the "x" already written.
    auto r = RunProcess(ctx, Sh(c.script));
    auto took = Mono::now() - start;
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "x\n");
    EXPECT_EQ(r->killed, c.killed);
    EXPECT_LT(took, 15s);  // not the grandchild's 30 s
  }
}

TEST(SubprocessTest, ManyRunsAtOnce) {
  std::vector<std::future<Result<ProcessResult>>> runs;
  for (int i = 0; i < 8; ++i) {
    runs.push_back(std::async(std::launch::async, [i] {
      // Each run has its own length, 100000 to 100007, so swapped outputs would be noticed. A
      // stdin write end leaked into a sibling could also keep cat from seeing end of file.
      return RunProcess(Background(), ProcessSpec{{"/bin/cat"}, {}, std::string(100000 + i, 'q')});
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out.size(), 100000u + i);
  }
}

// ----- streaming -----

std::unique_ptr<ProcessStream> StartOrDie(const ContextPtr& ctx, const ProcessSpec& spec) {
  // A failed start is recorded as a test failure and gives null instead of ending the program, so
  // callers assert on the pointer before using it.
  auto s = ProcessStream::Start(ctx, spec);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

TEST(ProcessStreamTest, LinesArriveAsTheyArePrinted) {
  // The child prints its second line only once we have seen the first, so
  // output held back until more arrives (or until exit) would hang here.
  char dir[] = "/tmp/rr_stream_XXXXXX";
  // mkdtemp writes the final name into the array, which is why dir is a writable buffer.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string go = std::string(dir) + "/go";
  auto s = StartOrDie(Background(), Sh("echo line1; while [ ! -e " + go +
                                           " ]; do sleep 0.01; done; echo line2; echo oops >&2; exit 4"));
  ASSERT_TRUE(s);
  std::string line;
  // ReadLine has no timeout of its own, so it runs in a task whose future can be given one.
  auto first = std::async(std::launch::async, [&] { return s->ReadLine(line, 100); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "first line held back";
  ASSERT_TRUE(*first.get());
  EXPECT_EQ(line, "line1");
  // Creating the file ends the child's polling loop and lets it print line2.
  FILE* f = fopen(go.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "line2");
  // The Result holds true for a line and false for the end of output; the end is not an error and
  // can be read again.
  EXPECT_FALSE(*s->ReadLine(line, 100));
  EXPECT_FALSE(*s->ReadLine(line, 100));
  ProcessResult r = s->Wait();
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.killed);
  // Wait may be called again and repeats the same exit code.
  EXPECT_EQ(s->Wait().exitCode, 4);
  unlink(go.c_str());
  rmdir(dir);
}

TEST(ProcessStreamTest, LineEdges) {
  // printf has no argument for %0200d, so it prints 200 zeros: one line over the 100-byte limit
  // among lines that fit.
  ProcessSpec spec = Sh("printf 'short\\r\\n%0200d\\nafter\\n\\nlast'");
  auto s = StartOrDie(Background(), spec);
  ASSERT_TRUE(s);
  std::string line;
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "short");
  // An overlong line is an error, yet the stream stays usable: the rest of the line is skipped and
  // the next call returns "after".
  auto too_long = s->ReadLine(line, 100);
  EXPECT_FALSE(too_long.ok());
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "after");
  ASSERT_TRUE(*s->ReadLine(line, 100));
  // An empty line returns true with an empty string, which keeps it distinct from the end.
  EXPECT_EQ(line, "");
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "last");  // no newline at the end
  EXPECT_FALSE(*s->ReadLine(line, 100));
  EXPECT_EQ(s->Wait().exitCode, 0);
}

TEST(ProcessStreamTest, LongLinesAcrossManyChunks) {
  // Lines longer than one read, and a limit that is exactly met.
  auto s = StartOrDie(Background(), Sh("head -c 200000 /dev/zero | tr '\\0' a; echo; echo tail"));
  ASSERT_TRUE(s);
  std::string line;
  // The limit is inclusive and does not count the newline: 200000 bytes pass with a limit of
  // 200000.
  ASSERT_TRUE(*s->ReadLine(line, 200000));
  EXPECT_EQ(line.size(), 200000u);
  ASSERT_TRUE(*s->ReadLine(line, 200000));
  EXPECT_EQ(line, "tail");
  EXPECT_FALSE(*s->ReadLine(line, 200000));
}

TEST(ProcessStreamTest, RawReadsMixWithLines) {
  auto s = StartOrDie(Background(), ProcessSpec{{"/bin/cat"}, {}, std::string("first\nsecond\n")});
  ASSERT_TRUE(s);
  std::string line;
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "first");
  char buf[3];
  std::string rest;
  for (;;) {
    // ReadLine may already have buffered bytes past "first\n", so Read has to deliver those before
    // anything new. With a 3-byte buffer the 7 bytes of "second\n" take at least three reads, and
    // a count of 0 marks the end.
    auto n = s->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "second\n");
}

TEST(ProcessStreamTest, KillAndCloseAreIdempotent) {
  auto s = StartOrDie(Background(), ProcessSpec{{"/bin/sleep", "30"}});
  ASSERT_TRUE(s);
  s->Kill();
  s->Kill();
  std::string line;
  auto start = Mono::now();
  // After a kill the reader sees an ordinary end of output, not an error.
  EXPECT_FALSE(*s->ReadLine(line, 100));
  EXPECT_LT(Mono::now() - start, 15s);  // not the child's 30 s
  ProcessResult r = s->Wait();
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.signal, SIGKILL);
  s->Close();
  s->Close();
  // The child has been waited for by now, so these repeated calls must be harmless and leave the
  // recorded result as it is.
  s->Kill();
  EXPECT_TRUE(s->Wait().killed);
}

TEST(ProcessStreamTest, CloseAfterExitIsNotAKill) {
  auto s = StartOrDie(Background(), Sh("echo hi"));
  ASSERT_TRUE(s);
  std::string line;
  ASSERT_TRUE(*s->ReadLine(line, 10));
  EXPECT_FALSE(*s->ReadLine(line, 10));
  // Reading to the end and waiting first ensures the child exited by itself; Close must not then
  // turn that result into a kill.
  EXPECT_EQ(s->Wait().exitCode, 0);
  s->Close();
  ProcessResult r = s->Wait();
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(ProcessStreamTest, CloseFromAnotherThreadUnblocksTheReader) {
  // The grandchild keeps stdout open after the kill; the reader must still
  // see the end within the grace period.
  auto s = StartOrDie(Background(), Sh("/bin/sleep 30 & echo ready; wait"));
  ASSERT_TRUE(s);
  std::string line;
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "ready");
  auto reader = std::async(std::launch::async, [&] {
    std::string l;
    return s->ReadLine(l, 100);
  });
  // Confirms that the reader is blocked before Close is called, so the next steps test waking it.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  auto start = Mono::now();
  std::thread closer([&] { s->Close(); });
  auto got = reader.get();
  closer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);
  EXPECT_LT(Mono::now() - start, 15s);  // not the grandchild's 30 s
  EXPECT_TRUE(s->Wait().killed);
}

TEST(ProcessStreamTest, ContextEndKillsTheStream) {
  auto [ctx, cancel] = WithCancel(Background());
  auto s = StartOrDie(ctx, Sh("while :; do echo tick; sleep 0.05; done"));
  ASSERT_TRUE(s);
  std::string line;
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "tick");
  cancel();
  auto start = Mono::now();
  int more = 0;
  while (*s->ReadLine(line, 100)) ++more;
  // One tick every 50 ms makes 100 lines about 5 seconds of output; after the cancel only lines
  // already on their way may still arrive.
  EXPECT_LT(more, 100);
  EXPECT_LT(Mono::now() - start, 15s);
  ProcessResult r = s->Wait();
  EXPECT_TRUE(r.killed);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(ProcessStreamTest, StderrIsCappedAndNeverBlocksTheChild) {
  ProcessSpec spec = Sh("head -c 10000000 /dev/zero >&2; echo end");
  spec.stderrCap = 4096;
  auto s = StartOrDie(Background(), spec);
  ASSERT_TRUE(s);
  std::string line;
  // Only stdout is being read here, so stderr must be drained meanwhile or the child would block
  // before printing "end".
  ASSERT_TRUE(*s->ReadLine(line, 100));
  EXPECT_EQ(line, "end");
  ProcessResult r = s->Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.size(), 4096u);
}

TEST(ProcessStreamTest, DestructorKillsARunningChild) {
  pid_t pid;
  {
    auto s = StartOrDie(Background(), ProcessSpec{{"/bin/sleep", "30"}});
    ASSERT_TRUE(s);
    pid = s->Pid();
    EXPECT_EQ(kill(pid, 0), 0);
  }
  // Signal 0 only tests whether the pid exists. An unreaped child still counts as existing, so
  // failure here shows that the destructor waited for it too.
  EXPECT_NE(kill(pid, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace rr::base
