// The backend's two tasks on a fake clock: nettop restarts and form
// switching, burst detection, the lsof fallback, urgent and debounced rule
// updates, the health check, and tool output that is junk, truncated or
// never ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "darwin/backend.h"
#include "darwin/backend_fixture.h"
#include "darwin/enforce_state.h"

namespace rr::darwin {
namespace {

using namespace std::chrono_literals;
using testing::action;
using testing::BackendFixture;
using testing::End;
using testing::Gate;
using testing::line;
using testing::PfCall;
using testing::row;
using testing::ScriptStream;
using testing::Step;
using monitor::SockRow;

// A header opens a sample and completes the one before it, so n headers in a stream yield n - 1
// observations.
const std::string kHeader = "time,,interface,state,bytes_in,bytes_out,";

// A nettop stream of the given steps.
testing::FakeMac::StreamFn script(std::function<std::vector<Step>(size_t n)> steps, End end = End::kEof) {
  // The step list is built anew at each start of the tool, from the run's number n, so one script
  // can behave differently from run to run. What `steps` itself captures by reference has to
  // outlive the backend's use of the stream.
  return [steps, end](const base::ContextPtr& ctx, size_t n) -> base::Result<std::unique_ptr<base::ByteStream>> {
    return std::unique_ptr<base::ByteStream>(new ScriptStream(ctx, steps(n), end));
  };
}

// Waits (in real time, briefly) until `pred` holds.
template <class F>
bool eventually(F pred) {
  // 5000 sleeps of at least 1 ms give a condition about five seconds or more. Real time is needed
  // here because the waiting is for another thread's work, which the fake clock does not measure.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look, for a condition that became true during the final sleep.
  return pred();
}

// Runs the reader task without the main loop. Nothing empties queue_ meanwhile, so a test must
// produce fewer observations than its 64 places or the reader's push would wait.
class LoopsTest : public BackendFixture {
 protected:
  // Runs the reader task alone on a thread.
  void startReader(Backend& b) {
    auto [ctx, cancel] = base::WithCancel(bg());
    cancel_ = cancel;
    // The init capture `ctx = ctx` copies the context into the thread; a structured binding is not
    // portably captured by name. The backend is held by reference and has to outlive the join in
    // stopReader().
    reader_ = std::thread([&b, ctx = ctx, this] { b.nettopLoop(ctx, queue_); });
  }
  // Cancels before joining, since the reader loop restarts the tool until its context ends. A
  // second call finds nothing to join, so a test may stop the reader early and leave TearDown() to
  // call this again.
  void stopReader() {
    if (cancel_) cancel_();
    if (reader_.joinable()) reader_.join();
  }
  // The reader goes first because it uses the fixture's clock, fake machine and backend. This also
  // covers a test left early by a failed ASSERT: destroying a thread that is still joinable would
  // end the whole program.
  void TearDown() override {
    stopReader();
    BackendFixture::TearDown();
  }
  // Times of the nettop runs, from the first.
  std::vector<base::Duration> runOffsets() {
    std::vector<base::Duration> out;
    auto calls = mac_->streams();
    // front() is reached only inside the loop, so no runs at all give an empty list.
    for (const auto& c : calls) out.push_back(c.at - calls.front().at);
    return out;
  }

  ObservationQueue queue_{64};
  base::CancelFunc cancel_;
  std::thread reader_;
};

TEST_F(LoopsTest, FailingNettopBacksOffAndAlternatesForms) {
  Backend& b = make(false);
  startReader(b);
  // AwaitIdle(1) returns once the reader is asleep on the clock, and only then is there a deadline
  // to jump to. Each round therefore ends exactly one back-off and lets one more run start, nine
  // restarts after the first run.
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(clock_.AwaitIdle(1));
    clock_.AdvanceTo(*clock_.NextDeadline());
  }
  // Waits for the tenth run to fail and go to sleep, so that it is recorded before the reader is
  // stopped.
  ASSERT_TRUE(clock_.AwaitIdle(1));
  stopReader();

  // The waits between runs are 1, 2, 4, 8 and 16 s, then 30 s each: the next doubling would give
  // 32 s and is capped.
  const std::vector<base::Duration> want = {0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s, 121s, 151s};
  EXPECT_EQ(runOffsets(), want);
  auto calls = mac_->streams();
  // None of these runs printed a header, so each failure moves on to the other argument form: even
  // runs use form 0, odd runs form 1.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args, nettopForms()[i % 2]) << i;

  const std::string stop = "warn nettop stopped (nettop: fork/exec /usr/bin/nettop: no such file or directory); ";
  // The three warnings belong to the failures at 0 s, 61 s and 121 s. The one at 31 s comes too
  // early after the first, and the one at 91 s only 30 s after the second; exactly 60 s, from 61 s
  // to 121 s, is enough.
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{stop + "restarting in 1s", stop + "restarting in 30s",
                                                     stop + "restarting in 30s"}))
      << "at most once a minute";
}

TEST_F(LoopsTest, HeaderKeepsTheFormAndALongRunRestartsAfterOneSecond) {
  mac_->nettop = [this](const base::ContextPtr& ctx, size_t n) -> base::Result<std::unique_ptr<base::ByteStream>> {
    std::vector<Step> steps;
    // The script moves the clock from the reader's own thread, between the header and the end of
    // the stream, so to the backend this run lasted 61 s.
    if (n == 0) steps = {line(kHeader), action([this](const base::ContextPtr&) { clock_.Advance(61s); })};
    if (n == 1) steps = {line(kHeader)};
    if (n >= 2) return base::Error::New("nettop: exec failed");
    return std::unique_ptr<base::ByteStream>(new ScriptStream(ctx, steps, End::kEof));
  };
  Backend& b = make(false);
  startReader(b);
  // Three jumps, one for each wait: 61 + 1 = 62 s, 62 + 2 = 64 s and 64 + 4 = 68 s.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.AwaitIdle(1));
    clock_.AdvanceTo(*clock_.NextDeadline());
  }
  ASSERT_TRUE(clock_.AwaitIdle(1));
  stopReader();

  // Run 0 lasted 61 s: 1 s. Run 1 was short: the back-off doubled from 1 s.
  // Run 2 printed no header: 4 s, and the other form.
  EXPECT_EQ(runOffsets(), (std::vector<base::Duration>{0s, 62s, 64s, 68s}));
  auto calls = mac_->streams();
  ASSERT_EQ(calls.size(), 4u);
  // Runs 0 and 1 both printed a header, which proves the form works, so runs 1 and 2 keep it
  // however soon the stream ended.
  EXPECT_EQ(calls[1].args, nettopForms()[0]);
  EXPECT_EQ(calls[2].args, nettopForms()[0]);
  EXPECT_EQ(calls[3].args, nettopForms()[1]);
  // The later stops, at 62 s, 64 s and 68 s, fall within a minute of this warning at 61 s and stay
  // silent.
  EXPECT_EQ(logs_.count("warn nettop stopped (exited); restarting in 1s"), 1u);
}

// Samples of one process and one socket, each `gap` after the previous one.
std::vector<Step> samples(testing::FakeMac&, base::FakeWaitClock& clock, int n, base::Duration gap) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) {
    // The clock moves before the header, so successive headers are exactly `gap` apart. The rows
    // that follow a header arrive at the same instant as it does.
    out.push_back(action([&clock, gap](const base::ContextPtr&) { clock.Advance(gap); }));
    out.push_back(line(kHeader));
    out.push_back(line("t,Safari.500,,,0,0,"));
    // The received bytes grow by 1000 with each sample while the socket stays the same. The last
    // sample has no header after it and is never completed.
    out.push_back(line("t,tcp4 192.168.1.2:50000<->17.0.0.1:443,en0,Established," + std::to_string(1000 * i) + ",0,"));
  }
  return out;
}

TEST_F(LoopsTest, BurstWarningOncePerRun) {
  struct Case {
    std::string name;
    base::Duration gap;
    int headers;
    size_t warnings;
  };
  // What counts is the gap between completed samples. Seven headers complete six samples with five
  // short gaps between them, enough for the warning; six headers leave four gaps, which is too
  // few. A gap of 200 ms is not counted as short.
  const Case cases[] = {
      {"six samples 100 ms apart", 100ms, 7, 1},
      {"eleven samples 100 ms apart", 100ms, 12, 1},
      {"four bursts only", 100ms, 6, 0},
      {"samples 200 ms apart", 200ms, 12, 0},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference works because runNettop() below is called on this thread and
    // returns before the loop moves on.
    mac_->nettop = script([&](size_t) { return samples(*mac_, clock_, c.headers, c.gap); });
    Backend& b = make(false);
    // Holds both runs' observations with nobody popping: at most 2 * 11 = 22, well below 64.
    ObservationQueue q(64);
    for (int run = 0; run < 2; ++run) {
      auto [headers, err] = b.runNettop(bg(), 0, q);
      EXPECT_EQ(headers, c.headers) << c.name;
      EXPECT_FALSE(err) << c.name;
    }
    // Two runs give two warnings, though little fake time passes between them: the limit is one
    // per run, not one per minute as for a stopped nettop.
    EXPECT_EQ(logs_.count("warn nettop output arrives in bursts (buffered pipe): rates and rule updates lag"),
              2 * c.warnings)
        << c.name;
    // Every completed sample is an observation; only a run's first is new.
    std::vector<Observation> got = q.PopAll();
    ASSERT_EQ(got.size(), 2u * (c.headers - 1)) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].counters);
      EXPECT_FALSE(got[i].initial);
      // The queue holds both runs one after the other. With 7 headers each run leaves 6
      // observations, so the new-run flag is expected at 0 and 6 of 12.
      EXPECT_EQ(got[i].newRun, i % (c.headers - 1) == 0) << c.name << " " << i;
      ASSERT_EQ(got[i].rows.size(), 1u);
      EXPECT_EQ(got[i].rows[0].pid, 500);
    }
    // The log is shared by the cases, and the count above has to start from zero each time.
    logs_.clear();
  }
}

TEST_F(LoopsTest, JunkTruncatedAndOverlongNettopOutput) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    End end;
    int headers;
    size_t observations;
    std::string err;  // part of the run's error; "" = none
  };
  // The explicit length takes in the literal's closing zero byte, so the junk line holds a NUL as
  // well as bytes that are not valid text.
  const std::string junk("\x01\xff\xfe garbage,,,\x80", 16);
  const Case cases[] = {
      {"junk before and after a header, sample never completed",
       {line(junk), line("t,Safari.500,,,1,2,"), line(kHeader), line("t,Safari.500,,,1,2,"),
        line("t,tcp4 nonsense<->,en0,,1,2,"), line(junk), line("t,tcp4 192.168.1.2:50000<->17.0.0.1:443,en0,Est")},
       End::kEof, 1, 0, ""},
      {"a sample of junk and a process line is completed empty",
       {line(kHeader), line("t,Safari.500,,,1,2,"), line(junk), line(kHeader)}, End::kEof, 2, 1, ""},
      {"a line over 1 MiB ends the run", {line(kHeader), line(std::string(1100 * 1024, 'x'))}, End::kEof, 1, 0,
       "line too long"},
      {"the tool's failure ends the run", {line(kHeader)}, End::kError, 1, 0, "nettop: exit status 1"},
  };
  // The error and the header count are returned together: a run that fails after its header still
  // reports that header, which is what lets the reader loop keep the form.
  for (const Case& c : cases) {
    mac_->nettop = script([&](size_t) { return c.steps; }, c.end);
    Backend& b = make(false);
    ObservationQueue q(8);
    auto [headers, err] = b.runNettop(bg(), 0, q);
    EXPECT_EQ(headers, c.headers) << c.name;
    // Only a following header queues a sample, so one cut off by the end of the stream, an
    // overlong line or the tool's failure is dropped. Rows before the first header belong to no
    // sample.
    EXPECT_EQ(q.Size(), c.observations) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.err), std::string::npos) << c.name << ": " << err.message();
    }
  }
}

TEST_F(LoopsTest, FallbackPollsLsofWhileNettopIsDown) {
  // Only lsof has something to say here: the fixture's nettop keeps failing to start, as no stream
  // was set.
  mac_->setLsof("p40\nccurl\nf5\ntIPv4\nPTCP\nn10.0.0.2:50040->93.184.216.34:443\nTST=ESTABLISHED\n");
  Backend& b = make(false);
  ASSERT_FALSE(b.Start(bg(), &sink_));
  const auto start = clock_.Mono();
  std::vector<std::pair<base::Duration, int>> seen;  // (time, lsof runs) after each tick
  while (clock_.Mono() - start < 15s) {
    // Two sleepers are expected, the reader in its back-off and the main loop between ticks.
    // Counting before both are asleep could miss an lsof run still under way.
    ASSERT_TRUE(clock_.AwaitIdle(2));
    seen.emplace_back(clock_.Mono() - start, mac_->lsofRuns());
    clock_.Advance(250ms);
  }
  ASSERT_TRUE(clock_.AwaitIdle(2));
  seen.emplace_back(clock_.Mono() - start, mac_->lsofRuns());
  ASSERT_FALSE(b.Close());

  // Looks up the count at an exact time, so the times asked for must be multiples of the 250 ms
  // step; another time gives -1 and fails the comparison.
  auto runsAt = [&](base::Duration t) {
    for (const auto& [at, runs] : seen) {
      if (at == t) return runs;
    }
    return -1;
  };
  EXPECT_EQ(runsAt(0s), 1) << "the start-up listing";
  // The start-up listing counts as the first run, and the 5 s are measured from Start: the tick at
  // 4750 ms is still too early, the one at 5 s polls.
  EXPECT_EQ(runsAt(4750ms), 1);
  EXPECT_EQ(runsAt(5s), 2) << "first poll on the first tick 5 s after Start";
  EXPECT_EQ(runsAt(9750ms), 2);
  EXPECT_EQ(runsAt(10s), 3);
  EXPECT_EQ(runsAt(15s), 4);
  // The polled flow reached the engine, without bytes.
  auto batches = sink_.batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches.back().at(0).proc.name, "curl");
  // lsof reports no byte counts, so a flow known only from it has to arrive with a zero delta.
  EXPECT_EQ(batches.back().at(0).inDelta, 0u);
}

TEST_F(LoopsTest, FirstSampleAfterAStallIsABaselineForNewSockets) {
  struct Case {
    std::string name;
    bool stall;
    uint64_t wantDelta;
  };
  // Port 50041 first appears in nettop with 5000 bytes. Normally all of them count as new traffic;
  // after a stall bridged by lsof they are only the starting value, and the delta is 0.
  const Case cases[] = {{"no lsof poll in between", false, 5000}, {"lsof polled while nettop was silent", true, 0}};
  for (const Case& c : cases) {
    mac_->setLsof("");
    auto gate = std::make_shared<Gate>();
    // The fake numbers its streams across both cases. This case's first run gets the number
    // `first`, and a later restart gets an empty script instead of the same samples again.
    const size_t first = mac_->streams().size();
    mac_->nettop = script(
        [gate, first](size_t n) {
          if (n > first) return std::vector<Step>{};
          return std::vector<Step>{
              line(kHeader), line("t,curl.40,,,0,0,"),
              line("t,tcp4 10.0.0.2:50040<->93.184.216.34:443,en0,Established,1000,0,"), line(kHeader),
              action([gate](const base::ContextPtr& ctx) { gate->Wait(ctx); }),
              line("t,curl.40,,,0,0,"), line("t,tcp4 10.0.0.2:50040<->93.184.216.34:443,en0,Established,1000,0,"),
              line("t,wget.41,,,0,0,"), line("t,tcp4 10.0.0.2:50041<->93.184.216.34:443,en0,Established,5000,0,"),
              line(kHeader)};
        },
        End::kHang);
    // A sink of its own lets each case count batches from zero.
    testing::RecordingSink sink;
    Backend& b = make(false);
    ASSERT_FALSE(b.Start(bg(), &sink));
    // The first batch comes from the sample completed before the gate. Waiting for it makes sure
    // the baseline with port 50040 is in place before anything else happens.
    ASSERT_TRUE(eventually([&] { return sink.batches().size() >= 1; })) << c.name;
    ASSERT_TRUE(clock_.AwaitIdle(1));  // the main loop; the reader waits at the gate
    // Taken after the start-up listing, so the check below sees only the poll caused by the
    // silence.
    const int runs = mac_->lsofRuns();
    if (c.stall) {
      // Socket Y appears while nettop is silent; lsof sees it.
      mac_->setLsof("p41\ncwget\nf5\ntIPv4\nPTCP\nn10.0.0.2:50041->93.184.216.34:443\nTST=ESTABLISHED\n");
      // One jump of 60 s gives one poll, not one for each 5 s that passed.
      clock_.Advance(60s);
      ASSERT_TRUE(clock_.AwaitIdle(1));
      EXPECT_EQ(mac_->lsofRuns(), runs + 1) << "silent for 60 s: lsof polls";
    }
    // Read after the stall, since the poll itself may have delivered a batch; only what arrives
    // after the gate opens is of interest.
    const size_t before = sink.batches().size();
    gate->Open();
    ASSERT_TRUE(eventually([&] { return sink.batches().size() > before; })) << c.name;
    uint64_t delta = 0;
    const auto last = sink.batches().back();
    for (const auto& s : last) {
      if (s.key.local.Port() == 50041) delta = s.inDelta;
    }
    EXPECT_EQ(delta, c.wantDelta) << c.name;
    // Has to come before the end of the loop body: the backend was given the address of this
    // case's sink.
    ASSERT_FALSE(b.Close());
  }
}

// These tests never call Start, so no backend task runs. They call process(), maybeReconcile() and
// housekeeping() themselves, in a fixed order on one thread, and can check the result after each
// step without waiting.
class RulesTest : public BackendFixture {
 protected:
  Backend& rooted(const core::Policy& p) {
    Backend& b = make(true);
    b.setSinkForTest(&sink_);
    // Applying a policy may load the anchor by itself, so tests that count loads take their
    // starting value after this call.
    EXPECT_FALSE(b.Apply(p));
    return b;
  }
};

TEST_F(RulesTest, BlockedAppsNewConnectionUpdatesAtOnceOthersAreDebounced) {
  core::Policy p;
  p.enforce = true;
  core::Block blk;
  blk.app.name = "blocked";
  p.blocks = {blk};
  core::Limit lim;
  lim.app.name = "free";
  lim.out = 125000;
  p.limits = {lim};
  Backend& b = rooted(p);
  const size_t loads = anchorLoads();

  const std::vector<SockRow> first = {row(10, "blocked", "10.0.0.2:50010", "1.2.3.4:443")};
  b.process(bg(), first, false, false, false);
  EXPECT_EQ(anchorLoads(), loads + 1) << "the blocked app's connection is blocked in the same observation";
  EXPECT_NE(anchorText().find("50010"), std::string::npos) << anchorText();

  std::vector<SockRow> second = first;
  // The first row is repeated, so the connection of `free` is the only news in this observation.
  second.push_back(row(11, "free", "10.0.0.2:50011", "1.2.3.4:443"));
  b.process(bg(), second, false, false, false);
  EXPECT_EQ(anchorLoads(), loads + 1) << "an unblocked app only marks the ports";
  EXPECT_TRUE(b.portsDirtyForTest());
  b.maybeReconcile(bg());
  // The clock has not moved since the load for the blocked app, and that load counts as the last
  // update.
  EXPECT_EQ(anchorLoads(), loads + 1) << "less than 1 s after the last update";
  clock_.Advance(999ms);
  b.maybeReconcile(bg());
  EXPECT_EQ(anchorLoads(), loads + 1);
  // 999 + 1 ms make exactly one second, which is enough: the wait is inclusive.
  clock_.Advance(1ms);
  b.maybeReconcile(bg());
  EXPECT_EQ(anchorLoads(), loads + 2);
  EXPECT_NE(anchorText().find("50011"), std::string::npos) << anchorText();
  EXPECT_FALSE(b.portsDirtyForTest());
}

TEST_F(RulesTest, AnswersFiledUnderANameCoverTheProcessOnceItsPathIsKnown) {
  // The first curl could only be named (ps knew no path for it), so its
  // question, or its answer, is filed under "name:curl". A second curl,
  // whose path ps knows, is matched by that name key as the anchor matches
  // it: held in the same observation when its app awaits a decision or is
  // blocked, left to the debounced update when its app was allowed.
  struct Case {
    const char* name;
    bool defaultDeny;
    std::optional<bool> answer;  // none: the question is still pending
    bool atOnce;
  };
  const Case cases[] = {
      {"pending question", false, std::nullopt, true},
      {"held block", false, false, true},
      {"held allow under default deny", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps the questions of earlier cases, so the counts are compared with this starting
    // value.
    const size_t asked = sink_.asks().size();
    core::Policy p;
    p.enforce = true;
    p.askAll = true;
    p.defaultDeny = c.defaultDeny;
    // ps knows a path for process 41 only; 40 stays without one, and its question is therefore
    // filed by name.
    mac_->setProcs({{41, "/usr/bin/curl"}});
    Backend& b = rooted(p);
    b.process(bg(), {row(40, "curl", "10.0.0.2:50040", "1.2.3.4:443")}, false, false, false);
    ASSERT_EQ(sink_.asks().size(), asked + 1);
    ASSERT_EQ(sink_.asks().back().proc.path, "");
    if (c.answer) {
      ASSERT_FALSE(b.Decide(sink_.asks().back().id, *c.answer));
    }
    // Read after Decide(), so a load caused by the answer itself is not taken for one caused by
    // the second curl.
    const size_t loads = anchorLoads();

    b.process(bg(),
              {row(40, "curl", "10.0.0.2:50040", "1.2.3.4:443"), row(41, "curl", "10.0.0.2:50041", "1.2.3.4:443")},
              false, false, false);
    EXPECT_EQ(sink_.asks().size(), asked + 1) << "no second question for the same app";
    EXPECT_EQ(anchorLoads(), loads + (c.atOnce ? 1 : 0));
    if (c.atOnce) {
      EXPECT_NE(anchorText().find("50041"), std::string::npos) << anchorText();
    }
    // Either the new port was put into the anchor at once and nothing is left to do, or it was
    // left and the ports are still marked: exactly one of the two.
    EXPECT_TRUE(b.portsDirtyForTest() != c.atOnce);
    ASSERT_FALSE(b.Close());
  }
}

TEST_F(RulesTest, DirtyPortsWithoutEnforceAreDropped) {
  Backend& b = rooted(core::Policy{});
  const size_t calls = mac_->pf.calls().size();
  b.process(bg(), {row(11, "free", "10.0.0.2:50011", "1.2.3.4:443")}, false, false, false);
  // Two seconds are past the one-second debounce, so an update would be due. With nothing enforced
  // the mark is cleared without a single pfctl or dnctl call.
  clock_.Advance(2s);
  b.maybeReconcile(bg());
  EXPECT_FALSE(b.portsDirtyForTest());
  EXPECT_EQ(mac_->pf.calls().size(), calls);
}

TEST_F(RulesTest, VanishedPipesAreRecreatedOnTheHealthCheck) {
  core::Policy p;
  p.enforce = true;
  // A limit without an app name covers the whole machine and needs one pipe, which gets number
  // 52000.
  core::Limit lim;
  lim.in = 125000;
  p.limits = {lim};
  Backend& b = rooted(p);
  ASSERT_EQ(mac_->pf.pipeNumbers(), std::set<int>{52000});
  // Kept so the recreated pipe can be compared in full, its bandwidth and queue as well as its
  // number.
  const std::string conf = mac_->pf.pipes[52000];

  mac_->pf.pipes.clear();  // "dnctl -q flush" behind the backend's back
  b.housekeeping(bg());
  EXPECT_EQ(logs_.count("warn dummynet pipes [52000] disappeared (dnctl flush or another program?); recreating them"),
            1u);
  EXPECT_EQ(mac_->pf.pipes, (std::map<int, std::string>{{52000, conf}}));

  // The next check comes 5 s later.
  mac_->pf.pipes.clear();
  // 4900 + 100 ms reach the 5 s between checks exactly; one step earlier the loss goes unnoticed.
  clock_.Advance(4900ms);
  b.housekeeping(bg());
  EXPECT_TRUE(mac_->pf.pipes.empty());
  clock_.Advance(100ms);
  b.housekeeping(bg());
  EXPECT_EQ(mac_->pf.pipes.size(), 1u);
  // The pipe was recreated twice, but the second time only 5 s after the first, so the warning was
  // held back and the repair was not.
  EXPECT_EQ(logs_.count("disappeared"), 1u) << "once a minute";
}

TEST_F(RulesTest, InterfaceChangeUpdatesWholeMachineRules) {
  core::Policy p;
  p.enforce = true;
  core::Limit lim;
  lim.out = 125000;
  p.limits = {lim};
  Backend& b = rooted(p);
  EXPECT_NE(anchorText().find("en0"), std::string::npos) << anchorText();
  EXPECT_EQ(anchorText().find("en5"), std::string::npos);
  EXPECT_EQ(b.ifacesForTest(), std::vector<std::string>{"en0"});

  // Housekeeping only notices the new interface and marks the rules. The anchor changes in the
  // next maybeReconcile(), once the one-second debounce is over.
  setIfaces({"en0", "en5"});
  b.housekeeping(bg());
  EXPECT_TRUE(b.portsDirtyForTest());
  clock_.Advance(1s);
  b.maybeReconcile(bg());
  EXPECT_NE(anchorText().find("en5"), std::string::npos) << anchorText();
  EXPECT_EQ(b.ifacesForTest(), (std::vector<std::string>{"en0", "en5"}));

  // Unchanged interfaces mark nothing.
  clock_.Advance(5s);
  b.housekeeping(bg());
  EXPECT_FALSE(b.portsDirtyForTest());
}

TEST_F(RulesTest, HungPfctlIsCutAtTheDeadlineAndNothingIsLostTrackOf) {
  core::Policy p;
  p.enforce = true;
  core::Limit lim;
  lim.in = 125000;
  p.limits = {lim};
  core::Block blk;
  blk.app.name = "curl";
  p.blocks = {blk};
  Backend& b = rooted(p);
  ASSERT_EQ(mac_->pf.pipeNumbers(), std::set<int>{52000});
  ASSERT_EQ(mac_->pf.tokens.size(), 1u);

  // From now on loading the anchor hangs until the caller's deadline.
  mac_->hang = [](const PfCall& c) { return c.tool == "pfctl" && c.args.size() == 5 && c.args[3] == "-f"; };
  {
    auto [ctx, cancel] = base::WithTimeout(bg(), 50ms);
    // process() returns no error, so this shows only that it comes back at the deadline; the
    // reconcile below makes the same load fail where the error can be read.
    b.process(ctx, {row(12, "curl", "10.0.0.2:50012", "1.2.3.4:443")}, false, false, false);
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithTimeout(bg(), 50ms);
    base::Error err = b.reconcile(ctx);
    cancel();
    EXPECT_NE(err.message().find("context deadline exceeded"), std::string::npos) << err.message();
  }
  auto state = readStateFile(dir_ + "/backend/darwin-pf-state.json");
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(state->has_value());
  // The fake still holds the pipe and the enable reference after the failed loads, so the state
  // file must go on naming both.
  EXPECT_EQ((*state)->pipes, std::vector<int>{52000});
  EXPECT_EQ((*state)->token, mac_->pf.tokens.at(0));

  // Close() needs a working load to empty the anchor. After it the pipe, the token and the state
  // file are all gone as well.
  mac_->hang = nullptr;
  EXPECT_FALSE(b.Close());
  EXPECT_TRUE(mac_->pf.pipes.empty());
  EXPECT_TRUE(mac_->pf.tokens.empty());
  EXPECT_EQ(anchorText(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/backend/darwin-pf-state.json"));
}

TEST_F(RulesTest, PsFailuresAreLoggedOnceAMinute) {
  mac_->setPsError("ps: exit status 2: ps: illegal option");
  Backend& b = make(false);
  b.setSinkForTest(&sink_);
  const std::string want = "warn resolving process paths with ps: ps: exit status 2: ps: illegal option";
  b.process(bg(), {row(40, "curl", "10.0.0.2:50040", "93.184.216.34:443")}, false, false, false);
  EXPECT_EQ(logs_.count(want), 1u);
  // Every observation brings a new process, so there is always a path to look up. At 31 s ps runs
  // and fails a second time, but the first warning is less than a minute old.
  clock_.Advance(31s);  // past the resolver's back-off: ps runs and fails again
  b.process(bg(), {row(41, "wget", "10.0.0.2:50041", "93.184.216.34:443")}, false, false, false);
  EXPECT_EQ(mac_->psRuns(), 2);
  EXPECT_EQ(logs_.count(want), 1u);
  // 31 + 30 = 61 s after the first warning, so the next failure is logged again.
  clock_.Advance(30s);
  b.process(bg(), {row(42, "nc", "10.0.0.2:50042", "93.184.216.34:443")}, false, false, false);
  EXPECT_EQ(logs_.count(want), 2u);
  // The samples went on regardless, with the tool's names.
  ASSERT_EQ(sink_.batches().size(), 3u);
  EXPECT_EQ(sink_.batches()[0].at(0).proc.name, "curl");
}

TEST_F(RulesTest, LsofFailuresAreLogged) {
  // The output holds no usable socket, which matters: when lsof fails but still lists sockets, its
  // error is ignored.
  mac_->setLsof("p\x01junk\nnot a field\n", "lsof: exit status 1: lsof: WARNING: can't stat()");
  Backend& b = make(false);
  b.seed(bg());
  EXPECT_EQ(logs_.count("warn listing open sockets with lsof: lsof: exit status 1: lsof: WARNING: can't stat()"),
            1u);
  // The clock has not moved between the two calls, so no once-a-minute limit applies to the
  // start-up listing.
  b.seed(bg());
  EXPECT_EQ(logs_.count("listing open sockets with lsof"), 2u) << "every time at start-up";
}


// The queue exchanges observations: what the main loop is done with comes
// back to the reader as storage for a later sample, flags cleared, and a
// push into a full queue gives up when its context ends.
TEST(ObservationQueueTest, StorageGoesRoundAndAFullQueueGivesUp) {
  // With a single place every push and pop goes through the same storage, and comparing data()
  // pointers shows that rows are swapped, not copied.
  ObservationQueue q(1);
  Observation reader, inHand;
  auto fill = [&reader](int pid) {
    reader.rows.assign(3, row(pid, "App", "10.0.0.1:5000", "17.0.0.1:443"));
    reader.counters = true;
    // Only the first observation starts a run, so a flag left over from it would show up in a
    // later one.
    reader.newRun = pid == 1;
    return reader.rows.data();
  };
  const SockRow* first = fill(1);
  ASSERT_TRUE(q.Push(reader, base::Background()));
  EXPECT_TRUE(reader.rows.empty());
  ASSERT_TRUE(q.TryPop(inHand));
  EXPECT_EQ(inHand.rows.data(), first);
  EXPECT_TRUE(inHand.counters);
  EXPECT_TRUE(inHand.newRun);
  EXPECT_FALSE(q.TryPop(inHand)) << "nothing queued";
  EXPECT_EQ(inHand.rows.data(), first) << "a failed pop leaves the one in hand";

  const SockRow* second = fill(2);
  ASSERT_TRUE(q.Push(reader, base::Background()));
  ASSERT_TRUE(q.TryPop(inHand));
  EXPECT_EQ(inHand.rows.data(), second);
  EXPECT_FALSE(inHand.newRun);
  // The first observation's rows went back into the queue's place and come
  // out at the next push, as the reader's storage.
  fill(3);
  ASSERT_TRUE(q.Push(reader, base::Background()));
  // The third push put its rows into the place and handed out what lay there: the first
  // observation's rows, left by the second pop. Its flags must come back cleared, or the next
  // sample would inherit them.
  EXPECT_EQ(reader.rows.data(), first);
  EXPECT_FALSE(reader.counters);
  EXPECT_FALSE(reader.newRun);
  EXPECT_EQ(q.Size(), 1u);

  // Full: a push waits for room until its context ends, and then leaves
  // the observation as it was.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const SockRow* fourth = fill(4);
  // Starts as true, so only a Push() that really gave up can turn it false.
  bool pushed = true;
  std::thread pusher([&q, &reader, &pushed, c = ctx] { pushed = q.Push(reader, c); });
  // It does not matter whether the push is already waiting at this point: the queue is full and
  // nobody pops, so it can only end through the context. The join makes the reads below free of a
  // race.
  cancel();
  pusher.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(reader.rows.data(), fourth);
  EXPECT_EQ(reader.rows[0].pid, 4);
  EXPECT_EQ(q.Size(), 1u);
  std::vector<Observation> left = q.PopAll();
  ASSERT_EQ(left.size(), 1u);
  // The third observation is still the one queued; the abandoned push displaced nothing.
  EXPECT_EQ(left[0].rows[0].pid, 3);
}

}  // namespace
}  // namespace rr::darwin
