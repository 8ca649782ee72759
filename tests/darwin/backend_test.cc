// The backend's lifecycle and operations: defaults, capabilities, Start,
// Apply, Decide, Kill and Close, root and non-root, the single-instance lock
// and the start-up recovery. The loops are in loops_test.cc.
#include "darwin/backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "darwin/backend_fixture.h"
#include "darwin/enforce_state.h"
#include "darwin/ifaces.h"

namespace rr::darwin {
namespace {

using testing::BackendFixture;
using testing::row;
using monitor::SockRow;

// No app is named, so the limit is not tied to any single app.
core::Limit machineLimit(uint64_t in) {
  core::Limit l;
  l.in = in;
  return l;
}

core::Block blockApp(const std::string& name) {
  core::Block b;
  b.app.name = name;
  return b;
}

class BackendTest : public BackendFixture {};

TEST_F(BackendTest, OptionDefaults) {
  struct Case {
    int pipeBase;
    int want;
  };
  // A base is accepted only if all 4096 pipe numbers from it fit below 65536. 61440 + 4096 is
  // exactly 65536, so the last pipe is 65535 and the base stands; 61441 would need 65536 and falls
  // back to 52000, as do zero and negative values.
  const Case cases[] = {{0, 52000}, {-5, 52000}, {62000, 52000}, {61441, 52000},
                        {61440, 61440}, {1, 1}, {52000, 52000}, {60000, 60000}};
  for (const Case& c : cases) {
    Options opts;
    opts.pipeBase = c.pipeBase;
    opts.runner = mac_;
    // Each round replaces the backend of the previous one, so b must not be kept beyond the loop
    // body.
    Backend& b = makeWith(std::move(opts), true);
    EXPECT_EQ(b.enforcerForTest().pipes().base(), c.want) << c.pipeBase;
    EXPECT_EQ(b.enforcerForTest().pipes().count(), 4096);
    EXPECT_EQ(b.enforcerForTest().anchor(), "com.apple/250.VornLimiter");
    // Without a data folder there is no place for a state file, and the path stays empty.
    EXPECT_EQ(b.enforcerForTest().statePath(), "");
  }
  Options opts;
  opts.anchor = "com.apple/99.Other";
  opts.dataDir = dir_;
  Backend& b = makeWith(std::move(opts), true);
  EXPECT_EQ(b.enforcerForTest().anchor(), "com.apple/99.Other");
  EXPECT_EQ(b.enforcerForTest().statePath(), dir_ + "/darwin-pf-state.json");
}

TEST_F(BackendTest, NameAndCapsDoNotDependOnRoot) {
  for (bool root : {true, false}) {
    Backend& b = make(root);
    EXPECT_EQ(b.Name(), "darwin");
    core::Caps c = b.Caps();
    // The capabilities describe what the mechanism can do, not what this process may do now. That
    // is why they are the same without root and needsAdmin is among them.
    EXPECT_TRUE(c.monitor && c.monitorUdp && c.limitOut && c.limitIn && c.limitPerConn && c.block &&
                c.blockInbound && c.ask && c.needsAdmin);
    EXPECT_FALSE(c.askHolds || c.priorities || c.killConnection || c.domainNames);
    EXPECT_EQ(c.mechanism, "nettop + pf + dummynet");
    ASSERT_EQ(c.notes.size(), 10u);
    EXPECT_EQ(c.notes[2],
              "Ask cannot pause a connection: the app's first new connection may get through; the app is then "
              "blocked until you answer, and must retry after Allow.");
    EXPECT_EQ(c.notes[9],
              "Rules live in the pf anchor com.apple/250.VornLimiter; other pf users (VPN clients, Network Link "
              "Conditioner, Murus, Docker) can interfere.");
    // A fresh list every time: a caller's change does not stick.
    c.notes.clear();
    EXPECT_EQ(b.Caps().notes.size(), 10u);
  }
  EXPECT_EQ(mac_->toolRuns(), 0u);
}

TEST_F(BackendTest, StartErrors) {
  Backend& b = make(false);
  // The missing sink is refused before the backend counts as started, so the correct call below
  // still succeeds.
  base::Error err = b.Start(bg(), nullptr);
  EXPECT_EQ(err.message(), "darwin: Start needs a sink");
  EXPECT_EQ(mac_->toolRuns(), 0u);

  // An Error is true when it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
  // The tests in this file use it that way throughout.
  ASSERT_FALSE(b.Start(bg(), &sink_)) << "a failed Start does not count";
  EXPECT_EQ(b.Start(bg(), &sink_).message(), "darwin: already started");
  ASSERT_FALSE(b.Close());

  Backend& closed = make(false);
  ASSERT_FALSE(closed.Close());
  EXPECT_TRUE(base::Is(closed.Start(bg(), &sink_), ErrClosed));
  EXPECT_EQ(closed.Start(bg(), &sink_).message(), "darwin: backend closed");
  EXPECT_EQ(closed.Apply(core::Policy{}).message(), "darwin: backend closed");
  // Decide reports the unknown request even on a closed backend, whereas Start and Apply report
  // that it is closed.
  EXPECT_EQ(closed.Decide(7, true).message(), "darwin: no pending request 7");
}

TEST_F(BackendTest, KillIsNotSupported) {
  // Made as root, so the refusal cannot be taken for a missing right.
  Backend& b = make(true);
  EXPECT_EQ(b.Kill(core::FlowKey{}).message(), "darwin: closing a single connection is not supported by the pf backend");
  EXPECT_EQ(mac_->toolRuns(), 0u);
}

TEST_F(BackendTest, CloseOnAnUntouchedBackendRunsNoTool) {
  Backend& b = make(true);
  // Creating a backend neither runs a tool nor takes the lock, so there is nothing to undo.
  // Closing it a second time is allowed and succeeds as well.
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.Close());
  EXPECT_EQ(mac_->toolRuns(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/backend/darwin-pf.lock"));
}

TEST_F(BackendTest, NotRootMonitorsButDoesNotEnforce) {
  Backend& b = make(false);
  ASSERT_FALSE(b.Start(bg(), &sink_));
  EXPECT_EQ(logs_.count("info not running as root: monitoring only (pf and dnctl need root)"), 1u);

  core::Policy enforce;
  enforce.enforce = true;
  enforce.askAll = true;
  enforce.limits = {machineLimit(1000)};
  // Enforcement is refused with an error the caller can recognise, but monitoring goes on, as the
  // samples checked below show.
  base::Error err = b.Apply(enforce);
  EXPECT_TRUE(base::Is(err, ErrNeedRoot));
  EXPECT_EQ(err.message(), "darwin: limits and blocks need the engine to run as root");
  EXPECT_FALSE(b.Apply(core::Policy{})) << "a policy without Enforce needs nothing";

  ASSERT_FALSE(b.Apply(enforce).message().empty());
  ASSERT_TRUE(clock_.AwaitIdle(2)) << "both tasks wait; this thread may run a loop step";
  b.process(bg(), {row(40, "curl", "10.0.0.2:50040", "93.184.216.34:443", 10, 20)}, false, false, false);
  b.maybeReconcile(bg());
  EXPECT_FALSE(sink_.batches().empty()) << "samples still reach the sink";
  // The policy has askAll set, yet no question is raised: without root the app could not be
  // blocked while the answer is awaited.
  EXPECT_TRUE(sink_.asks().empty());
  EXPECT_TRUE(mac_->pf.calls().empty()) << "pfctl and dnctl never run without root";
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/backend/darwin-pf.lock")) << "no lock without root";
  ASSERT_FALSE(b.Close());
  EXPECT_TRUE(mac_->pf.calls().empty());
}

// A monitor-only backend (the app's child engine) started as root leaves
// the service's rules alone: no recovery of leftovers, no lock, no tool.
TEST_F(BackendTest, MonitorOnlyAsRootTouchesNothing) {
  std::filesystem::create_directories(dir_ + "/backend");
  // Prepares what a recovery would remove: a state file naming the anchor, a token and pipe 52003,
  // with that pipe and the rules in place. StartUpRemovesAnEarlierRunsLeftovers starts from a
  // similar state and expects the opposite outcome.
  ASSERT_FALSE(writeFileAtomic(dir_ + "/backend/darwin-pf-state.json",
                               encodeState(SavedState{"com.apple/250.VornLimiter", "777", {52003}})));
  mac_->pf.pipes[52003] = "8Kbit/s 50";
  mac_->pf.anchors["com.apple/250.VornLimiter"] = "block drop all\n";
  Options opts;
  opts.dataDir = dir_ + "/backend";
  opts.log = logs_.fn();
  opts.runner = mac_;
  // The only option that differs from an enforcing backend; root is set as well, so the restraint
  // must come from this flag.
  opts.monitorOnly = true;
  Backend& b = makeWith(std::move(opts), true);
  ASSERT_FALSE(b.Start(bg(), &sink_));
  EXPECT_EQ(logs_.count("info not running as root"), 0u) << "it is root; it only watches";
  ASSERT_TRUE(clock_.AwaitIdle(2));
  b.process(bg(), {row(40, "curl", "10.0.0.2:50040", "93.184.216.34:443", 10, 20)}, false, false, false);
  EXPECT_FALSE(sink_.batches().empty()) << "samples reach the sink";
  ASSERT_FALSE(b.Close());
  EXPECT_TRUE(mac_->pf.calls().empty()) << "pfctl and dnctl never run";
  EXPECT_EQ(mac_->pf.pipes.count(52003), 1u);
  EXPECT_EQ(anchorText(), "block drop all\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/backend/darwin-pf-state.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/backend/darwin-pf.lock"));
}

TEST_F(BackendTest, AnotherEngineHoldsTheLock) {
  std::filesystem::create_directories(dir_ + "/backend");
  const std::string lockPath = dir_ + "/backend/darwin-pf.lock";
  // Kept in a variable to the end of the test, so that the lock has a holder during each call
  // below.
  base::Result<FileLock> other = lockFile(lockPath);
  ASSERT_TRUE(other.ok());
  // What an earlier run left: the engine holding the lock owns it.
  mac_->pf.pipes[52001] = "1000Kbit/s 50";

  Backend& b = make(true);
  base::Error err = b.Start(bg(), &sink_);
  const std::string want = "darwin: another Vorn Bandwidth Limiter engine is running (it holds " + lockPath +
                           "); this one does not touch pf or dummynet";
  EXPECT_EQ(err.message(), want);
  EXPECT_TRUE(base::Is(err, ErrAnotherEngine));
  EXPECT_EQ(logs_.count("error " + want), 1u);

  core::Policy p;
  p.enforce = true;
  p.limits = {machineLimit(1000)};
  // The failure to get the lock is remembered: Apply and reconcile return the same message as
  // Start, without touching pf and without logging it again.
  EXPECT_EQ(b.Apply(p).message(), want);
  EXPECT_EQ(b.reconcile(bg()).message(), want);
  EXPECT_FALSE(b.Close());
  EXPECT_TRUE(mac_->pf.calls().empty()) << "pf and dummynet untouched";
  EXPECT_EQ(mac_->pf.pipes.count(52001), 1u);
  EXPECT_EQ(logs_.count("error "), 1u) << "logged once";
}

TEST_F(BackendTest, UnusableLockFolderWarnsAndGoesOn) {
  // A data folder below a regular file can be neither created nor locked.
  std::ofstream(dir_ + "/file") << "x";
  Options opts;
  opts.dataDir = dir_ + "/file/backend";
  opts.log = logs_.fn();
  opts.runner = mac_;
  Backend& b = makeWith(std::move(opts), true);
  core::Policy p;
  p.enforce = true;
  p.limits = {machineLimit(1000)};
  // Only a lock held by another engine stops enforcement. A lock file that cannot be created gives
  // two warnings, one for the folder and one for the file, and Apply still succeeds.
  EXPECT_FALSE(b.Apply(p));
  EXPECT_EQ(logs_.count("warn creating " + dir_ + "/file/backend: "), 1u);
  EXPECT_EQ(logs_.count("warn single-instance lock " + dir_ + "/file/backend/darwin-pf.lock: "), 1u);
  EXPECT_EQ(mac_->pf.pipes.count(52000), 1u) << "enforcement goes on without the lock";
}

TEST_F(BackendTest, StartUpRemovesAnEarlierRunsLeftovers) {
  std::filesystem::create_directories(dir_ + "/backend");
  ASSERT_FALSE(writeFileAtomic(dir_ + "/backend/darwin-pf-state.json",
                               encodeState(SavedState{"com.apple/250.VornLimiter", "777", {52003}})));
  mac_->pf.pipes[52003] = "8Kbit/s 50";
  // The default range runs from 52000 to 56095, so 52010 is removed although the state file does
  // not mention it. 100 lies outside the range and must survive.
  mac_->pf.pipes[52010] = "8Kbit/s 50";  // in the range, not recorded
  mac_->pf.pipes[100] = "8Kbit/s 50";    // someone else's
  mac_->pf.tokens = {"777"};
  mac_->pf.anchors["com.apple/250.VornLimiter"] = "block drop all\n";

  Backend& b = make(true);
  // Start was never called and the policy is empty, so the first Apply alone is enough to trigger
  // the recovery. The recovery also creates the lock file, because it may remove leftovers only
  // while it holds the lock.
  ASSERT_FALSE(b.Apply(core::Policy{}));
  EXPECT_EQ(mac_->pf.pipeNumbers(), std::set<int>{100});
  EXPECT_TRUE(mac_->pf.tokens.empty());
  EXPECT_EQ(anchorText(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/backend/darwin-pf-state.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/backend/darwin-pf.lock"));
}

TEST_F(BackendTest, ApplyKeepsADeepCopy) {
  Backend& b = make(true);
  core::Policy p;
  p.enforce = true;
  p.limits = {machineLimit(125000)};
  ASSERT_FALSE(b.Apply(p));
  ASSERT_EQ(mac_->pf.pipeNumbers(), std::set<int>{52000});
  const std::string before = anchorText();
  ASSERT_NE(before, "");

  // The caller changes its policy: nothing the backend enforces moves.
  p.limits.clear();
  p.enforce = false;
  // Reconciling works from the policy the backend stored. Had it kept a reference to p, the limit
  // cleared above would now take the pipe and the rules away.
  ASSERT_FALSE(b.reconcile(bg()));
  EXPECT_EQ(mac_->pf.pipeNumbers(), std::set<int>{52000});
  EXPECT_EQ(anchorText(), before);
}

TEST(ClonePolicy, CopiesListsAndLowersSetKeys) {
  core::Policy p;
  p.enforce = true;
  core::Block blk;
  blk.app.name = "Zoom";
  blk.ports = {core::PortRange{443, 0}};
  p.blocks = {blk};
  p.allows = {blk};
  // Keys are lowered so that later look-ups need no regard for case, and an entry whose value is
  // false is dropped: "/bin/off" does not appear in the copy.
  p.askApps = {{"/Applications/Zoom.app", true}, {"Name:Curl", true}, {"/bin/off", false}};
  p.knownApps = {{"NAME:Safari", true}};
  core::Policy c = clonePolicy(p);
  EXPECT_EQ(c.askApps, (core::AppSet{{"/applications/zoom.app", true}, {"name:curl", true}}));
  EXPECT_EQ(c.knownApps, (core::AppSet{{"name:safari", true}}));
  // Changes the list inside a block, which shows that the nested port lists are copied too and not
  // just the outer list.
  p.blocks[0].ports[0].from = 80;
  p.allows.clear();
  EXPECT_EQ(c.blocks[0].ports[0].from, 443);
  EXPECT_EQ(c.allows.size(), 1u);
  EXPECT_TRUE(clonePolicy(core::Policy{}).askApps.empty());
}

TEST_F(BackendTest, AskAppsMatchWhateverTheirCase) {
  Backend& b = make(true);
  // Sets the sink without Start, so no tasks run and the test itself performs the loop's steps by
  // calling process. The other tests about asking do the same.
  b.setSinkForTest(&sink_);
  core::Policy p;
  p.enforce = true;
  p.askApps = {{"Name:CURL", true}};
  ASSERT_FALSE(b.Apply(p));
  b.process(bg(), {row(40, "curl", "10.0.0.2:50040", "93.184.216.34:443")}, false, false, false);
  ASSERT_EQ(sink_.asks().size(), 1u);
  EXPECT_EQ(sink_.asks()[0].id, 1u);
  EXPECT_EQ(sink_.asks()[0].proc.name, "curl");
}

TEST_F(BackendTest, MacSystemServicesAreNotAskedAbout) {
  // The backend hands macOS's list of system services to the ask
  // bookkeeping: configd run by root is left alone, the same program run by
  // a user and an ordinary app are asked about.
  mac_->setProcs({{40, "/usr/bin/curl"}, {50, "/usr/libexec/configd"}, {51, "/usr/libexec/configd"}});
  // Only pid 50 belongs to root. Pid 51 runs the same program without that entry, which shows that
  // the path alone does not exempt a process.
  mac_->setUsers({{50, "root"}});
  Backend& b = make(true);
  b.setSinkForTest(&sink_);
  core::Policy p;
  p.enforce = true;
  p.askAll = true;
  ASSERT_FALSE(b.Apply(p));
  b.process(bg(),
            {row(50, "configd", "10.0.0.2:50050", "17.253.0.1:443"),
             row(40, "curl", "10.0.0.2:50040", "93.184.216.34:443"),
             row(51, "configd", "10.0.0.2:50051", "17.253.0.2:443")},
            false, false, false);
  std::vector<int> asked;
  for (const core::AskRequest& req : sink_.asks()) asked.push_back(req.proc.pid);
  // Sorted because the order of the questions is not what this test is about.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<int>{40, 51}));
}

TEST_F(BackendTest, AFlowSeenWhileAskingWasOffIsNeverAskedAbout) {
  Backend& b = make(true);
  b.setSinkForTest(&sink_);
  core::Policy p;
  p.enforce = true;
  ASSERT_FALSE(b.Apply(p));
  // A UDP socket without a peer and without bytes yet, seen while asking is
  // off.
  const SockRow early = row(40, "curl", "10.0.0.2:5353", "0.0.0.0:0", 0, 0, core::Proto::kUDP);
  // This step records the flow as known although there is nothing to ask yet. Without that, the
  // same socket would look new once asking is on, and the user would be asked about an app that
  // was already connected.
  b.process(bg(), {early}, true, false, false);
  EXPECT_TRUE(sink_.asks().empty());

  // Asking is switched on; the early flow now carries bytes, and another
  // app opens a socket of the same kind.
  p.askAll = true;
  ASSERT_FALSE(b.Apply(p));
  b.process(bg(), {row(40, "curl", "10.0.0.2:5353", "0.0.0.0:0", 500, 0, core::Proto::kUDP),
                   row(41, "wget", "10.0.0.2:5354", "0.0.0.0:0", 500, 0, core::Proto::kUDP)},
            true, false, false);
  // Both rows carry the same number of bytes, so the only reason to ask about wget alone is that
  // curl's socket was seen before.
  ASSERT_EQ(sink_.asks().size(), 1u);
  EXPECT_EQ(sink_.asks()[0].proc.name, "wget");
  EXPECT_EQ(sink_.asks()[0].local, "10.0.0.2:5354");
}

TEST_F(BackendTest, DecideReleasesTheAppOrFails) {
  Backend& b = make(true);
  b.setSinkForTest(&sink_);
  core::Policy p;
  p.enforce = true;
  p.askAll = true;
  ASSERT_FALSE(b.Apply(p));

  const size_t loadsBefore = anchorLoads();
  // An unknown id is refused before any work is done; the number of rule loads stays the same.
  EXPECT_EQ(b.Decide(42, true).message(), "darwin: no pending request 42");
  EXPECT_EQ(anchorLoads(), loadsBefore) << "no reconciliation for an unknown id";

  b.process(bg(), {row(40, "curl", "10.0.0.2:50040", "93.184.216.34:443")}, false, false, false);
  ASSERT_EQ(sink_.asks().size(), 1u);
  const core::AskRequest req = sink_.asks()[0];
  EXPECT_EQ(req.remote, "93.184.216.34:443");
  EXPECT_EQ(req.local, "10.0.0.2:50040");
  // The local port of the flow appears in the rules, which is how a block of this app is
  // recognised here.
  EXPECT_NE(anchorText().find("50040"), std::string::npos) << "the asking app is blocked at once:\n" << anchorText();

  // Decide brings the rules up to date before it returns, so the port is gone from the anchor on
  // the next line. The request is used up by the answer: a second answer to the same id finds
  // nothing pending.
  ASSERT_FALSE(b.Decide(req.id, true));
  EXPECT_EQ(anchorText().find("50040"), std::string::npos) << "allowed:\n" << anchorText();
  EXPECT_EQ(b.Decide(req.id, true).message(), "darwin: no pending request 1");
}

TEST_F(BackendTest, CloseRemovesWhatWasInstalled) {
  Backend& b = make(true);
  ASSERT_FALSE(b.Start(bg(), &sink_));
  core::Policy p;
  p.enforce = true;
  p.limits = {machineLimit(125000)};
  p.blocks = {blockApp("curl")};
  ASSERT_FALSE(b.Apply(p));
  // Makes sure that a pipe, a token and the state file really exist first. Otherwise the checks
  // after Close would pass without anything having been removed.
  ASSERT_FALSE(mac_->pf.pipes.empty());
  ASSERT_FALSE(mac_->pf.tokens.empty());
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/backend/darwin-pf-state.json"));

  EXPECT_FALSE(b.Close());
  EXPECT_TRUE(mac_->pf.pipes.empty());
  EXPECT_TRUE(mac_->pf.tokens.empty());
  EXPECT_EQ(anchorText(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/backend/darwin-pf-state.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/backend/darwin-pf.lock")) << "the lock file stays";
  // Released: another engine may take it.
  EXPECT_TRUE(lockFile(dir_ + "/backend/darwin-pf.lock").ok());
  // The same policy was accepted before, so the refusal is due to Close alone.
  EXPECT_TRUE(base::Is(b.Apply(p), ErrClosed));
}

TEST_F(BackendTest, CloseWaitsAtMostFiveSecondsForTheTasks) {
  // A nettop whose output neither ends nor lets go when killed.
  auto gate = std::make_shared<testing::Gate>();
  // The step waits on the gate with a background context instead of the one it is given, so
  // cancelling the reader has no effect on it. Only gate->Open() at the end lets it go on.
  mac_->nettop = [gate](const base::ContextPtr& ctx, size_t) -> base::Result<std::unique_ptr<base::ByteStream>> {
    std::vector<testing::Step> steps = {testing::action([gate](const base::ContextPtr&) { gate->Wait(base::Background()); })};
    return std::unique_ptr<base::ByteStream>(new testing::ScriptStream(ctx, steps, testing::End::kEof));
  };
  Backend& b = make(false);
  ASSERT_FALSE(b.Start(bg(), &sink_));
  // One waiter, not two as in the other tests: the reader is stuck in its output and does not wait
  // on the clock.
  ASSERT_TRUE(clock_.AwaitIdle(1));  // the main loop
  // Once nettop started, the reader is stuck in its output for good.
  for (int i = 0; i < 5000 && mac_->streams().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(mac_->streams().size(), 1u);

  // Close blocks until the fake clock moves, and this thread has to move it, so Close needs a
  // thread of its own.
  auto closed = std::async(std::launch::async, [&b] { return b.Close(); });
  // Close waits on the clock for the stuck reader, 5 s from now.
  const auto closeDeadline = clock_.Mono() + std::chrono::seconds(5);
  // Polls in real time until the only waiter is the one with the deadline of Close. Advancing
  // earlier could move the clock before Close has set its deadline, which would then lie later
  // than the 5 s counted here.
  for (int i = 0; i < 5000 && !(clock_.Waiters() == 1 && clock_.NextDeadline() == closeDeadline); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(clock_.AwaitIdle(1));
  // Goes to one millisecond before the limit, where Close must still be waiting, and then exactly
  // to it, where it must return.
  clock_.Advance(std::chrono::milliseconds(4999));
  ASSERT_TRUE(clock_.AwaitIdle(1));
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(1));
  // Giving up on the reader is not an error of Close; it succeeds and leaves only a warning in the
  // log.
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(logs_.count("warn monitor did not stop within 5 s"), 1u);
  gate->Open();  // the reader ends; the backend's destructor joins it
}

TEST_F(BackendTest, CloseStopsTheTasksAtOnce) {
  Backend& b = make(false);
  ASSERT_FALSE(b.Start(bg(), &sink_));
  ASSERT_TRUE(clock_.AwaitIdle(2));
  EXPECT_FALSE(b.Close());  // no clock movement needed
  EXPECT_EQ(logs_.count("did not stop"), 0u);
  // No waiters left means that both tasks have ended their waits, although the clock never moved.
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(BackendTest, LogsGoToTheSinkWithoutALogFunction) {
  Options opts;
  opts.runner = mac_;
  Backend& b = makeWith(std::move(opts), false);
  // There is neither a log function nor a sink at this point, so the line is lost. The last check
  // confirms that it is not kept and delivered after Start.
  b.logf("warn", "dropped {}", 1);  // no sink yet
  ASSERT_FALSE(b.Start(bg(), &sink_));
  EXPECT_EQ(sink_.logs().at(0), "info not running as root: monitoring only (pf and dnctl need root)");
  for (const std::string& l : sink_.logs()) EXPECT_EQ(l.find("dropped"), std::string::npos);
}

// Each key has its own minute, so "ps" is logged although "lsof" has just been. The line at 59 s
// is dropped, and the one at exactly 60 s passes. The dropped line does not start a new minute;
// otherwise "a 4" would have to wait until 119 s.
TEST_F(BackendTest, LogLimitedOncePerMinutePerKey) {
  Backend& b = make(false);
  b.logLimited("lsof", "warn", "a {}", 1);
  b.logLimited("lsof", "warn", "a {}", 2);
  b.logLimited("ps", "warn", "b");
  clock_.Advance(std::chrono::seconds(59));
  b.logLimited("lsof", "warn", "a {}", 3);
  clock_.Advance(std::chrono::seconds(1));
  b.logLimited("lsof", "warn", "a {}", 4);
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{"warn a 1", "warn b", "warn a 4"}));
}

}  // namespace
}  // namespace rr::darwin
