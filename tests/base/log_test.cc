/*
 * Checks the text a Logger produces, using an in-memory capture for message content and a pipe for
 * output that goes to a file descriptor. Stamp tests set TZ for their own scope, since stamps are
 * in local time. Lines read from a pipe carry the real clock, so they are checked by the shape of
 * their stamp and then by the text after it.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rr::base {
namespace {

// Runs the test body with TZ set to `tz`, restoring the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied at once, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library caches the zone, and tzset makes it read TZ again.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // No value means that TZ was not set, which differs from an empty TZ; the destructor removes the
  // variable in that case.
  std::optional<std::string> old_;
};

// Reads everything written to a pipe by the time `write` returns.
std::string CaptureFd(const std::function<void(int fd)>& write) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::string out;
  // Reading has to run alongside the writing: a pipe holds a limited amount, and a larger output
  // would block the writer forever.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  });
  write(fds[1]);
  // The reader's loop ends only when the last write end is closed, so this must come before join.
  // After join, out belongs to this thread alone.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return out;
}

// Length of the stamp at the start of `line` when it has the shape
// "dddd/dd/dd dd:dd:dd " (or with ".dddddd" before the blank); 0 otherwise.
size_t StampLength(std::string_view line, bool micros) {
  std::string_view shape = micros ? "dddd/dd/dd dd:dd:dd.dddddd " : "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A d in the shape stands for one digit; any other character must match exactly, including the
    // final blank.
    bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    if (!ok) return 0;
  }
  return shape.size();
}

TEST(LogTest, PrintEndsEachMessageWithOneNewline) {
  Logger log = Logger::Capture();
  log.Print("first");
  log.Print("second\n");
  log.Print("");
  log.Printf("{} + {} = {}", 1, 2, 3);
  // A newline is added only where the message lacks one, so "second\n" gets no second one, and an
  // empty message still makes a line.
  EXPECT_EQ(log.Text(), "first\nsecond\n\n1 + 2 = 3\n");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"first", "second", "", "1 + 2 = 3"}));
}

TEST(LogTest, CopiesShareTheDestination) {
  Logger log = Logger::Capture();
  Logger copy = log;
  copy.Print("via copy");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"via copy"});
}

TEST(LogTest, StampFormats) {
  ScopedTz tz("UTC");
  // 2006-01-02 15:04:05 UTC
  const int64_t t = 1136214245;
  // Microseconds are padded to six digits: 123 becomes .000123.
  EXPECT_EQ(FormatStampAt(Logger::Stamp::kMicros, t, 123), "2006/01/02 15:04:05.000123 ");
  EXPECT_EQ(FormatStampAt(Logger::Stamp::kSeconds, t, 123), "2006/01/02 15:04:05 ");
  EXPECT_EQ(FormatStampAt(Logger::Stamp::kNone, t, 123), "");
}

TEST(LogTest, StampsUseLocalTime) {
  ScopedTz tz("EST5");  // five hours west of UTC
  EXPECT_EQ(FormatStampAt(Logger::Stamp::kSeconds, 1136214245, 0), "2006/01/02 10:04:05 ");
}

TEST(LogTest, EngineAndPlainLinesOnAnFd) {
  std::string engine = CaptureFd([](int fd) { Logger::Engine(fd).Print("hello"); });
  // Engine stamps have microseconds and Plain stamps stop at seconds.
  size_t n = StampLength(engine, true);
  ASSERT_GT(n, 0u) << engine;
  EXPECT_EQ(engine.substr(n), "hello\n");
  std::string plain = CaptureFd([](int fd) { Logger::Plain(fd).Print("hello"); });
  n = StampLength(plain, false);
  ASSERT_GT(n, 0u) << plain;
  EXPECT_EQ(plain.substr(n), "hello\n");
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kLines = 300;
  std::string out = CaptureFd([&](int fd) {
    Logger log = Logger::Engine(fd);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it, while log is shared by all
      // threads on purpose.
      ts.emplace_back([&, t] {
        // Longer than PIPE_BUF, so the kernel alone would not keep it whole.
        std::string body(6000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Printf("t{} {} {}", t, i, body);
      });
    }
    for (auto& th : ts) th.join();
  });
  std::map<int, int> per_thread;
  size_t start = 0, lines = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(start, nl - start);
    start = nl + 1;
    ++lines;
    // The body has no blanks, so the last one separates the stamp and tag from the body.
    size_t sp = line.rfind(' ');
    ASSERT_NE(sp, std::string::npos);
    size_t stamp = StampLength(line, true);
    ASSERT_GT(stamp, 0u) << line.substr(0, 80);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + stamp, "t%d %d ", &t, &i), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(line.substr(stamp, sp - stamp), fmt::format("t{} {}", t, i));
    EXPECT_EQ(line.size() - sp - 1, 6000u);
    // Any letter of another thread inside the body would reveal a mixed line.
    EXPECT_EQ(line.find_first_not_of(static_cast<char>('a' + t), sp + 1), std::string::npos);
    per_thread[t]++;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
  // Together with the total of 8 * 300 = 2400, this shows that no line was lost or doubled.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kLines);
}

TEST(LogTest, LevelLogAndDiscard) {
  Logger log = Logger::Capture();
  LogFunc lf = MakeLevelLog(log);
  lf("warn", "disk full");
  Logf(lf, "info", "{} rules", 3);
  Logf(LogFunc(), "info", "dropped");  // an unset LogFunc is allowed
  DiscardLog()("error", "dropped");
  Logger::Discard().Print("dropped");
  Logger().Print("dropped");
  // The captured log holds just the two lines sent through lf, each with its level in brackets.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[warn] disk full", "[info] 3 rules"}));
  EXPECT_TRUE(Logger::Discard().Lines().empty());
}

}  // namespace
}  // namespace rr::base
