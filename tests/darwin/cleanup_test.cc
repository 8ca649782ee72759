// The backend's option defaults and the backend side of the cleanup command.
#include "darwin/cleanup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "darwin/fake_pf.h"
#include "darwin/ifaces.h"

namespace rr::darwin {
namespace {

namespace fs = std::filesystem;
using testing::FakePf;
using testing::PfCall;

// A base is kept only from 1 to 61440; the other values here fall back to 52000. A range holds
// 4096 numbers, so 61440 is the highest base whose range still ends at 65535 (61440 + 4095), and
// 61441 is already refused.
TEST(BackendOptions, Defaults) {
  struct Case {
    int base, want;
  };
  for (const Case& c : std::vector<Case>{{0, 52000},
                                         {-5, 52000},
                                         {62000, 52000},
                                         {61441, 52000},
                                         {INT_MAX, 52000},
                                         {INT_MIN, 52000},
                                         {61440, 61440},
                                         {1, 1},
                                         {52000, 52000}}) {
    EXPECT_EQ(effectivePipeBase(c.base), c.want) << c.base;
  }
  EXPECT_EQ(effectiveAnchor(""), "com.apple/250.VornLimiter");
  EXPECT_EQ(effectiveAnchor("com.apple/999.Test"), "com.apple/999.Test");
  EXPECT_EQ(statePathFor(""), "");
  EXPECT_EQ(statePathFor("/d"), "/d/darwin-pf-state.json");
}

// Gives each test its own folder, fake pf and collected log. Because the options carry a runner,
// cleanupAs works here without root, and its commands are recorded in pf_ for comparison.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/rr-cleanup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pf_ = std::make_shared<FakePf>();
    opts_.dataDir = dir_;
    opts_.runner = pf_;
    opts_.log = [this](std::string_view level, std::string_view msg) {
      log_.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string lockPath() const { return dir_ + "/darwin-pf.lock"; }
  std::string statePath() const { return dir_ + "/darwin-pf-state.json"; }

  std::string dir_;
  std::shared_ptr<FakePf> pf_;
  Options opts_;
  std::vector<std::string> log_;
};

TEST_F(CleanupTest, NeedsRootUnlessARunnerIsGiven) {
  Options bare;
  bare.dataDir = dir_;
  // The second argument says whether the caller is root. With neither root nor a runner the call
  // stops before it touches the folder, so no lock file appears.
  base::Error err = cleanupAs(bare, false);
  EXPECT_EQ(err.message(), "darwin: limits and blocks need the engine to run as root");
  EXPECT_TRUE(base::Is(err, ErrNeedRoot));
  EXPECT_FALSE(fs::exists(lockPath()));
  EXPECT_TRUE(cleanupAs(opts_, false).ok());
  EXPECT_FALSE(pf_->calls().empty());
}

TEST_F(CleanupTest, RemovesEverythingAndTheLockFile) {
  // Pipe 52001 is on record. 56000 is known only from the listing but lies in the range 52000 to
  // 56095, and 100 is outside it and must survive.
  std::ofstream(statePath()) << R"({"anchor":"com.apple/250.VornLimiter","token":"5","pipes":[52001]})";
  pf_->anchors["com.apple/250.VornLimiter"] = "pass quick all\n";
  pf_->pipes = {{52001, "a"}, {56000, "b"}, {100, "theirs"}};
  pf_->tokens = {"5"};
  ASSERT_TRUE(cleanupAs(opts_, true).ok());
  // The anchor is emptied before the pipes are deleted, since its rules may still send packets
  // into them. The pf reference is given back last.
  EXPECT_EQ(pf_->lines(), (std::vector<std::string>{"pfctl -q -a com.apple/250.VornLimiter -f -",
                                                    "pfctl -q -a com.apple/250.VornLimiter -F Tables", "dnctl list",
                                                    "dnctl pipe delete 52001 56000", "pfctl -X 5"}));
  EXPECT_EQ(pf_->anchors["com.apple/250.VornLimiter"], "");
  EXPECT_EQ(pf_->pipeNumbers(), std::set<int>{100});
  EXPECT_TRUE(pf_->tokens.empty());
  EXPECT_FALSE(fs::exists(statePath()));
  // Nobody else held the lock, so its file goes too; it stays when an engine holds it.
  EXPECT_FALSE(fs::exists(lockPath()));
  // Safe to run again.
  EXPECT_TRUE(cleanupAs(opts_, true).ok());
}

TEST_F(CleanupTest, AReferencePfNoLongerKnowsCountsAsReleased) {
  struct Case {
    std::string err, stderrText;
    bool released;
  };
  // The answer that the token is invalid counts as success in either spelling, whether it arrives
  // in the error or in stderr. A busy device is a real failure.
  const Case cases[] = {
      {"pfctl: exit status 1: pfctl: DIOCSTOPREF: token invalid", "", true},
      {"pfctl: exit status 1: pfctl: DIOCSTOPREF: Token invalid", "", true},
      {"pfctl: exit status 1", "pfctl: Token invalid\n", true},
      {"pfctl: exit status 1: Device busy", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err + "|" + c.stderrText);
    std::ofstream(statePath()) << R"({"anchor":"com.apple/250.VornLimiter","token":"5","pipes":[]})";
    pf_->fault = [c](const PfCall& call) -> std::optional<base::CommandResult> {
      // Only the release, pfctl -X with one token, gets the faked answer; nullopt leaves a call to
      // the fake's normal behaviour.
      if (call.tool != "pfctl" || call.args.size() != 2 || call.args[0] != "-X") return std::nullopt;
      base::CommandResult r = FakePf::fail(c.err);
      r.err = c.stderrText;
      return r;
    };
    base::Error err = cleanupAs(opts_, true);
    if (c.released) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_FALSE(fs::exists(statePath())) << "nothing is left to undo";
    } else {
      EXPECT_EQ(err.message(), "releasing the pf reference 5: " + c.err);
      EXPECT_TRUE(fs::exists(statePath())) << "the reference is tried again next time";
    }
  }
}

TEST_F(CleanupTest, OwnAnchorAndRange) {
  opts_.anchor = "com.apple/999.Test";
  // The range moves with the base: 60000 to 64095 is deleted, while 52000 and 64096, one past the
  // end, are left alone.
  opts_.pipeBase = 60000;
  pf_->pipes = {{52000, "default range"}, {60000, "ours"}, {64095, "ours"}, {64096, "beyond"}};
  ASSERT_TRUE(cleanupAs(opts_, true).ok());
  EXPECT_EQ(pf_->lines().front(), "pfctl -q -a com.apple/999.Test -f -");
  EXPECT_EQ(pf_->pipeNumbers(), (std::set<int>{52000, 64096}));
}

TEST_F(CleanupTest, RunningEngineIsReportedAfterTheRemoval) {
  // Holding the lock in this same process is enough, because a second open of the file is refused
  // here too. The holder must live to the end of the test, or cleanupAs would get the lock.
  auto held = lockFile(lockPath());
  ASSERT_TRUE(held.ok());
  pf_->pipes = {{52000, "a"}};
  base::Error err = cleanupAs(opts_, true);
  EXPECT_EQ(err.message(), "darwin: another Vorn Bandwidth Limiter engine is running (it holds " + lockPath() +
                               "): its rules were removed, but it may install them again; stop it first");
  EXPECT_TRUE(base::Is(err, ErrAnotherEngine));
  EXPECT_TRUE(pf_->pipes.empty());      // removed all the same
  EXPECT_TRUE(fs::exists(lockPath()));  // the engine's lock file stays

  // Both failures, the removal's first.
  pf_->fault = [](const PfCall& c) -> std::optional<base::CommandResult> {
    // Matches only the loading of rules: -q, -a, the name, -f and - are five arguments. Flushing
    // the tables has five as well, but with -F in the fourth place.
    if (c.tool == "pfctl" && c.args.size() == 5 && c.args[3] == "-f") return FakePf::fail("pfctl: exit status 1: busy");
    return std::nullopt;
  };
  err = cleanupAs(opts_, true);
  EXPECT_EQ(err.message(), "emptying anchor com.apple/250.VornLimiter: pfctl: exit status 1: busy\n"
                           "darwin: another Vorn Bandwidth Limiter engine is running (it holds " +
                               lockPath() + "): its rules were removed, but it may install them again; stop it first");
}

TEST_F(CleanupTest, LockTroubleOtherThanAnEngineIsIgnored) {
  // A lock that cannot be created in a missing folder is no sign of an engine, so the removal
  // still succeeds. It must not create the folder either.
  opts_.dataDir = dir_ + "/missing";
  EXPECT_TRUE(cleanupAs(opts_, true).ok());
  EXPECT_FALSE(fs::exists(opts_.dataDir));
}

}  // namespace
}  // namespace rr::darwin
