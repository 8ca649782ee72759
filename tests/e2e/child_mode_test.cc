// Child mode of the built program: the protocol on standard input/output.
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/child_process.h"

namespace rr::e2e {
namespace {

using ::testing::HasSubstr;
using std::chrono::milliseconds;

// Starts the built binary as a child in each test and checks its answers over pipes, its handling
// of bad input and its exit. Requests go in as one JSON text per line, Call returns the next reply
// line, and Wait returns the exit code. Many replies are compared byte for byte, so key order and
// spacing count. A shutdown request, closed input, an overlong line and a broken output pipe must
// each end in exit code 0.
TEST(ChildModeTest, HelloPingAndUnknownMethods) {
  for (std::vector<std::string> args : {std::vector<std::string>{"serve"}, {"serve", "--stdio"}, {"serve", "--anything"}}) {
    std::vector<std::string> argv = {RR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv);
    auto hello = p.Call(R"({"id":1,"method":"hello"})");
    ASSERT_TRUE(hello);
    // The pid from fork survives execv and the user is inherited, so the test can predict both
    // values.
    EXPECT_EQ(*hello, std::string(R"({"id":1,"result":{"arch":"amd64","mode":"child","name":"Vorn Bandwidth Limiter engine","os":"darwin","pid":)") +
                          std::to_string(p.pid()) + R"(,"privileged":)" + (::geteuid() == 0 ? "true" : "false") +
                          R"(,"version":"1.0.0"}})");
    EXPECT_EQ(p.Call(R"({"id":"two","method":"ping"})"), R"({"id":"two","result":"pong"})");
    // No id: no answer; the next answer is the ping's.
    ASSERT_TRUE(p.SendLine(R"({"method":"ping"})"));
    ASSERT_TRUE(p.SendLine(R"({"method":"nope"})"));
    // Call does not match ids, so an answer to either line without an id would come back here and
    // fail the comparison.
    EXPECT_EQ(p.Call(R"({"id":3,"method":"nope"})"),
              R"({"id":3,"result":null,"error":{"code":"UNKNOWN_METHOD","message":"unknown method nope"}})");
    EXPECT_EQ(p.Call(R"({"id":4,"method":"auth"})").value_or("").substr(0, 20), R"({"id":4,"result":{"a)");
    EXPECT_EQ(p.Call(R"({"id":5,"method":"auth.challenge","params":{"nonce":"00112233445566778899aabbccddeeff"}})"),
              R"j({"id":5,"result":null,"error":{"code":"AUTH","message":"not allowed: the service has no token (reinstall the service from the app)"}})j");
    p.CloseInput();
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.ReadReply(milliseconds(100)), std::nullopt);
  }
}

TEST(ChildModeTest, ShutdownRequestStopsWithZero) {
  ChildProcess p({RR_BINARY, "serve"});
  // Input stays open here, so the exit comes from the request and not from end of input.
  EXPECT_EQ(p.Call(R"({"id":1,"method":"shutdown"})"), R"({"id":1,"result":true})");
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ChildModeTest, ClosingStandardInputStopsWithZero) {
  ChildProcess p({RR_BINARY, "serve"});
  ASSERT_TRUE(p.Call(R"({"id":1,"method":"ping"})"));
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ChildModeTest, BadInputIsIgnored) {
  ChildProcess p({RR_BINARY, "serve"});
  // The strings with NUL bytes pass an explicit length, since construction from a plain literal
  // would stop at the first NUL.
  std::vector<std::string> bad = {
      "",
      "\r",
      "hello",
      "{",
      "}",
      "[{\"id\":1,\"method\":\"ping\"}]",
      "{\"id\":1,\"method\":[\"ping\"]}",
      "{\"id\":1,\"method\":\"ping\",}",
      std::string("\0\0\0", 3),
      std::string("{\"id\":1,\0\"method\":\"ping\"}", 26),
      "\xc3\x28\xa0\xa1",
      std::string(200000, '['),
      "{\"id\":1" + std::string(50000, ' '),
      "-1e99999",
      "{\"id\":1,\"method\":\"ping\"}{\"id\":2,\"method\":\"ping\"}",
  };
  // Nothing is read in this loop; a reply to any of these lines would surface in the next Call
  // instead of "after".
  for (const auto& line : bad) ASSERT_TRUE(p.SendLine(line));
  EXPECT_EQ(p.Call(R"({"id":"after","method":"ping"})"), R"({"id":"after","result":"pong"})");
  // Huge numbers and odd ids are echoed as sent.
  EXPECT_EQ(p.Call(R"({"id":1e400,"method":"ping","params":[1e400]})"), R"({"id":1e400,"result":"pong"})");
  // The raw string sends the escape itself, a lone surrogate, so the id must come back without
  // being decoded.
  EXPECT_EQ(p.Call(R"({"id":"\ud800","method":"ping"})"), R"({"id":"\ud800","result":"pong"})");
  // An unknown method with invalid UTF-8 in its name is still answered, as valid JSON.
  auto odd = p.Call("{\"id\":9,\"method\":\"x\xff\"}");
  ASSERT_TRUE(odd);
  EXPECT_THAT(*odd, HasSubstr("UNKNOWN_METHOD"));
  EXPECT_TRUE(base::json::Valid(*odd)) << *odd;
  p.CloseInput();
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ChildModeTest, LineOverTheLimitEndsTheConnection) {
  ChildProcess p({RR_BINARY, "serve"});
  ASSERT_TRUE(p.Call(R"({"id":1,"method":"ping"})"));
  std::string huge(33554432 + 1, 'x');
  // A pipe holds far less than this line, so the write blocks until the engine reads. A thread of
  // its own leaves this one free to wait, and the write fails once the engine is gone.
  std::thread writer([&] { p.SendLine(huge); });
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0);
  p.CloseInput();
  writer.join();
  EXPECT_THAT(p.Stderr(), HasSubstr("rpc: closing a connection that sent a line over 33554432 bytes"));
  // Engine log lines carry a local date and a time with microseconds.
  // The stamp is "YYYY/MM/DD HH:MM:SS.uuuuuu " right before the message.
  std::string err = p.Stderr();
  size_t at = err.find("rpc: closing");
  ASSERT_NE(at, std::string::npos);
  // Finds the start of the message's line; with no newline before it, the line starts at 0.
  size_t start = err.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  std::string stamp = err.substr(start, at - start);
  // 10 for the date, 1 space, 15 for the time and 1 space make 27. The loop indexes a pattern of
  // that length, so a longer stamp must stop here.
  ASSERT_EQ(stamp.size(), 27u) << err;
  for (size_t i = 0; i < stamp.size(); ++i) {
    char c = stamp[i];
    char want = "0000/00/00 00:00:00.000000 "[i];
    if (want == '0') {
      EXPECT_TRUE(c >= '0' && c <= '9') << "position " << i << " of " << stamp;
    } else {
      EXPECT_EQ(c, want) << "position " << i << " of " << stamp;
    }
  }
}

TEST(ChildModeTest, AppThatStopsReadingDoesNotKillTheEngine) {
  // The app closes its reading end: the next reply hits a broken pipe, which
  // closes the connection; the engine then stops in order.
  ChildProcess p({RR_BINARY, "serve"});
  ASSERT_TRUE(p.Call(R"({"id":1,"method":"ping"})"));
  p.CloseOutput();
  ASSERT_TRUE(p.SendLine(R"({"id":2,"method":"ping"})"));
  // Input is still open, so the broken pipe is what ends the engine. Death by SIGPIPE (13) would
  // show as 141.
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace rr::e2e
