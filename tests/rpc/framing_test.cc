/*
 * Runs the line reader over temporary files and pipes, and the line writer over pipes, comparing
 * results with expected statuses, texts and error codes. The table cases read one input until a
 * status other than a full line ends it. The pipe tests use a second pipe as wake descriptor,
 * where one byte written by a helper thread must end a blocked read or write.
 */
#include "rpc/framing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace rr::rpc {
namespace {

using Status = LineReader::Status;

// A temporary file holding `data`, opened for reading.
class InputFile {
 public:
  explicit InputFile(const std::string& data) {
    FILE* f = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    // The duplicate keeps the temporary file open after fclose closes the original descriptor.
    // Both share one file offset, which writing left at the end, so it must be rewound before
    // reading.
    fd_ = ::dup(::fileno(f));
    std::fclose(f);
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~InputFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Read {
  Status status;
  std::string line;
};

// The last entry is the read that ended the loop, so the result is never empty: no input at all
// still gives one kEnd.
std::vector<Read> readAll(const std::string& data, size_t limit) {
  InputFile in(data);
  LineReader rd(in.fd());
  std::vector<Read> out;
  for (;;) {
    Status st = rd.Next(limit);
    out.push_back({st, std::string(rd.line())});
    if (st != Status::kLine) return out;
  }
}

TEST(LineReaderTest, Table) {
  const size_t kLimit = 65536;
  struct Case {
    const char* name;
    std::string input;
    size_t limit;
    std::vector<Read> want;
  };
  // The limit counts the bytes before the line feed, carriage returns included: 65536 bytes and
  // "\n" fit, but the same bytes and "\r\n" make 65537 and are too long. Text after the last line
  // feed comes with kEnd, as "b" does for "a\nb".
  std::vector<Case> cases = {
      {"empty input", "", kLimit, {{Status::kEnd, ""}}},
      {"one line", "abc\n", kLimit, {{Status::kLine, "abc"}, {Status::kEnd, ""}}},
      {"carriage returns stripped", "abc\r\r\n", kLimit, {{Status::kLine, "abc"}, {Status::kEnd, ""}}},
      {"last line without line feed", "a\nb", kLimit,
       {{Status::kLine, "a"}, {Status::kEnd, "b"}}},
      {"empty lines", "\n\r\n", kLimit, {{Status::kLine, ""}, {Status::kLine, ""}, {Status::kEnd, ""}}},
      {"exactly the limit plus line feed", std::string(kLimit, 'x') + "\n", kLimit,
       {{Status::kLine, std::string(kLimit, 'x')}, {Status::kEnd, ""}}},
      {"one byte over the limit", std::string(kLimit + 1, 'x') + "\n", kLimit, {{Status::kTooLong, ""}}},
      {"limit counts carriage returns", std::string(kLimit, 'x') + "\r\n", kLimit, {{Status::kTooLong, ""}}},
      {"over the limit after a good line", "ok\n" + std::string(kLimit + 5, 'y'), kLimit,
       {{Status::kLine, "ok"}, {Status::kTooLong, ""}}},
      {"small limit", "abcd\nabcde\n", 4, {{Status::kLine, "abcd"}, {Status::kTooLong, ""}}},
      {"line spanning buffer fills", std::string(200000, 'z') + "\nq\n", 33554432,
       {{Status::kLine, std::string(200000, 'z')}, {Status::kLine, "q"}, {Status::kEnd, ""}}},
      {"NUL bytes kept", std::string("a\0b\n", 4), kLimit,
       {{Status::kLine, std::string("a\0b", 3)}, {Status::kEnd, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Read> got = readAll(c.input, c.limit);
    // Must stop the test on a mismatch, because the loop below indexes the expected reads by the
    // same position.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].status, c.want[i].status) << "read " << i;
      // The text that comes with kTooLong is left open, so it is not compared.
      if (c.want[i].status != Status::kTooLong) {
        EXPECT_EQ(got[i].line, c.want[i].line) << "read " << i;
      }
    }
  }
}

TEST(LineReaderTest, WakeDescriptorEndsAWait) {
  int data[2], wake[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(wake), 0);
  LineReader rd(data[0], wake[0]);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
  });
  // The data pipe is empty and its write end stays open, so neither a line nor end of input can
  // end this wait; only the wake byte can.
  EXPECT_EQ(rd.Next(100), Status::kClosed);
  t.join();
  for (int fd : {data[0], data[1], wake[0], wake[1]}) ::close(fd);
}

TEST(LineWriterTest, WritesEverythingAndStopsWhenWokenWhileThePeerIsNotReading) {
  int data[2], wake[2];
  ASSERT_EQ(::pipe(data), 0);
  ASSERT_EQ(::pipe(wake), 0);
  LineWriter w(data[1], wake[0]);
  // More than a pipe holds: the reader drains it.
  std::string big(300000, 'w');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    // A read may return any part of the text, so the loop counts bytes up to the full size instead
    // of waiting for an end of input that doesn't come.
    while (got.size() < big.size()) {
      ssize_t n = ::read(data[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(w.WriteAll(big), 0);
  // The join must come before the comparison, as the thread appends to the string without a lock.
  reader.join();
  EXPECT_EQ(got, big);

  // Nobody reads now: the write waits until the wake descriptor fires.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(wake[1], "x", 1), 1);
  });
  // The read end is still open, so the full pipe makes the writer wait rather than fail with
  // EPIPE.
  EXPECT_EQ(w.WriteAll(big), ECANCELED);
  waker.join();
  for (int fd : {data[0], data[1], wake[0], wake[1]}) ::close(fd);
}

TEST(LineWriterTest, ReportsABrokenPipe) {
  ::signal(SIGPIPE, SIG_IGN);
  int data[2];
  ASSERT_EQ(::pipe(data), 0);
  ::close(data[0]);
  // With the read end closed and SIGPIPE ignored, the write fails with EPIPE instead of killing
  // the test program.
  LineWriter w(data[1]);
  EXPECT_EQ(w.WriteAll("x\n"), EPIPE);
  ::close(data[1]);
}

TEST(TrimLineEndTest, StripsOnlyTrailingLineEnds) {
  EXPECT_EQ(TrimLineEnd("a\r\n\r\n"), "a");
  // A carriage return at the front stays; only the run at the end is cut.
  EXPECT_EQ(TrimLineEnd("\ra\r"), "\ra");
  EXPECT_EQ(TrimLineEnd("\r\n"), "");
}

}  // namespace
}  // namespace rr::rpc
