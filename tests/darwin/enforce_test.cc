// The enforcer: reconciliation order, pf references, clean-up, pipe deletion
// and listing, the health check, and the removal of an earlier run's
// leftovers. Most cases run against an in-process pf (fake_pf.h); the last
// ones run the simulated pfctl and dnctl.
#include "darwin/enforce.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/subprocess.h"
#include "darwin/cleanup.h"
#include "darwin/fake_pf.h"
#include "darwin/pf_fixture.h"
#include "sim/pf_sim.h"
#include "sim/sandbox.h"

namespace rr::darwin {
namespace {

namespace fs = std::filesystem;
using testing::byPath;
using testing::FakePf;
using testing::PfCall;
using testing::proc;
using testing::sockets;
using testing::WellFormed;
using monitor::useConnected;

const std::string kAnchor = "com.apple/250.VornLimiter";
// The two programs that the policies limit. inputFor gives each of them one connected socket, so a
// limit on either path produces rules.
const std::string kSafari = "/Applications/Safari.app/Contents/MacOS/Safari";
const std::string kMail = "/System/Applications/Mail.app/Contents/MacOS/Mail";

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LogLine {
  std::string level, message;
  // Lets a test compare the whole log at once, which also catches lines that should not be there.
  bool operator==(const LogLine&) const = default;
};

// Rates are in bytes per second, and 0 leaves that direction unlimited. A limit with one rate
// takes one pipe, a limit with both takes two.
core::Limit limit(const std::string& path, uint64_t in, uint64_t out) {
  core::Limit l;
  l.app = byPath(path);
  l.in = in;
  l.out = out;
  return l;
}

core::Policy policyOf(std::vector<core::Limit> limits) {
  core::Policy p;
  p.enforce = true;
  p.limits = std::move(limits);
  return p;
}

// The processes, ports and interface are the same on each call, so when two reconciliations give
// different rules, the policy is the only cause.
AnchorInput inputFor(const core::Policy& p) {
  AnchorInput in;
  in.policy = p;
  in.procs = {sockets(proc(100, kSafari, "Safari"), {{50000, useConnected}}),
              sockets(proc(200, kMail, "Mail"), {{50100, useConnected}})};
  in.self = 1;
  in.ifaces = {"en0"};
  return in;
}

// Runs an Enforcer against the in-process pf and keeps its log and state file within reach. A test
// changes what pf answers through the fault hook and then compares the recorded commands, the
// enforcer's own view and the state file.
class EnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr-enforcer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    statePath_ = dir_ + "/" + kStateFileName;
    enf_ = make();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Makes an enforcer without any memory of earlier ones; what it can learn about them has to come
  // from the state file and from pf.
  std::unique_ptr<Enforcer> make() {
    return std::make_unique<Enforcer>(
        pf_, kAnchor, statePath_,
        [this](std::string_view level, std::string_view msg) {
          log_.push_back({std::string(level), std::string(msg)});
        },
        PipeTable());
  }

  // Derives the wanted pipes and the anchor input from the same policy, so the two cannot
  // disagree.
  base::Error reconcile(const core::Policy& p) { return enf_->reconcile(base::Background(), wantedPipes(p), inputFor(p)); }
  // An absent file gets its own text, so it cannot be mistaken for an empty one.
  std::string state() const { return fs::exists(statePath_) ? readAll(statePath_) : std::string("(none)"); }
  void writeState(const std::string& text) { std::ofstream(statePath_, std::ios::trunc) << text; }

  // Fails calls whose command line starts with `prefix`.
  void failing(const std::string& prefix, const std::string& err = "boom", const std::string& out = {}) {
    // Copies the parameters, since the hook is called long after this function has returned.
    pf_.fault = [=](const PfCall& c) -> std::optional<base::CommandResult> {
      if (c.line().rfind(prefix, 0) == 0) return FakePf::fail(err, out);
      return std::nullopt;
    };
  }

  std::string dir_, statePath_;
  FakePf pf_;
  std::vector<LogLine> log_;
  // Declared after pf_ and log_, which it refers to, so it is destroyed before them.
  std::unique_ptr<Enforcer> enf_;
};

TEST_F(EnforcerTest, InstallsPipesThenRulesThenTakesPf) {
  core::Policy p = policyOf({limit(kSafari, 0, 100000)});
  ASSERT_TRUE(reconcile(p).ok());
  // A rule names its pipe by number, so the pipe is configured first, and pf is switched on only
  // once the rules are loaded. The rate is given in bits: 100000 bytes per second become
  // 800000bit/s.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"dnctl pipe 52000 config bw 800000bit/s queue 7",
                                                   "pfctl -q -a " + kAnchor + " -f -", "pfctl -E"}));
  const std::string text = pf_.anchors.at(kAnchor);
  EXPECT_TRUE(WellFormed(text));
  // The port is that of Safari's socket in inputFor. Only the out rate was set, so the traffic is
  // matched on its way out.
  EXPECT_NE(text.find("dummynet out quick on ! lo0 proto tcp from any port 50000 to any pipe 52000"),
            std::string::npos)
      << text;
  EXPECT_EQ(enf_->loaded(), text);
  EXPECT_EQ(enf_->loadedPipes(), std::set<int>{52000});
  EXPECT_TRUE(enf_->enabled());
  EXPECT_EQ(enf_->token(), "1000");
  // The record holds what a later run needs to undo this one: the anchor, the pf reference and the
  // pipe numbers.
  EXPECT_EQ(state(), R"({"anchor":"com.apple/250.VornLimiter","token":"1000","pipes":[52000]})");

  // The same policy and sockets again: no tool runs.
  pf_.clearCalls();
  ASSERT_TRUE(reconcile(p).ok());
  // Both the pipe settings and the rule text are compared with what is already installed, so a
  // repeated reconciliation costs no process starts.
  EXPECT_TRUE(pf_.lines().empty());
}

TEST_F(EnforcerTest, RateChangeReconfiguresRemovalDeletesAfterTheRulesGo) {
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 100000)})).ok());
  pf_.clearCalls();
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 10000)})).ok());
  // The anchor is not loaded again, because its rules hold the pipe's number and not its rate. The
  // queue length depends on the rate as well: 7 at 100000 bytes per second, 4 at 10000.
  EXPECT_EQ(pf_.lines(), std::vector<std::string>{"dnctl pipe 52000 config bw 80000bit/s queue 4"});

  pf_.clearCalls();
  ASSERT_TRUE(reconcile(policyOf({})).ok());
  // Removal runs in the opposite order of installing. The rules go first, so that none is left
  // pointing at a deleted pipe, and the pf reference goes when nothing needs it any more.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"pfctl -q -a " + kAnchor + " -f -", "dnctl pipe delete 52000",
                                                   "pfctl -X 1000"}));
  EXPECT_EQ(pf_.anchors.at(kAnchor), "");
  EXPECT_TRUE(pf_.pipes.empty());
  EXPECT_TRUE(pf_.tokens.empty());
  EXPECT_FALSE(enf_->enabled());
  EXPECT_EQ(state(), "(none)");
}

TEST_F(EnforcerTest, FailedLoadKeepsTheRulesAndThePipesTheyUse) {
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 100000)})).ok());
  const std::string before = enf_->loaded();
  failing("pfctl -q -a " + kAnchor + " -f -", "pfctl: exit status 1: stdin:3: syntax error");
  pf_.clearCalls();
  // Mail cannot take over 52000 although Safari's limit is gone from the policy, because the
  // loaded rules still send Safari's traffic there. It gets 52001.
  base::Error err = reconcile(policyOf({limit(kMail, 0, 100000)}));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "pfctl: exit status 1: stdin:3: syntax error");
  // Mail's pipe is configured; Safari's stays, the loaded anchor still uses it.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"dnctl pipe 52001 config bw 800000bit/s queue 7",
                                                   "pfctl -q -a " + kAnchor + " -f -"}));
  // The enforcer must go on reporting the rules that are really in pf, not the ones it failed to
  // load.
  EXPECT_EQ(enf_->loaded(), before);
  EXPECT_EQ(pf_.pipeNumbers(), (std::set<int>{52000, 52001}));
  // Both pipes exist at this point, so both are on record. If the run ended here, the next one
  // would know about each of them.
  EXPECT_EQ(state(), R"({"anchor":"com.apple/250.VornLimiter","token":"1000","pipes":[52000,52001]})");

  // Once the load works, Safari's pipe goes.
  pf_.fault = nullptr;
  pf_.clearCalls();
  ASSERT_TRUE(reconcile(policyOf({limit(kMail, 0, 100000)})).ok());
  // Mail's pipe was already configured during the failed attempt, so only the load and the
  // deletion are left to do.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"pfctl -q -a " + kAnchor + " -f -", "dnctl pipe delete 52000"}));
  EXPECT_EQ(enf_->loadedPipes(), std::set<int>{52001});
}

TEST_F(EnforcerTest, FailedPipeGetsNoRuleAndIsRetried) {
  failing("dnctl pipe 52000 config", "dnctl: exit status 71: no dummynet");
  base::Error err = reconcile(policyOf({limit(kSafari, 0, 100000)}));
  EXPECT_EQ(err.message(), "dnctl: exit status 71: no dummynet");
  // Without a configured pipe there is no rule, so nothing to load or enable.
  EXPECT_EQ(pf_.lines(), std::vector<std::string>{"dnctl pipe 52000 config bw 800000bit/s queue 7"});
  // Rules for a pipe that does not exist would be worse than no limit, so the anchor text stays
  // empty and pf is not switched on.
  EXPECT_EQ(enf_->loaded(), "");
  EXPECT_EQ(state(), "(none)");

  pf_.fault = nullptr;
  pf_.clearCalls();
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 100000)})).ok());
  // The failed attempt was not remembered as done, so the same number is configured again.
  EXPECT_EQ(pf_.lines().front(), "dnctl pipe 52000 config bw 800000bit/s queue 7");
  EXPECT_EQ(enf_->loadedPipes(), std::set<int>{52000});
}

TEST_F(EnforcerTest, RangeExhaustedIsReported) {
  // The table holds the single number 52000, while a limit in both directions wants two pipes. The
  // log function is null here.
  Enforcer small(pf_, kAnchor, statePath_, nullptr, PipeTable(52000, 1));
  core::Policy p = policyOf({limit(kSafari, 100000, 100000)});
  base::Error err = small.reconcile(base::Background(), wantedPipes(p), inputFor(p));
  // The shortage is reported but does not stop the rest: the pipe that did get a number is
  // installed all the same, as the next checks show.
  EXPECT_EQ(err.message(), "no free dummynet pipe numbers for 1 limit pipe(s)");
  EXPECT_EQ(small.pipes().numbers(), std::vector<int>{52000});
  EXPECT_EQ(small.loadedPipes(), std::set<int>{52000});
}

TEST_F(EnforcerTest, EnableWithoutTokenWarnsAndReleasesLocally) {
  // pfctl -E succeeds but its output has no token line, so pf is on and there is nothing to give
  // back later.
  pf_.printToken = false;
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 100000)})).ok());
  EXPECT_TRUE(enf_->enabled());
  EXPECT_EQ(enf_->token(), "");
  EXPECT_EQ(log_, (std::vector<LogLine>{
                      {"warn", "pfctl -E printed no token; pf will stay enabled after the engine stops"}}));
  EXPECT_EQ(state(), R"({"anchor":"com.apple/250.VornLimiter","pipes":[52000]})");
  pf_.clearCalls();
  // Without a token there is no reference to name, so no tool runs; only the enforcer's own flag
  // is reset.
  ASSERT_TRUE(enf_->releasePF(base::Background()).ok());
  EXPECT_FALSE(enf_->enabled());
  EXPECT_TRUE(pf_.lines().empty());
}

TEST_F(EnforcerTest, ReleaseKeepsTheReferenceOnlyWhenPfStillKnowsIt) {
  struct Case {
    std::string err, out;
    bool released;
  };
  // A release counts as done when pfctl succeeds or says that the token is invalid, in either
  // spelling and in the error or the output. After a timeout or a busy device the reference may
  // still exist, so the token has to be kept for another try.
  const std::vector<Case> cases = {{"", "", true},
                                   {"pfctl: exit status 1: pfctl: DIOCSTOPREF: token invalid", "", true},
                                   {"pfctl: exit status 1: pfctl: DIOCSTOPREF: Token invalid", "", true},
                                   {"pfctl: exit status 1", "pfctl: token invalid\n", true},
                                   {"pfctl: exit status 1", "pfctl: Token invalid\n", true},
                                   {"pfctl: exit status 1: Device busy", "", false},
                                   {"pfctl: context deadline exceeded (signal: killed)", "", false}};
  size_t invalid = 0;
  for (const Case& c : cases) {
    // Counts the cases in which the fault answers in place of the fake. The fake then never sees
    // the release and still holds the token, which the last check relies on.
    invalid += !c.err.empty() && c.released;
    SCOPED_TRACE(c.err + "|" + c.out);
    pf_.fault = nullptr;
    ASSERT_TRUE(enf_->enablePF(base::Background()).ok());
    const std::string token = enf_->token();
    if (!c.err.empty()) failing("pfctl -X", c.err, c.out);
    base::Error err = enf_->releasePF(base::Background());
    EXPECT_EQ(err.ok(), c.released) << err.message();
    EXPECT_EQ(enf_->enabled(), !c.released);
    EXPECT_EQ(enf_->token(), c.released ? "" : token);
    // The kept reference is released for real, so that the next case starts without one.
    if (!c.released) {
      pf_.fault = nullptr;
      ASSERT_TRUE(enf_->releasePF(base::Background()).ok());
    }
  }
  // Only the faked "token invalid" answers left references behind.
  EXPECT_EQ(pf_.tokens.size(), invalid);
}

TEST_F(EnforcerTest, CleanupRemovesEverything) {
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 100000), limit(kMail, 5000, 0)})).ok());
  pf_.clearCalls();
  ASSERT_TRUE(enf_->cleanup(base::Background()).ok());
  // The anchor is emptied and its tables flushed before any pipe goes. One command deletes both
  // pipes, Safari's 52000 and Mail's 52001, and the reference follows.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"pfctl -q -a " + kAnchor + " -f -",
                                                   "pfctl -q -a " + kAnchor + " -F Tables",
                                                   "dnctl pipe delete 52000 52001", "pfctl -X 1000"}));
  EXPECT_EQ(pf_.anchors.at(kAnchor), "");
  EXPECT_TRUE(pf_.pipes.empty());
  EXPECT_TRUE(pf_.tokens.empty());
  EXPECT_EQ(state(), "(none)");
  EXPECT_EQ(enf_->loaded(), "");
  EXPECT_TRUE(enf_->pipes().numbers().empty());
}

TEST_F(EnforcerTest, CleanupWithoutDnctlKeepsThePipesOnRecord) {
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 100000)})).ok());
  // The prefix covers each dnctl command, so neither the deletion nor a listing can show that the
  // pipe is gone.
  failing("dnctl", "dnctl: fork/exec /usr/sbin/dnctl: no such file or directory");
  base::Error err = enf_->cleanup(base::Background());
  EXPECT_EQ(err.message(),
            "deleting dummynet pipe 52000: dnctl: fork/exec /usr/sbin/dnctl: no such file or directory");
  // The token is missing because the reference was released, while the pipe stays on record for a
  // later attempt.
  EXPECT_EQ(state(), R"({"anchor":"com.apple/250.VornLimiter","pipes":[52000]})");
  EXPECT_TRUE(pf_.tokens.empty());  // pf was still given back
}

TEST_F(EnforcerTest, CleanupKeepsPipesWhileTheAnchorCannotBeEmptied) {
  ASSERT_TRUE(reconcile(policyOf({limit(kSafari, 0, 100000)})).ok());
  failing("pfctl -q -a " + kAnchor + " -f -", "pfctl: exit status 1: busy");
  pf_.clearCalls();
  base::Error err = enf_->cleanup(base::Background());
  EXPECT_EQ(err.message(), "pfctl: exit status 1: busy");
  // No dnctl command may run at all: the rules are still loaded and go on using the pipe.
  for (const std::string& line : pf_.lines()) EXPECT_EQ(line.rfind("dnctl", 0), std::string::npos) << line;
  EXPECT_EQ(pf_.pipeNumbers(), std::set<int>{52000});
  EXPECT_EQ(state(), R"({"anchor":"com.apple/250.VornLimiter","pipes":[52000]})");
  // The failed emptying must leave the enforcer's idea of the rules equal to what pf holds.
  EXPECT_EQ(enf_->loaded(), pf_.anchors.at(kAnchor));
}

// deletePipes first tries all numbers in one command. If that fails it tries each alone, and a
// pipe that still fails counts as deleted only when a listing that can be trusted does not show
// it.
TEST_F(EnforcerTest, DeletePipesRetriesAloneAndTrustsOnlyAGoodListing) {
  struct Case {
    std::string name;
    std::map<int, std::string> present;  // pipes dnctl has
    std::set<int> stuck;                 // deleting these fails although present
    std::string listOut;                 // "" = the real listing
    bool listFails;
    std::vector<int> deleted;
    std::string err;
  };
  // In the second case 52000 is missing, so the joint command fails, 52001 is then deleted alone,
  // and the listing confirms that 52000 is gone. In the last two the pipes are gone as well, but
  // no usable listing proves it, so both are reported as errors.
  const std::vector<Case> cases = {
      {"all at once", {{52000, "a"}, {52001, "b"}}, {}, "", false, {52000, 52001}, ""},
      {"one already gone", {{52001, "b"}}, {}, "", false, {52000, 52001}, ""},
      {"one stuck", {{52000, "a"}, {52001, "b"}}, {52001}, "", false, {52000},
       "deleting dummynet pipe 52001: dnctl: exit status 1: busy"},
      {"gone but the listing is junk", {}, {}, "something else entirely\n", false, {},
       "deleting dummynet pipe 52001: dnctl: exit status 69: dnctl: pipe 52001: no such pipe\n"
       "deleting dummynet pipe 52000: dnctl: exit status 69: dnctl: pipe 52000: no such pipe"},
      {"gone but the listing fails", {}, {}, "", true, {},
       "deleting dummynet pipe 52001: dnctl: exit status 69: dnctl: pipe 52001: no such pipe\n"
       "deleting dummynet pipe 52000: dnctl: exit status 69: dnctl: pipe 52000: no such pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pf_.pipes = c.present;
    pf_.fault = [&](const PfCall& call) -> std::optional<base::CommandResult> {
      if (call.line() == "dnctl list") {
        if (c.listFails) return FakePf::fail("dnctl: exit status 1");
        if (!c.listOut.empty()) return base::CommandResult{c.listOut, "", {}};
      }
      if (call.args.size() > 2 && call.args[1] == "delete") {
        // One stuck number fails the whole command without deleting the others, which forces the
        // attempts one by one.
        for (size_t i = 2; i < call.args.size(); ++i) {
          if (c.stuck.count(std::stoi(call.args[i])) != 0) return FakePf::fail("dnctl: exit status 1: busy");
        }
      }
      return std::nullopt;
    };
    // The numbers are passed in descending order on purpose of the checks: the deleted ones come
    // back ascending, while the errors follow the order given.
    Enforcer::Deleted d = enf_->deletePipes(base::Background(), {52001, 52000});
    EXPECT_EQ(d.nums, c.deleted);
    EXPECT_EQ(d.err.ok() ? "" : d.err.message(), c.err);
  }
  pf_.clearCalls();
  // An empty list has to return early, or dnctl would be called without a pipe number.
  EXPECT_TRUE(enf_->deletePipes(base::Background(), {}).nums.empty());
  EXPECT_TRUE(pf_.lines().empty());
}

TEST_F(EnforcerTest, ListingIsTrustedOnlyInItsForm) {
  struct Case {
    std::string name;
    std::optional<base::CommandResult> answer;  // nullopt: the fake's own listing of 52000 and 7
    std::vector<int> nums;
    bool trustworthy;
  };
  // Blank output is a good listing of no pipes, whereas text without a pipe line proves nothing. A
  // failed command is not believed even if its output looks right, because the list may be
  // incomplete.
  const std::vector<Case> cases = {
      {"pipes", std::nullopt, {7, 52000}, true},
      {"none", base::CommandResult{" \n\t\n", "", {}}, {}, true},
      {"junk", base::CommandResult{"dnctl: something odd\n", "", {}}, {}, false},
      {"queue lines only", base::CommandResult{"q52000: weight 1 pipe 52000\n", "", {}}, {}, false},
      {"failed", FakePf::fail("dnctl: exit status 1"), {}, false},
      {"failed with a listing", FakePf::fail("dnctl: exit status 1", FakePf::listing({{52000, "x"}})), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pf_.pipes = {{52000, "x"}, {7, "y"}};
    // The same answer goes to any call; for nullopt the fake lists its own pipes.
    pf_.fault = [&](const PfCall&) { return c.answer; };
    Enforcer::Listing l = enf_->listPipes(base::Background());
    EXPECT_EQ(l.nums, c.nums);
    EXPECT_EQ(l.trustworthy, c.trustworthy);
  }
}

TEST_F(EnforcerTest, VanishedPipesAreFoundAndRecreated) {
  core::Policy p = policyOf({limit(kSafari, 100000, 100000)});
  ASSERT_TRUE(reconcile(p).ok());
  EXPECT_TRUE(enf_->checkPipes(base::Background()).empty());
  // Takes the pipe away behind the enforcer's back, as another user of dnctl could.
  pf_.pipes.erase(52001);
  EXPECT_EQ(enf_->checkPipes(base::Background()), std::vector<int>{52001});
  // A listing that cannot be trusted finds nothing.
  failing("dnctl list");
  pf_.pipes.erase(52000);
  // An unreadable listing must not be taken as "no pipes", or a passing dnctl error would make the
  // enforcer rebuild each one.
  EXPECT_TRUE(enf_->checkPipes(base::Background()).empty());
  pf_.fault = nullptr;
  EXPECT_EQ(enf_->checkPipes(base::Background()), (std::vector<int>{52000, 52001}));  // both still missing

  // The next reconciliation configures the same numbers again; the anchor
  // is unchanged throughout.
  pf_.clearCalls();
  ASSERT_TRUE(reconcile(p).ok());
  // Only the pipes are configured again. Their numbers are unchanged, so the loaded rules are
  // still right and pfctl is not needed.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"dnctl pipe 52000 config bw 800000bit/s queue 7",
                                                   "dnctl pipe 52001 config bw 800000bit/s queue 7"}));
  EXPECT_EQ(pf_.pipeNumbers(), (std::set<int>{52000, 52001}));
}

TEST_F(EnforcerTest, LeftoversWithoutStateFileStayInTheRange) {
  // The default range runs from 52000 to 56095, which is 4096 numbers. 1000 lies below it and
  // 56096 just past its end, so both belong to someone else.
  pf_.pipes = {{1000, "theirs"}, {52000, "ours"}, {53000, "ours"}, {56095, "ours"}, {56096, "theirs"}};
  ASSERT_TRUE(enf_->removeLeftovers(base::Background(), false).ok());
  EXPECT_EQ(pf_.pipeNumbers(), (std::set<int>{1000, 56096}));
  // Without a state file there is no token to release, and the tables are not flushed either
  // unless the call is strict.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"pfctl -q -a " + kAnchor + " -f -", "dnctl list",
                                                   "dnctl pipe delete 52000 53000 56095"}));
  EXPECT_EQ(log_, (std::vector<LogLine>{
                      {"info", "deleted dummynet pipes left by an earlier run: [52000 53000 56095]"}}));
}

TEST_F(EnforcerTest, LeftoversOfAStateFile) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> calls;  // after emptying the anchor
    std::vector<LogLine> log;
    bool fileRemoved;
  };
  const std::string empty = "pfctl -q -a " + kAnchor + " -f -";
  const std::string flush = "pfctl -q -a " + kAnchor + " -F Tables";
  const std::vector<Case> cases = {
      {"token and pipes", R"({"anchor":"com.apple/250.VornLimiter","token":"77","pipes":[52005,1000]})",
       {flush, "dnctl list", "dnctl pipe delete 52005", "pfctl -X 77"},
       {{"info", "deleted dummynet pipes left by an earlier run: [52005]"}},
       true},
      {"token that is no number", R"({"anchor":"x","token":"77 -F all"})",
       {flush, "dnctl list", "dnctl pipe delete 52005"}, {}, true},
      {"token with a sign", R"({"anchor":"x","token":"-77"})", {flush, "dnctl list", "dnctl pipe delete 52005"}, {},
       true},
      {"corrupt", R"({"anchor":"x","token":"77","pip)", {"dnctl list", "dnctl pipe delete 52005"},
       {{"warn", "ignoring unreadable STATE"}}, false},
      {"wrong types", R"({"anchor":"x","token":77})", {"dnctl list", "dnctl pipe delete 52005"},
       {{"warn", "ignoring unreadable STATE"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeState(c.file);
    pf_.pipes = {{52005, "x"}};
    pf_.tokens = {"77"};
    pf_.clearCalls();
    log_.clear();
    ASSERT_TRUE(enf_->removeLeftovers(base::Background(), false).ok());
    std::vector<std::string> want = {empty};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(pf_.lines(), want);
    std::vector<LogLine> wantLog = c.log;
    for (LogLine& l : wantLog) {
      // Puts the path of this test's own folder in place of the short form used in the table.
      if (l.message == "ignoring unreadable STATE") l.message = "ignoring unreadable " + statePath_;
    }
    // The deletion is logged after the warning about the file, so this line comes last; the first
    // case lists it already.
    if (c.name != "token and pipes") wantLog.push_back({"info", "deleted dummynet pipes left by an earlier run: [52005]"});
    EXPECT_EQ(log_, wantLog);
    EXPECT_EQ(!fs::exists(statePath_), c.fileRemoved);
    fs::remove(statePath_);
  }
}

TEST_F(EnforcerTest, LeftoversThatCannotBeRemoved) {
  writeState(R"({"anchor":"com.apple/250.VornLimiter","token":"77","pipes":[52000]})");
  pf_.pipes = {{52000, "x"}};
  pf_.tokens = {"77"};

  // The anchor stays: its pipes stay too, and the state file is kept.
  failing("pfctl -q -a " + kAnchor + " -f -", "pfctl: exit status 1: busy");
  base::Error err = enf_->removeLeftovers(base::Background(), false);
  // Outside strict mode the anchor's own failure goes only to the debug log. The error names the
  // result that matters, the pipes that had to stay.
  EXPECT_EQ(err.message(), "kept dummynet pipes [52000]: the anchor could not be emptied");
  EXPECT_EQ(log_.front(), (LogLine{"debug", "emptying anchor " + kAnchor + ": pfctl: exit status 1: busy"}));
  EXPECT_EQ(pf_.pipeNumbers(), std::set<int>{52000});
  EXPECT_TRUE(pf_.tokens.empty());  // the reference is still given back
  // The file is the only record of what is still installed, so it stays until a run removes
  // everything.
  EXPECT_TRUE(fs::exists(statePath_));

  // Strict (the cleanup command): the anchor's failure is an error of its own.
  pf_.tokens = {"77"};
  err = enf_->removeLeftovers(base::Background(), true);
  EXPECT_EQ(err.message(), "emptying anchor " + kAnchor +
                               ": pfctl: exit status 1: busy\nkept dummynet pipes [52000]: the anchor could not "
                               "be emptied");

  // pf refuses the reference for another reason than it being gone.
  pf_.tokens = {"77"};
  // This replaces the fault on the anchor, so now the rules and the pipe can go and only the
  // reference is refused.
  failing("pfctl -X", "pfctl: exit status 1: Device busy");
  err = enf_->removeLeftovers(base::Background(), false);
  EXPECT_EQ(err.message(), "releasing the pf reference 77: pfctl: exit status 1: Device busy");
  // Kept for the token this time, so that the next run can try to release it again.
  EXPECT_TRUE(fs::exists(statePath_));
  EXPECT_TRUE(pf_.pipes.empty());

  // A listing failure is only logged; a reference already gone is fine.
  writeState(R"({"anchor":"com.apple/250.VornLimiter","token":"77"})");
  // The new file names no pipes, so the failed listing leaves nothing known to be undone, and the
  // run counts as complete.
  failing("dnctl list", "dnctl: exit status 1: nope");
  pf_.tokens.clear();
  log_.clear();
  ASSERT_TRUE(enf_->removeLeftovers(base::Background(), false).ok());
  EXPECT_EQ(log_, (std::vector<LogLine>{{"debug", "listing dummynet pipes: dnctl: exit status 1: nope"}}));
  EXPECT_FALSE(fs::exists(statePath_));
}

TEST_F(EnforcerTest, RecoverLogsWhatItCouldNotRemove) {
  pf_.pipes = {{52000, "x"}};
  failing("pfctl -q -a " + kAnchor + " -f -", "pfctl: exit status 1: busy");
  // recover gives its caller no error: what could not be removed ends up as a warning in the log,
  // with the reason from removeLeftovers behind it.
  enf_->recover(base::Background());
  EXPECT_EQ(log_.back(), (LogLine{"warn", "removing what an earlier run left installed: kept dummynet pipes [52000]: "
                                          "the anchor could not be emptied"}));
}

TEST_F(EnforcerTest, StrictFlushesTablesWithoutAStateFile) {
  ASSERT_TRUE(enf_->removeLeftovers(base::Background(), true).ok());
  // Strict mode flushes the tables even with nothing on record. The listing is empty, so no
  // deletion follows, and there is no token to release.
  EXPECT_EQ(pf_.lines(), (std::vector<std::string>{"pfctl -q -a " + kAnchor + " -f -",
                                                   "pfctl -q -a " + kAnchor + " -F Tables", "dnctl list"}));
}

TEST(EnforcerText, TokenAndNumberList) {
  struct Case {
    std::string out, token;
  };
  // The word is matched with its capital letter, and blanks or line breaks may stand around the
  // colon. A match without digits is passed over and the search goes on, so the fourth case finds
  // 9 on the second line.
  for (const Case& c : std::vector<Case>{{"pf enabled\nToken : 18446744073709551615\n", "18446744073709551615"},
                                         {"Token:42", "42"},
                                         {"Token \t:\n 7 more", "7"},
                                         {"Token : x\nToken : 9", "9"},
                                         {"token : 5", ""},
                                         {"Token : ", ""},
                                         {"Token", ""},
                                         {"", ""}}) {
    EXPECT_EQ(parseToken(c.out), c.token) << c.out;
  }
  EXPECT_EQ(numberList({}), "[]");
  // Separated by a blank and not a comma; the log lines and errors about pipes use this form.
  EXPECT_EQ(numberList({52000, 52001}), "[52000 52001]");
}

// The simulated pfctl and dnctl: what the enforcer installs passes pf's
// checks, and a run killed with everything installed is cleaned up by the
// next start.
class EnforcerSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr-enforcer-sim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The scenario file tells the simulated tools to keep their pf state in this folder, where the
    // tests read it back.
    std::ofstream(dir_ + "/scenario") << "state " << dir_ << "\n";
    const std::string sim = std::string(RR_BINARY_DIR) + "/sim/";
    // The enforcer still asks for the macOS paths; the runner starts the simulated programs in
    // their place.
    runner_.toolPaths = {{kPfctlPath, sim + "pfctl"}, {kDnctlPath, sim + "dnctl"}};
    std::vector<std::string> env = base::ProcessEnv();
    env.push_back("RR_SIM_SCENARIO=" + dir_ + "/scenario");
    // Set on the runner and not on the test process, so the other tests do not see the scenario.
    runner_.environment = env;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Enforcer> make() {
    // The data folder does not exist yet, so the first save has to create it.
    return std::make_unique<Enforcer>(runner_, kAnchor, dir_ + "/data/" + kStateFileName, nullptr, PipeTable());
  }

  std::string dir_;
  base::CommandRunner runner_{ToolOptions()};
};

TEST_F(EnforcerSimTest, InstallAndCleanUp) {
  auto enf = make();
  core::Policy p = policyOf({limit(kSafari, 100000, 0), limit(kMail, 0, 5000000)});
  // perConn shows up as the third field of the simulated pipe, which is true only for 52001 below.
  p.limits[1].perConn = true;
  ASSERT_TRUE(enf->reconcile(base::Background(), wantedPipes(p), inputFor(p)).ok());
  const std::string text = sim::pf::anchorText(dir_, kAnchor);
  EXPECT_EQ(text, enf->loaded());
  EXPECT_EQ(sim::pf::ParseAnchor(text).pipes(), (std::set<int>{52000, 52001}));
  // Safari's 100000 bytes per second become 800000 bits, and Mail's 5000000 become 40000000 with a
  // queue of 100.
  EXPECT_EQ(sim::pf::readPipes(dir_), (std::map<int, sim::pf::Pipe>{{52000, {800000, 7, false}},
                                                                   {52001, {40000000, 100, true}}}));
  ASSERT_EQ(sim::pf::pfTokens(dir_).size(), 1u);
  EXPECT_EQ(sim::pf::pfTokens(dir_)[0], enf->token());

  ASSERT_TRUE(enf->cleanup(base::Background()).ok());
  EXPECT_EQ(sim::pf::anchorText(dir_, kAnchor), "");
  EXPECT_TRUE(sim::pf::readPipes(dir_).empty());
  EXPECT_TRUE(sim::pf::pfTokens(dir_).empty());
  EXPECT_FALSE(fs::exists(enf->statePath()));
}

TEST_F(EnforcerSimTest, NextStartRemovesAKilledRunsRules) {
  {
    // Destroying the enforcer without cleanup removes nothing, so the end of this block leaves pf
    // and the state file as a kill would.
    auto killed = make();
    core::Policy p = policyOf({limit(kSafari, 100000, 100000)});
    ASSERT_TRUE(killed->reconcile(base::Background(), wantedPipes(p), inputFor(p)).ok());
    // A pipe made just before the kill, not yet on record.
    base::CommandResult r = runner_.Run(base::Background(), kDnctlPath, {"pipe", "52007", "config", "bw", "8000bit/s", "queue", "4"});
    ASSERT_TRUE(r.error.ok());
    // Outside the range, so the next start has to leave it alone.
    base::CommandResult other = runner_.Run(base::Background(), kDnctlPath, {"pipe", "300", "config", "bw", "8000bit/s", "queue", "4"});
    ASSERT_TRUE(other.error.ok());
  }  // killed: nothing removed
  auto next = make();
  ASSERT_TRUE(fs::exists(next->statePath()));
  // The new enforcer knows only the file and the listing. The file gives it the pf token, and the
  // listing also turns up 52007, which was never recorded.
  next->recover(base::Background());
  EXPECT_EQ(sim::pf::anchorText(dir_, kAnchor), "");
  EXPECT_EQ(sim::pf::readPipes(dir_), (std::map<int, sim::pf::Pipe>{{300, {8000, 4, false}}}));
  EXPECT_TRUE(sim::pf::pfTokens(dir_).empty());
  EXPECT_FALSE(fs::exists(next->statePath()));
}

// Inside the simulated Mac the enforcer's default runner finds pfctl and
// dnctl at their macOS paths, and the backend folder lives under the private
// /Library. Started by SandboxedEnforcer.RunsWithTheToolsAtTheirMacPaths.
TEST(SandboxedEnforcer, DISABLED_Inside) {
  const char* scenario = std::getenv("RR_SIM_SCENARIO");
  ASSERT_NE(scenario, nullptr);
  // Checked before anything is written, because outside the sandbox the path below would be the
  // machine's real /Library.
  ASSERT_STREQ(std::getenv("RR_SANDBOX"), "1");
  // The simulated tools keep their state beside the scenario file, as the starting test set it up.
  const std::string state = fs::path(scenario).parent_path().string();
  const std::string data = "/Library/Application Support/com.example.test/backend";
  // No tool paths are replaced here, so this run depends on the sandbox to provide pfctl and dnctl
  // where macOS has them.
  base::CommandRunner runner{ToolOptions()};
  Enforcer enf(runner, kAnchor, statePathFor(data), nullptr, PipeTable());
  core::Policy p = policyOf({limit(kSafari, 0, 100000)});
  ASSERT_TRUE(enf.reconcile(base::Background(), wantedPipes(p), inputFor(p)).ok());
  EXPECT_EQ(sim::pf::anchorText(state, kAnchor), enf.loaded());
  EXPECT_EQ(sim::pf::readPipes(state).size(), 1u);
  EXPECT_TRUE(fs::exists(statePathFor(data)));
  ASSERT_TRUE(enf.cleanup(base::Background()).ok());
  EXPECT_EQ(sim::pf::anchorText(state, kAnchor), "");
  EXPECT_TRUE(sim::pf::readPipes(state).empty());
  EXPECT_TRUE(sim::pf::pfTokens(state).empty());
  EXPECT_FALSE(fs::exists(statePathFor(data)));
}

TEST(SandboxedEnforcer, RunsWithTheToolsAtTheirMacPaths) {
  const std::string simDir = std::string(RR_BINARY_DIR) + "/sim";
  RR_REQUIRE_SANDBOX(simDir);
  char tmpl[] = "/tmp/rr-enforcer-sandbox-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/scenario") << "state " << dir << "\n";
  base::ProcessSpec spec;
  // Starts this same test program again inside the sandbox. The link is resolved here, because in
  // another process it would name that process's program. The extra flag is needed since gtest
  // skips tests marked DISABLED_.
  spec.argv = sim::sandboxArgv(simDir, {fs::read_symlink("/proc/self/exe").string(),
                                        "--gtest_filter=SandboxedEnforcer.DISABLED_Inside",
                                        "--gtest_also_run_disabled_tests"});
  // Replaces the whole environment. RR_SANDBOX is not among these entries, so the inner test's
  // check of it depends on the sandbox.
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "RR_SIM_SCENARIO=" + dir + "/scenario"};
  // Bounds the inner run to a minute, so a hang there cannot block the whole suite.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  auto res = base::RunProcess(ctx, spec);
  cancel();
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->exitCode, 0) << res->out << res->err;
  // The exit code alone is not enough, since gtest also ends with 0 when the filter matches no
  // test.
  EXPECT_NE(res->out.find("[  PASSED  ] 1 test"), std::string::npos) << res->out;
  // The inner run wrote below /Library, and nothing of it may appear outside the sandbox.
  EXPECT_FALSE(fs::exists("/Library/Application Support/com.example.test"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace rr::darwin
