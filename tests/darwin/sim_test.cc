// End-to-end runs of the reading side against the simulated macOS tools
// (tests/sim): nettop streamed through the backend's tool runner, the parser, the process
// resolver (simulated ps) and the tracker; lsof through lsofObservation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/match.h"
#include "darwin/lsof.h"
#include "darwin/nettop.h"
#include "darwin/procs.h"
#include "darwin/runner.h"
#include "monitor/tracker.h"
#include "sim/attacks.h"

namespace rr::darwin {
namespace {

namespace fs = std::filesystem;
using monitor::SockRow;
using monitor::Tracker;
using monitor::UpdateFlags;

// Both forms ask for the same endless one-second stream, but the simulated nettop heads them
// differently. With this column list a header comes with each sample, so the six samples of
// kScenario give six headers.
const std::vector<std::string> kFormOne = {"-L", "0", "-s", "1", "-x", "-n", "-J",
                                           "time,interface,state,bytes_in,bytes_out"};
// Without the column list the header comes once, at the start of the run. The parser therefore
// can't rely on a header to tell where a sample ends.
const std::vector<std::string> kFormTwo = {"-L", "0", "-s", "1", "-x", "-n"};

// The simulated Mac of one test: a scenario file, a log of tool runs and a
// runner whose tools are the simulated ones.
class SimMac {
 public:
  // The process id and the counter keep the folders of parallel test processes, and of several
  // SimMacs in one test, apart. A missing tool is reported with EXPECT because gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  explicit SimMac(const std::string& scenario) {
    dir_ = fs::temp_directory_path() / ("rr-sim-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "scenario") << scenario;
    std::string sim = std::string(RR_BINARY_DIR) + "/sim/";
    for (const char* tool : {"nettop", "lsof", "ps"}) {
      EXPECT_TRUE(fs::exists(sim + tool)) << "build the sim_" << tool << " target first";
    }
    runner.toolPaths = {{kNettopPath, sim + "nettop"}, {kLsofPath, sim + "lsof"}, {kPsPath, sim + "ps"}};
    // The two variables are added to the base environment rather than replacing it. They tell the
    // simulated tools which scenario to play and where to log their runs.
    std::vector<std::string> env = base::ProcessEnv();
    env.push_back("RR_SIM_SCENARIO=" + (dir_ / "scenario").string());
    env.push_back("RR_SIM_LOG=" + (dir_ / "log").string());
    runner.environment = env;
  }
  ~SimMac() { fs::remove_all(dir_); }

  // The argument lines of every tool run so far.
  std::vector<std::string> log() const {
    // If no tool has run yet the file does not exist, the first getline fails and the result is
    // empty.
    std::ifstream in(dir_ / "log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  base::CommandRunner runner{ToolOptions()};

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

struct NettopRun {
  std::vector<std::vector<core::FlowSample>> batches;  // one per completed sample
  size_t dropped = 0;                                  // rows whose owner stayed in doubt
  int headers = 0;
  // Stays ok when the stream ends by itself; otherwise it holds the error that ended the reading.
  base::Error end;
};

// One nettop run through the whole reading side.
NettopRun observe(SimMac& mac, const std::vector<std::string>& form, ProcResolver& procs, Tracker& tracker) {
  NettopRun run;
  auto stream = mac.runner.Stream(base::Background(), kNettopPath, form);
  EXPECT_TRUE(stream.ok()) << stream.error().message();
  // A tool that did not start leaves an empty run whose end is still ok, so the EXPECT above is
  // the only sign of that failure.
  if (!stream.ok()) return run;
  NettopParser parser;
  LineReader lines(**stream);
  bool first = true;
  for (;;) {
    std::string_view line;
    auto more = lines.ReadLine(line);
    // The loop has two ways out: an error, such as nettop's non-zero exit status, is kept for the
    // caller, while a false value means a normal end of output.
    if (!more.ok()) {
      run.end = more.error();
      break;
    }
    if (!*more) break;
    // Feed hands out a sample only when a later line shows it is complete. The last sample of a
    // run is therefore not returned: six in the scenario give five batches.
    auto sample = parser.Feed(line);
    if (!sample) continue;
    // Settling comes first because it can drop rows whose owner is in doubt, and the names below
    // must be gathered from the rows that remain.
    run.dropped += procs.Settle(base::Background(), sample->rows, sample->owners);
    // One entry per pid, however many sockets it has; emplace keeps the first name seen. The map's
    // order also gives the ascending pid list that the ps check expects.
    std::map<int, std::string> names;
    for (const SockRow& r : sample->rows) names.emplace(r.pid, r.name);
    // This must come before the tracker's update, whose callback looks the processes up in procs.
    procs.Resolve(base::Background(), names);
    // The second flag marks the run's first sample, the baseline: its counters are taken as a
    // starting point and show up as 0/0.
    UpdateFlags flags{true, first, false};
    first = false;
    auto res = tracker.update(sample->rows, flags,
                              [&](int pid, std::string_view name, core::Proc& out) { procs.LookupInto(pid, name, out); });
    run.batches.push_back(std::move(res.samples));
  }
  run.headers = parser.headers();
  // Close is expected to succeed even after a run that ended with an error, since that error was
  // already delivered by ReadLine.
  EXPECT_TRUE((*stream)->Close().ok());
  return run;
}

// One line per sample: "local->remote pid in/out [closed]".
std::vector<std::string> summary(const std::vector<core::FlowSample>& batch) {
  // The lines keep the batch's own order and the tests compare them unsorted, so the order in
  // which the tracker returns samples is checked too.
  std::vector<std::string> out;
  for (const core::FlowSample& s : batch) {
    out.push_back(std::string(core::ProtoString(s.key.proto)) + " " + s.key.local.String() + "->" +
                  s.key.remote.String() + " " + std::to_string(s.proc.pid) + " " + std::to_string(s.inDelta) + "/" +
                  std::to_string(s.outDelta) + (s.closed ? " closed" : ""));
  }
  return out;
}

// A sock line gives pid, protocol, local and remote address, interface, state, then total bytes in
// and out. Totals are cumulative. The comma in "a,b" and the space in its path are there to
// challenge the parsing. The closing newline matters: tests append further directives to this
// text.
const char* kScenario = R"(# Safari's connection moves to its helper; a server accepts and drops one.
proc 100 Safari alice 1764579903 /Applications/Safari.app/Contents/MacOS/Safari
proc 200 Helper alice 1764579903 /Applications/Safari.app/Contents/XPCServices/Helper
proc 412 mDNSResponder root 1764579903 /usr/sbin/mDNSResponder
proc 77 a,b bob 1764579903 /opt/my tool/a,b
sample
sock 100 tcp4 192.168.1.2:50000 17.0.0.1:443 en0 Established 1000 2000
sock 412 udp46 *:5353 *:* - - 10 20
sock 77 tcp4 *:8080 *:* - Listen 0 0
sample
sock 100 tcp4 192.168.1.2:50000 17.0.0.1:443 en0 Established 1500 2100
sock 412 udp46 *:5353 *:* - - 10 20
sock 77 tcp4 *:8080 *:* - Listen 0 0
sock 77 tcp4 192.168.1.2:8080 192.168.1.9:6000 en0 Established 300 400
sample
sock 200 tcp4 192.168.1.2:50000 17.0.0.1:443 en0 Established 1600 2100
sock 412 udp46 *:5353 *:* - - 10 20
sock 77 tcp4 *:8080 *:* - Listen 0 0
sample
sock 200 tcp4 192.168.1.2:50000 17.0.0.1:443 en0 Established 1700 2100
sock 412 udp46 *:5353 *:* - - 10 25
sock 77 tcp4 *:8080 *:* - Listen 0 0
sample
sock 200 tcp4 192.168.1.2:50000 17.0.0.1:443 en0 Established 1700 2100
sock 412 udp46 *:5353 *:* - - 10 25
sock 77 tcp4 *:8080 *:* - Listen 0 0
sample
sock 412 udp46 *:5353 *:* - - 10 25
)";

// Five batches for six samples. Safari's second is 1500-1000=500 in and 2100-2000=100 out. The
// accepted connection is new there, so its whole 300/400 counts. In the third, pid 200 takes over
// Safari's socket and gets only the difference, 1600-1500=100. The accepted connection is already
// missing in the third sample but is reported closed in the fourth, after a second absence.
const std::vector<std::vector<std::string>> kWant = {
    {"tcp 0.0.0.0:8080->0.0.0.0:0 77 0/0", "tcp 192.168.1.2:50000->17.0.0.1:443 100 0/0",
     "udp [::]:5353->[::]:0 412 0/0"},
    {"tcp 0.0.0.0:8080->0.0.0.0:0 77 0/0", "tcp 192.168.1.2:8080->192.168.1.9:6000 77 300/400",
     "tcp 192.168.1.2:50000->17.0.0.1:443 100 500/100", "udp [::]:5353->[::]:0 412 0/0"},
    {"tcp 0.0.0.0:8080->0.0.0.0:0 77 0/0", "tcp 192.168.1.2:50000->17.0.0.1:443 200 100/0",
     "udp [::]:5353->[::]:0 412 0/0"},
    {"tcp 0.0.0.0:8080->0.0.0.0:0 77 0/0", "tcp 192.168.1.2:50000->17.0.0.1:443 200 100/0",
     "udp [::]:5353->[::]:0 412 0/5", "tcp 192.168.1.2:8080->192.168.1.9:6000 77 0/0 closed"},
    {"tcp 0.0.0.0:8080->0.0.0.0:0 77 0/0", "tcp 192.168.1.2:50000->17.0.0.1:443 200 0/0",
     "udp [::]:5353->[::]:0 412 0/0"},
};

TEST(SimNettop, BothFormsThroughParserResolverAndTracker) {
  for (const auto* form : {&kFormOne, &kFormTwo}) {
    SCOPED_TRACE(form == &kFormOne ? "form one" : "form two");
    // A new Mac, resolver and tracker per form, so neither the ps log nor the counters carry over
    // from the other form.
    SimMac mac(kScenario);
    ProcResolver procs(mac.runner);
    Tracker tracker;
    NettopRun run = observe(mac, *form, procs, tracker);
    EXPECT_TRUE(run.end.ok()) << run.end.message();
    EXPECT_EQ(run.headers, form == &kFormOne ? 6 : 1);
    // Fatal on a mismatch, because the checks below index into the batches.
    ASSERT_EQ(run.batches.size(), kWant.size());
    for (size_t i = 0; i < kWant.size(); ++i) EXPECT_EQ(summary(run.batches[i]), kWant[i]) << "sample " << i;

    // Identities came from the simulated ps, once per new process.
    const core::FlowSample& safari = run.batches[1][2];
    EXPECT_EQ(safari.proc.path, "/Applications/Safari.app/Contents/MacOS/Safari");
    EXPECT_EQ(safari.proc.user, "alice");
    EXPECT_TRUE(safari.proc.startTime.Equal(base::Time::FromUnix(1764579903)));
    // The scenario says "Established"; the reading side turns states into lower case.
    EXPECT_EQ(safari.state, "established");
    EXPECT_EQ(safari.interface, "en0");
    EXPECT_EQ(run.batches[1][1].direction, core::Direction::kIn);  // accepted on the listener's port
    EXPECT_EQ(run.batches[1][1].proc.path, "/opt/my tool/a,b");
    EXPECT_EQ(run.batches[2][1].proc.path, "/Applications/Safari.app/Contents/XPCServices/Helper");
    auto log = mac.log();
    std::vector<std::string> ps;
    for (const std::string& l : log) {
      // Keeps just the pid list that ends the ps command line.
      if (l.find("/sim/ps ") != std::string::npos) ps.push_back(l.substr(l.find(" -p ") + 4));
    }
    // The first sample asks for its three pids in one run. The second brings no new process, so ps
    // is not run, and the third asks for the helper alone.
    EXPECT_EQ(ps, (std::vector<std::string>{"77,100,412", "200"}));
  }
}

// Every attack of the table, through nettop, the parser, ps and the
// tracker: the honest apps' flows are whole and theirs, and no socket is
// credited to a process that does not own it.
TEST(SimNettop, NoProcessPassesItsSocketsOffAsAnotherApps) {
  for (const sim::AttackCase& c : sim::kAttackCases) {
    SimMac mac(sim::attackScenario(c, 4, 0));
    ProcResolver procs(mac.runner);
    Tracker tracker;
    NettopRun run = observe(mac, kFormOne, procs, tracker);
    // The last sample stays open; before nettop's second header a repeated
    // process line cuts a sample short.
    ASSERT_GE(run.batches.size(), 3u) << c.name;
    // Flows of all batches are merged, so a wrong owner in a single sample is enough to fail the
    // test.
    std::set<std::string> seen;
    for (const auto& batch : run.batches) {
      for (const core::FlowSample& f : batch) {
        seen.insert(fmt::format("{} {} {} {}", f.proc.pid, core::AppKey(f.proc.path, f.proc.name),
                                f.key.local.String(), f.key.remote.String()));
      }
    }
    // Checked both ways: required flows must have been seen, and a seen flow must be either
    // required or listed in the case's may.
    const std::vector<std::string> must = sim::attackMust(c);
    for (const std::string& flow : must) EXPECT_TRUE(seen.count(flow)) << c.name << ": missing " << flow;
    for (const std::string& flow : seen) {
      const bool allowed = std::find(must.begin(), must.end(), flow) != must.end() ||
                           std::find(c.may.begin(), c.may.end(), flow) != c.may.end();
      EXPECT_TRUE(allowed) << c.name << ": " << flow;
    }
  }
}

TEST(SimNettop, RunThatDiesEndsWithTheToolsError) {
  SimMac mac(std::string(kScenario) + "nettop-die 3 nettop: sysctl net.inet failed\n");
  ProcResolver procs(mac.runner);
  Tracker tracker;
  NettopRun run = observe(mac, kFormOne, procs, tracker);
  // The samples completed before the exit are still delivered; only the sixth, still open, is
  // lost.
  EXPECT_EQ(run.batches.size(), 5u);
  EXPECT_EQ(run.end.message(), "nettop: exit status 3: nettop: sysctl net.inet failed");
}

TEST(SimNettop, RejectedFormShowsNoHeader) {
  SimMac mac(std::string(kScenario) + "nettop-reject first\n");
  ProcResolver procs(mac.runner);
  Tracker tracker;
  NettopRun one = observe(mac, kFormOne, procs, tracker);
  // Zero headers is what tells a rejected form from a run that died later, which has shown at
  // least one.
  EXPECT_EQ(one.headers, 0);
  EXPECT_TRUE(one.batches.empty());
  EXPECT_EQ(one.end.message(), "nettop: exit status 1: nettop: this form is not supported here");
  // The same resolver and tracker are used again, so the failed run must not have left anything
  // that disturbs this one.
  NettopRun two = observe(mac, kFormTwo, procs, tracker);
  EXPECT_EQ(two.headers, 1);
  EXPECT_EQ(two.batches.size(), 5u);
}

TEST(SimNettop, OldStylePortsAfterADot) {
  // The scenario keeps its usual colon notation; portsep changes what the simulated nettop prints.
  // The empty third sample is needed to complete the second.
  SimMac mac(
      "proc 5 x u 0 /bin/x\n"
      "portsep .\n"
      "sample\nsock 5 tcp6 [fe80::1%en0]:5353 [2001:db8::2]:443 en0 SynSent 1 2\n"
      "sample\nsock 5 tcp6 [fe80::1%en0]:5353 [2001:db8::2]:443 en0 Established 5 2\n"
      "sample\n");
  ProcResolver procs(mac.runner);
  Tracker tracker;
  NettopRun run = observe(mac, kFormOne, procs, tracker);
  ASSERT_EQ(run.batches.size(), 2u);
  // The zone %en0 is not part of the flow's address, and the bytes in are 5-1=4.
  EXPECT_EQ(summary(run.batches[1]), std::vector<std::string>{"tcp [fe80::1]:5353->[2001:db8::2]:443 5 4/0"});
  EXPECT_EQ(run.batches[0][0].state, "syn-sent");
}

TEST(SimLsof, ObservationThroughTheTool) {
  // The second sample is picked because it has four sockets, among them both the listener and a
  // connection accepted on it.
  SimMac mac(std::string(kScenario) + "lsof-sample 2\n");
  auto rows = lsofObservation(mac.runner, base::Background());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  Tracker tracker;
  // lsof reports no byte counts, so the deltas are 0/0. No lookup is passed; the pids come from
  // the rows themselves.
  auto res = tracker.update(*rows, UpdateFlags{false, false, true}, nullptr);
  std::vector<std::string> want = {"tcp 0.0.0.0:8080->0.0.0.0:0 77 0/0",
                                   "tcp 192.168.1.2:8080->192.168.1.9:6000 77 0/0",
                                   "tcp 192.168.1.2:50000->17.0.0.1:443 100 0/0", "udp [::]:5353->[::]:0 412 0/0"};
  EXPECT_EQ(summary(res.samples), want);
  // The first row is pid 77's listener although the scenario lists Safari first.
  EXPECT_EQ((*rows)[0].state, "listen");
  EXPECT_EQ((*rows)[0].name, "a,b");
  EXPECT_TRUE(res.unchecked.empty());  // the start-up listing is pre-existing
  // Cuts the tool's path off at the first space, leaving the arguments of the latest run.
  EXPECT_EQ(mac.log().back().substr(mac.log().back().find(' ') + 1), "-nP -w -iTCP -iUDP -F pcnPTt");
}

TEST(SimLsof, FailureWithAndWithoutSockets) {
  // Exit status 1 with a warning is tolerated as long as sockets were listed: the three rows are
  // used.
  SimMac partial(std::string(kScenario) + "lsof-fail 1 lsof: WARNING: can't stat() nfs\n");
  auto rows = lsofObservation(partial.runner, base::Background());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 3u);

  // The same status with no socket at all is a real failure and carries lsof's own message.
  SimMac none("lsof-fail 1 lsof: no permission\n");
  rows = lsofObservation(none.runner, base::Background());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "lsof: exit status 1: lsof: no permission");
}

TEST(SimPs, GoneProcessesAndFailures) {
  SimMac mac("proc 10 ten root 1764579903 /bin/ten\nproc 11 eleven root 1764579903 eleven\ngone 12\n");
  // The fallback answers the same path for whatever pid it is given, so the checks below show when
  // it is used: pid 10 keeps the absolute path from ps, while pid 11, for which ps has only a bare
  // name, takes this one.
  ProcResolver procs(mac.runner, [](int) { return std::string("/from/kernel/eleven"); });
  procs.Resolve(base::Background(), {{12, "twelve"}, {13, "x"}});
  EXPECT_TRUE(procs.LastError().ok());  // none exists: status 1, not a failure
  // Processes that ps did not find are remembered as well.
  EXPECT_EQ(procs.Size(), 2u);
  procs.Resolve(base::Background(), {{10, "ten"}, {11, "eleven"}});
  EXPECT_EQ(procs.Lookup(10, "ten").path, "/bin/ten");
  EXPECT_EQ(procs.Lookup(11, "eleven").path, "/from/kernel/eleven");

  // Unlike status 1 for missing processes, status 2 is kept as the resolver's last error.
  SimMac broken("ps-fail 2 ps: sysctl failed\n");
  ProcResolver failing(broken.runner);
  failing.Resolve(base::Background(), {{1, "launchd"}});
  EXPECT_EQ(failing.LastError().message(), "ps: exit status 2: ps: sysctl failed");
}

}  // namespace
}  // namespace rr::darwin
