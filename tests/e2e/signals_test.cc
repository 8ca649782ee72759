// Termination signals during child mode, on a test program whose teardown
// takes a while.
#include <signal.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/child_process.h"

namespace rr::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts the slow app in child mode and waits until it serves.
std::unique_ptr<ChildProcess> startSlowApp(ChildProcess::Options opts = {}) {
  // The reply to "ping" shows that the app is serving. A signal sent earlier could reach it during
  // its start and test something else.
  auto p = std::make_unique<ChildProcess>(std::vector<std::string>{RR_SLOW_APP, "serve"}, opts);
  EXPECT_EQ(p->Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  return p;
}

// A second interrupt or termination request means the user won't wait. Exit status 1 and the
// missing "finished" line show that the teardown was cut off.
TEST(SignalsTest, SecondSignalDuringTheTeardownEndsAtOnce) {
  struct Case {
    int first;
    int second;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {SIGINT, SIGTERM, "terminated after interrupt: exiting without finishing the cleanup"},
           {SIGINT, SIGINT, "interrupt again: exiting without finishing the cleanup"},
           {SIGHUP, SIGTERM, "terminated after hangup: exiting without finishing the cleanup"},
       }) {
    SCOPED_TRACE(c.line);
    auto p = startSlowApp();
    p->Signal(c.first);
    // The teardown sleeps 1500 ms by default after this line, so the second signal lands inside
    // it. Sent back to back, two signals of the same number could also merge into one.
    ASSERT_TRUE(p->WaitStderr("teardown: started"));
    p->Signal(c.second);
    EXPECT_EQ(p->Wait(), 1);
    std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr(": stopping (releasing everything the engine holds)\n"));
    EXPECT_THAT(err, HasSubstr(" " + c.line + "\n"));
    EXPECT_THAT(err, Not(HasSubstr("teardown: finished")));
  }
}

// The counterpart of the test above: when the second signal is a hang-up, the teardown runs to its
// end and the exit status is 0.
TEST(SignalsTest, HangUpsNeverCutTheTeardownShort) {
  struct Case {
    int first;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {SIGHUP, "hangup again: the terminal's second hang-up, not a second request; the cleanup goes on"},
           {SIGINT,
            "hangup after interrupt: a hang-up never cuts the cleanup short (a closing terminal sends two); the "
            "cleanup goes on"},
       }) {
    SCOPED_TRACE(c.line);
    auto p = startSlowApp();
    p->Signal(c.first);
    ASSERT_TRUE(p->WaitStderr("teardown: started"));
    p->Signal(SIGHUP);
    EXPECT_EQ(p->Wait(), 0);
    std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr(" " + c.line + "\n"));
    EXPECT_THAT(err, HasSubstr("teardown: finished"));
  }
}

TEST(SignalsTest, FirstSignalRunsTheWholeTeardown) {
  auto p = startSlowApp();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(p->Stderr(), HasSubstr(" terminated: stopping (releasing everything the engine holds)\n"));
  EXPECT_THAT(p->Stderr(), HasSubstr("teardown: finished"));
}

TEST(SignalsTest, HangUpIgnoredAtStartStaysIgnored) {
  ChildProcess::Options opts;
  // The child starts with SIGHUP ignored, as under nohup, and must not install a handler over
  // that.
  opts.ignore_hangup = true;
  auto p = startSlowApp(opts);
  p->Signal(SIGHUP);
  p->Signal(SIGHUP);
  // Time for a teardown to begin if a hang-up had been taken; the "ping" then shows the app still
  // serving.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p->Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  EXPECT_THAT(p->Stderr(), Not(HasSubstr("hangup")));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(p->Stderr(), HasSubstr("teardown: finished"));
}

TEST(SignalsTest, ClosingStandardInputRunsTheTeardown) {
  auto p = startSlowApp();
  EXPECT_EQ(p->Call(R"({"id":2,"method":"echo","params":{"a":1}})"), R"({"id":2,"result":{"a":1}})");
  // End of input counts as a request to stop, with the same full teardown and status 0 as a first
  // signal.
  p->CloseInput();
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_THAT(p->Stderr(), HasSubstr("teardown: finished"));
}

TEST(SignalsTest, SetupFailureExitsOne) {
  ChildProcess::Options opts;
  opts.env = {"RR_SETUP_FAIL=no backend here"};
  // Built directly, because startSlowApp expects a "pong" that an app with a failed setup never
  // sends.
  ChildProcess p({RR_SLOW_APP, "serve"}, opts);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr(" setup: no backend here\n"));
}

}  // namespace
}  // namespace rr::e2e
