/*
 * Command line tools are run as real child processes, mostly small shell scripts, and their
 * output, errors and lifetime are checked. Run waits for the tool and returns its output, error
 * text and status together, while Stream hands the output over as it arrives and LineReader splits
 * it into lines. A streamed tool's failure shows up as the read error after its last line, so a
 * caller learns of it only by reading to the end. The environment, error text and capped buffer
 * helpers are tested directly, and an in-memory stream gives exact control over how input is
 * split. The timing tests use the real clock and therefore compare against wide bounds.
 */
#include "darwin/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace rr::darwin {
namespace {

using namespace std::chrono_literals;

TEST(ToolEnv, LocaleEntries) {
  struct Case {
    std::string name;
    std::vector<std::string> in, want;
  };
  // LC_ALL has to go because it would override both entries that are appended at the end. A
  // character type that is missing, empty, C or POSIX becomes UTF-8, and any other value is kept.
  // With several LC_CTYPE entries the last one decides, so ja_JP.UTF-8 followed by POSIX gives
  // UTF-8. Entries are split at the first equals sign, which keeps "a=b" whole.
  const Case cases[] = {
      {"c ctype becomes utf-8",
       {"PATH=/bin", "LANG=de_DE.UTF-8", "LC_CTYPE=C", "HOME=/h"},
       {"PATH=/bin", "HOME=/h", "LANG=C", "LC_CTYPE=UTF-8"}},
      {"real ctype kept", {"LC_CTYPE=en_US.UTF-8", "LC_ALL=de_DE"}, {"LANG=C", "LC_CTYPE=en_US.UTF-8"}},
      {"all locale entries dropped, others kept",
       {"LC_TIME=x", "LC_NUMERIC=y", "LC_MESSAGES=z", "LC_COLLATE=fr", "LANGUAGE=de", "LC_ALL=q"},
       {"LC_COLLATE=fr", "LANGUAGE=de", "LANG=C", "LC_CTYPE=UTF-8"}},
      {"last ctype counts", {"LC_CTYPE=ja_JP.UTF-8", "LC_CTYPE=POSIX"}, {"LANG=C", "LC_CTYPE=UTF-8"}},
      {"empty ctype", {"LC_CTYPE="}, {"LANG=C", "LC_CTYPE=UTF-8"}},
      {"value with equals", {"LC_CTYPE=a=b", "X=1=2"}, {"X=1=2", "LANG=C", "LC_CTYPE=a=b"}},
      {"empty", {}, {"LANG=C", "LC_CTYPE=UTF-8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(toolEnv(c.in), c.want) << c.name;
}

TEST(ToolError, Shapes) {
  const base::Error cause = base::Error::New("exit status 1");
  struct Case {
    std::string path, stderrText, want;
  };
  std::string longText;
  for (int i = 0; i < 20; ++i) longText += std::string(49, 'a' + i % 26) + "\n";  // 1000 bytes
  std::string cut;
  // Builds the expected text after line breaks have become single spaces. The length grows as 49,
  // 99, 149 and so on up to 349, where the loop stops, and is then cut to 300. The ellipsis comes
  // on top of the 300 bytes.
  for (int i = 0; i < 20 && cut.size() < 300; ++i) cut += (cut.empty() ? "" : " ") + std::string(49, 'a' + i % 26);
  cut = cut.substr(0, 300) + "\u2026";
  // The tool is named by the last part of its path. Error text made up of blanks adds no second
  // colon, and text of exactly 300 bytes is not marked as cut.
  const Case cases[] = {
      {"/sbin/pfctl", "", "pfctl: exit status 1"},
      {"/sbin/pfctl", " \n\t ", "pfctl: exit status 1"},
      {"/sbin/pfctl", "  pfctl: bad\n\n  rule\tline \n", "pfctl: exit status 1: pfctl: bad rule line"},
      {"dnctl", "x", "dnctl: exit status 1: x"},
      {"/usr/sbin/lsof", longText, "lsof: exit status 1: " + cut},
      {"/usr/sbin/lsof", std::string(300, 'z'), "lsof: exit status 1: " + std::string(300, 'z')},
  };
  for (const Case& c : cases) {
    base::Error err = toolError(c.path, cause, c.stderrText);
    EXPECT_EQ(err.message(), c.want);
    // The cause must stay reachable through the added text, since callers test for it and not for
    // the message.
    EXPECT_TRUE(base::Is(err, cause));
  }
}

TEST(CapBuffer, KeepsTheFirst4096Bytes) {
  base::CapBuffer b;
  // Write reports all 5000 bytes as taken although 904 are dropped. A smaller count would look
  // like a failed write to whoever is copying the tool's output.
  EXPECT_EQ(b.Write(std::string(5000, 'x')), 5000u);
  EXPECT_EQ(b.String().size(), 4096u);
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.String(), std::string(4096, 'x'));

  base::CapBuffer c;
  EXPECT_EQ(c.Write("ab"), 2u);
  EXPECT_EQ(c.Write(std::string(4095, 'c')), 4095u);
  // A write that crosses the cap is kept in part: 2 bytes are held, so 4094 of the 4095 still fit.
  EXPECT_EQ(c.String(), "ab" + std::string(4094, 'c'));

  // Writers on several threads never exceed the cap.
  base::CapBuffer d;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      // The four threads offer 40000 bytes in total. Their order is arbitrary, so only the final
      // length is checked.
      for (int j = 0; j < 1000; ++j) d.Write("0123456789");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(d.String().size(), 4096u);
}

// Runs a script in the shell. Leaving out the input differs from passing text: the tool then reads
// an immediate end of input.
base::CommandResult sh(base::CommandRunner& r, const std::string& script,
                       std::optional<std::string_view> input = std::nullopt,
                       const base::ContextPtr& ctx = base::Background()) {
  return r.Run(ctx, "/bin/sh", {"-c", script}, input);
}

TEST(ToolRunner, CapturesOutputErrorsAndStatus) {
  base::CommandRunner r{ToolOptions()};
  base::CommandResult ok = sh(r, "echo out; echo err >&2");
  EXPECT_TRUE(ok.error.ok());
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  base::CommandResult failed = sh(r, "echo partial; printf 'bad\\n  thing\\n' >&2; exit 3");
  ASSERT_TRUE(failed.error);
  // The error text is folded onto one line for the message, while the err field, as in the first
  // run, holds what the tool printed.
  EXPECT_EQ(failed.error.message(), "sh: exit status 3: bad thing");
  EXPECT_EQ(failed.out, "partial\n");  // output kept for the caller

  base::CommandResult in = r.Run(base::Background(), "/bin/cat", {}, "hello\nworld");
  EXPECT_TRUE(in.error.ok());
  EXPECT_EQ(in.out, "hello\nworld");

  // Without an immediate end of input, cat would wait until the deadline.
  base::CommandResult noInput = r.Run(base::Background(), "/bin/cat", {});
  EXPECT_TRUE(noInput.error.ok());
  EXPECT_EQ(noInput.out, "");

  base::CommandResult missing = r.Run(base::Background(), "/nonexistent/tool", {"-x"});
  ASSERT_TRUE(missing.error);
  // Only the start of the message is compared, because the rest is the system's own wording for a
  // tool that cannot be started.
  EXPECT_EQ(missing.error.message().rfind("tool: ", 0), 0u) << missing.error.message();
}

TEST(ToolRunner, EnvironmentAndToolPaths) {
  base::CommandRunner r{ToolOptions()};
  // A given environment still passes through the locale rewriting, so LANG, LC_ALL and LC_CTYPE
  // come out changed while FOO and PATH survive.
  r.environment = std::vector<std::string>{"FOO=bar", "LANG=de_DE.UTF-8", "LC_ALL=de_DE", "LC_CTYPE=C",
                                           "PATH=/usr/bin:/bin"};
  // The form ${LC_ALL-unset} prints "unset" only when the variable is absent, so an LC_ALL that
  // was merely emptied would fail here.
  base::CommandResult out = sh(r, "echo \"$FOO|$LANG|$LC_CTYPE|${LC_ALL-unset}\"");
  EXPECT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.out, "bar|C|UTF-8|unset\n");

  // A replaced tool keeps its name in errors.
  r.toolPaths["/usr/sbin/lsof"] = "/bin/sh";
  base::CommandResult viaSh = r.Run(base::Background(), "/usr/sbin/lsof", {"-c", "echo nope >&2; exit 4"});
  ASSERT_TRUE(viaSh.error);
  EXPECT_EQ(viaSh.error.message(), "lsof: exit status 4: nope");
}

TEST(ToolRunner, DeadlineKillsAHangingTool) {
  base::CommandRunner r{ToolOptions()};
  r.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the kill hits the process that hangs. Otherwise a
  // surviving child could hold the pipes open and delay the return.
  base::CommandResult out = r.Run(base::Background(), "/bin/sh", {"-c", "echo complaint >&2; exec sleep 30"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out.error);
  // The message gives the reason for the kill first, then how the tool ended, then what it had
  // printed before.
  EXPECT_EQ(out.error.message(), "sh: context deadline exceeded (signal: killed): complaint");
  EXPECT_TRUE(base::Is(out.error, base::ErrDeadlineExceeded));
  EXPECT_LT(took, 5s);
  // The lower bound shows that the tool ran until about the 200ms deadline instead of failing at
  // once; the upper one is far below the 30 seconds of sleep.
  EXPECT_GE(took, 150ms);

  // A caller's own deadline is used unchanged, however short the runner's.
  r.timeout = 1ms;
  // The runner's 1ms would kill this tool, which needs 200ms, so success proves that the context's
  // 5 seconds replaced it.
  auto ctx = base::WithTimeout(base::Background(), 5s);
  base::CommandResult ok = r.Run(ctx.ctx, "/bin/sh", {"-c", "sleep 0.2; echo done"});
  EXPECT_TRUE(ok.error.ok()) << ok.error.message();
  EXPECT_EQ(ok.out, "done\n");
  ctx.cancel();

  // A cancelled caller context reports the cancellation first.
  r.timeout = base::Duration::zero();
  auto cancelled = base::WithCancel(base::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.cancel();
  });
  base::CommandResult c = r.Run(cancelled.ctx, "/bin/sleep", {"30"});
  // The thread is joined before any assertion can leave the test, because destroying a running
  // std::thread ends the whole program.
  canceller.join();
  ASSERT_TRUE(c.error);
  EXPECT_TRUE(base::Is(c.error, base::ErrCanceled)) << c.error.message();
}

TEST(ToolRunner, FloodedStderrNeverBlocks) {
  base::CommandRunner r{ToolOptions()};
  r.timeout = 20s;
  // 3000000 bytes are far more than a pipe holds. If the error output were not read while the tool
  // runs, the tool would block and never reach the final echo.
  base::CommandResult out = sh(r, "head -c 3000000 /dev/zero | tr '\\0' x >&2; echo done");
  EXPECT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.out, "done\n");
  // Run keeps the error output in full; only the text in an error message is shortened.
  EXPECT_EQ(out.err.size(), 3000000u);
}

// Reads a stream to its end.
struct Drained {
  std::vector<std::string> lines;
  base::Error err;
};
Drained drain(base::ByteStream& s) {
  Drained d;
  LineReader lr(s);
  for (;;) {
    std::string_view line;
    // The line is a view into the reader, so it is copied into the result before the next call. An
    // error, the end and an empty line are three different outcomes here.
    auto more = lr.ReadLine(line);
    if (!more.ok()) {
      d.err = more.error();
      return d;
    }
    if (!*more) return d;
    d.lines.emplace_back(line);
  }
}

TEST(ToolRunnerStream, EndsCleanlyOrWithTheToolsError) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
    std::string err;  // "" = clean end
  };
  // Status 0 is not enough for a clean end: error output with visible text turns it into "exited",
  // while blanks alone do not. A carriage return before a line break is removed, and a last line
  // without a break is still delivered.
  const Case cases[] = {
      {"echo a; echo b", {"a", "b"}, ""},
      {"echo a; echo '   ' >&2", {"a"}, ""},
      {"echo a; echo 'first\nsecond' >&2", {"a"}, "sh: exited: first second"},
      {"echo a; echo broken >&2; exit 2", {"a"}, "sh: exit status 2: broken"},
      {"printf 'x\\r\\ny'", {"x", "y"}, ""},
  };
  base::CommandRunner r{ToolOptions()};
  for (const Case& c : cases) {
    auto s = r.Stream(base::Background(), "/bin/sh", {"-c", c.script});
    ASSERT_TRUE(s.ok()) << s.error().message();
    Drained d = drain(**s);
    EXPECT_EQ(d.lines, c.lines) << c.script;
    EXPECT_EQ(d.err.message(), c.err) << c.script;
    // Close succeeds even after the stream ended with the tool's error, and a second call changes
    // nothing.
    EXPECT_TRUE((*s)->Close().ok());
    EXPECT_TRUE((*s)->Close().ok());
  }
}

TEST(ToolRunnerStream, StartFailure) {
  base::CommandRunner r{ToolOptions()};
  r.toolPaths["/usr/bin/nettop"] = "/nonexistent/nettop-sim";
  auto s = r.Stream(base::Background(), "/usr/bin/nettop", {"-L", "0"});
  // A tool that cannot start fails in Stream itself and not at the first read. The message names
  // the requested tool and not its replacement.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("nettop: ", 0), 0u) << s.error().message();
}

TEST(ToolRunnerStream, FloodedStderrIsCutAndNeverBlocks) {
  base::CommandRunner r{ToolOptions()};
  auto s = r.Stream(base::Background(), "/bin/sh",
                    {"-c", "head -c 2000000 /dev/zero | tr '\\0' x >&2; echo done; exit 1"});
  ASSERT_TRUE(s.ok());
  Drained d = drain(**s);
  EXPECT_EQ(d.lines, std::vector<std::string>{"done"});
  // The message keeps 300 of the 2000000 bytes and marks the cut. The output line still arrives
  // before the error.
  EXPECT_EQ(d.err.message(), "sh: exit status 1: " + std::string(300, 'x') + "\u2026");
}

TEST(ToolRunnerStream, CloseKillsAndIsSafeTwiceAndFromAnotherThread) {
  base::CommandRunner r{ToolOptions()};
  auto s = r.Stream(base::Background(), "/bin/sh", {"-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(s.ok());
  LineReader lr(**s);
  std::string_view line;
  // Waiting for this line makes sure the script is running before the other thread closes the
  // stream.
  ASSERT_TRUE(lr.ReadLine(line).value_or(false));
  EXPECT_EQ(line, "ready");

  auto start = std::chrono::steady_clock::now();
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE((*s)->Close().ok());
  });
  auto more = lr.ReadLine(line);  // blocks until the close
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The interrupted read may report an error or a plain end; it just must not deliver another
  // line.
  EXPECT_FALSE(more.ok() && *more);
  EXPECT_TRUE((*s)->Close().ok());

  // Closing after the tool already exited.
  auto done = r.Stream(base::Background(), "/bin/true", {});
  ASSERT_TRUE(done.ok());
  // The pause gives the tool time to exit, so that Close meets a process that has already ended.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*done)->Close().ok());
  EXPECT_TRUE((*done)->Close().ok());
}

TEST(ToolRunnerStream, EndingTheContextKillsTheTool) {
  base::CommandRunner r{ToolOptions()};
  auto ctx = base::WithCancel(base::Background());
  auto s = r.Stream(ctx.ctx, "/bin/sleep", {"30"});
  ASSERT_TRUE(s.ok());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The tool prints nothing, so this read blocks until the cancellation kills it. The stream must
  // then report the cancellation as its error and not end cleanly.
  Drained d = drain(**s);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(base::Is(d.err, base::ErrCanceled)) << d.err.message();
}

// Hands out fixed chunks, then the end or an error.
class ChunkStream : public base::ByteStream {
 public:
  ChunkStream(std::vector<std::string> chunks, base::Error end = {}) : chunks_(std::move(chunks)), end_(end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    while (next_ < chunks_.size() && chunks_[next_].empty()) ++next_;
    // A result of 0 means the end of the stream, so empty chunks are skipped before this point.
    // Returning one as it is would cut off the chunks behind it.
    if (next_ == chunks_.size()) {
      if (end_) return end_;
      return size_t{0};
    }
    std::string& c = chunks_[next_];
    // A chunk larger than the buffer is handed out in pieces; the part not yet read stays at the
    // front for the next call.
    size_t k = std::min(n, c.size());
    std::copy(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k), buf);
    c.erase(0, k);
    return k;
  }
  base::Error Close() override { return {}; }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  base::Error end_;
};

TEST(LineReader, SplitsAcrossChunks) {
  // Neither a line nor its line break has to lie within one chunk: "ab" and "c" join to "abc", and
  // "d" and "e" to "de". The empty chunk before "last" must not end the stream.
  ChunkStream s({"ab", "c\nd", "e\r\n\n", "", "last"});
  Drained d = drain(s);
  EXPECT_EQ(d.lines, (std::vector<std::string>{"abc", "de", "", "last"}));
  EXPECT_TRUE(d.err.ok());

  ChunkStream failing({"one\ntw"}, base::Error::New("nettop: exit status 1"));
  d = drain(failing);
  // The unfinished "tw" is dropped when the stream fails, since nobody can tell whether it was
  // complete. After a clean end, as above, such a rest counts as a line.
  EXPECT_EQ(d.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(d.err.message(), "nettop: exit status 1");
}

TEST(LineReader, LongLines) {
  // Up to the limit is fine, even when it spans many buffer refills.
  std::string big(LineReader::kMaxLine, 'y');
  // The line break comes in the next chunk, so a line of exactly the maximum length passes and the
  // break itself does not count towards the limit.
  ChunkStream ok({big, "\nnext\n"});
  Drained d = drain(ok);
  ASSERT_EQ(d.lines.size(), 2u);
  EXPECT_EQ(d.lines[0].size(), LineReader::kMaxLine);
  EXPECT_TRUE(d.err.ok());

  // One byte more ends the stream with an error instead of growing forever.
  ChunkStream tooLong({"short\n", big + "y", "\nafter\n"});
  d = drain(tooLong);
  // Lines before the overlong one are delivered. The error is final, so "after" is never reached.
  EXPECT_EQ(d.lines, std::vector<std::string>{"short"});
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.message().find("line too long"), std::string::npos);

  // Without any line break the reader must stop by itself, long before it has collected eight
  // times the limit.
  std::string endless(8 * LineReader::kMaxLine, 'z');
  ChunkStream noBreak({endless});
  d = drain(noBreak);
  EXPECT_TRUE(d.lines.empty());
  EXPECT_TRUE(d.err);
}

}  // namespace
}  // namespace rr::darwin
