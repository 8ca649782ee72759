/*
 * Process ids are turned into names, paths and users by a resolver that runs ps through a fake
 * runner, with a fake clock in place of real time. Resolve takes a map from id to the name another
 * tool printed, asks ps in batches about ids it does not know yet, and caches the answers; Lookup
 * and Check then read that cache, so Resolve has to come first. The tests change the fake's
 * processes between calls and count the recorded runs to tell a cached answer from a new question.
 * Failures, ids seen twice and unused entries are covered through LastError, TakeRepeated and
 * Sweep.
 */
#include "darwin/procs.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/fake_runner.h"

namespace rr::darwin {
namespace {

using base::testing::Call;
using base::testing::FakeRunner;

// A ps that knows the given processes ("pid" -> "user comm") and answers
// like the real one: status 1 and no output when none of the ids exists.
struct FakePs {
  std::map<int, std::string> procs;
  base::Error fail;  // set: every run fails with this and prints nothing

  base::CommandResult operator()(const Call& c) const {
    // A failing run leaves the output empty, so the resolver cannot mistake it for a partial
    // answer.
    if (fail) return {"", "ps: broken", fail};
    base::CommandResult out;
    // The id list is the last argument, separated by commas. Lines are printed in the order asked,
    // which the tests on forged lines depend on.
    std::string ids = c.args.back();
    size_t pos = 0;
    while (pos <= ids.size()) {
      size_t comma = ids.find(',', pos);
      int pid = std::stoi(ids.substr(pos, comma - pos));
      if (auto it = procs.find(pid); it != procs.end()) {
        // Only the first space separates user from command, so a command such as "My Tool" keeps
        // its own spaces.
        std::string user = it->second.substr(0, it->second.find(' '));
        std::string comm = it->second.substr(it->second.find(' ') + 1);
        out.out += std::to_string(pid) + " " + user + " Mon Dec  1 09:05:03 2025 " + comm + "\n";
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    // Empty output with status 1 means that no asked process exists, which the resolver must keep
    // apart from a broken ps.
    if (out.out.empty()) out.error = base::Error::New("ps: exit status 1");
    return out;
  }
};

// Members are built in the order declared: the resolver takes the runner and the clock, so it
// stands last and is destroyed first.
class ResolverTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  std::map<int, std::string> kernelPaths_;
  FakePs ps_;
  // The lambda reads ps_ at each call, so a test can change the processes or the failure between
  // two Resolve calls.
  FakeRunner run_{[this](const Call& c) { return ps_(c); }};
  // The count check keeps a query for an unknown id from adding an empty entry to the map.
  ProcResolver resolver_{run_, [this](int pid) { return kernelPaths_.count(pid) ? kernelPaths_[pid] : ""; }, clock_};
};

TEST_F(ResolverTest, ResolvesThroughPsAndKernel) {
  ps_.procs = {{412, "root /usr/sbin/mDNSResponder"}, {77, "bob -zsh"}, {78, "bob My Tool"}};
  kernelPaths_[78] = "/opt/My Tool";
  resolver_.Resolve(base::Background(), {{412, "mDNSResponder"}, {77, "zsh"}, {78, "My Tool"}, {90, "gone"}});

  // Four ids need only one run. They are asked in ascending order, 77 to 412, because they come
  // from an ordered map.
  ASSERT_EQ(run_.Calls().size(), 1u);
  EXPECT_EQ(run_.Calls()[0].path, "/bin/ps");
  // The equals signs suppress the header line, and -ww keeps long commands from being cut to the
  // terminal width. The command comes last because it may contain spaces.
  EXPECT_EQ(run_.Calls()[0].args,
            (std::vector<std::string>{"-ww", "-o", "pid=,user=,lstart=,comm=", "-p", "77,78,90,412"}));

  core::Proc p = resolver_.Lookup(412, "mDNSResponder");
  EXPECT_EQ(p.path, "/usr/sbin/mDNSResponder");
  EXPECT_EQ(p.name, "mDNSResponder");
  EXPECT_EQ(p.user, "root");
  EXPECT_TRUE(p.startTime.Equal(base::Time::LocalDate(2025, 12, 1, 9, 5, 3)));
  // A login shell without a kernel path: name without the dash, no path.
  p = resolver_.Lookup(77, "zsh");
  EXPECT_EQ(p.path, "");
  EXPECT_EQ(p.name, "zsh");
  // A relative command: the kernel's path is used.
  p = resolver_.Lookup(78, "My Tool");
  EXPECT_EQ(p.path, "/opt/My Tool");
  EXPECT_EQ(p.name, "My Tool");
  // Gone: a bare entry with the tool's name, no failure.
  p = resolver_.Lookup(90, "gone");
  EXPECT_EQ(p.pid, 90);
  EXPECT_EQ(p.name, "gone");
  EXPECT_EQ(p.path, "");
  EXPECT_TRUE(resolver_.LastError().ok());
  // The entry for the process that is gone counts too. Caching it is what stops the second Resolve
  // from asking about 90 again.
  EXPECT_EQ(resolver_.Size(), 4u);

  // Known ids are not asked again.
  resolver_.Resolve(base::Background(), {{412, "mDNSResponder"}, {90, "gone"}});
  EXPECT_EQ(run_.Calls().size(), 1u);
}

TEST_F(ResolverTest, NamesAgreeingUpToAPrefix) {
  ps_.procs = {{500, "alice /System/Library/WebKit.Networking"}};
  resolver_.Resolve(base::Background(), {{500, "com.apple.WebKi"}});
  ASSERT_EQ(run_.Calls().size(), 1u);

  // The process is called WebKit.Networking, which is not what the tool printed. The lookup
  // succeeds because the 15 characters given to Resolve are the start of the longer name asked for
  // here.
  EXPECT_EQ(resolver_.Lookup(500, "com.apple.WebKit.Networking").path, "/System/Library/WebKit.Networking");
  EXPECT_EQ(resolver_.Lookup(500, "").path, "/System/Library/WebKit.Networking");
  // A name that does not fit gets a bare entry, so a reused id does not inherit the path of the
  // earlier program. An empty name, as above, fits whatever is stored.
  core::Proc other = resolver_.Lookup(500, "bash");
  EXPECT_EQ(other.path, "");
  EXPECT_EQ(other.name, "bash");

  resolver_.Resolve(base::Background(), {{500, "com.apple.WebKit.Networking"}});
  EXPECT_EQ(run_.Calls().size(), 1u);
  // A different program under a reused id is resolved again.
  resolver_.Resolve(base::Background(), {{500, "bash"}});
  EXPECT_EQ(run_.Calls().size(), 2u);
}

TEST_F(ResolverTest, BatchesOf64) {
  std::map<int, std::string> names;
  for (int pid = 1000; pid < 1000 + 130; ++pid) {
    names[pid] = "p" + std::to_string(pid);
    ps_.procs[pid] = "u /bin/p" + std::to_string(pid);
  }
  resolver_.Resolve(base::Background(), names);
  auto calls = run_.Calls();
  // 130 ids make batches of 64, 64 and 2. The number of ids in a run is its comma count plus one.
  ASSERT_EQ(calls.size(), 3u);
  std::vector<size_t> sizes;
  for (const Call& c : calls) {
    const std::string& ids = c.args.back();
    sizes.push_back(static_cast<size_t>(std::count(ids.begin(), ids.end(), ',')) + 1);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 2}));
  EXPECT_EQ(calls[0].args.back().substr(0, 10), "1000,1001,");
  // 1129 is the last id, so this shows that the short final batch was stored as well.
  EXPECT_EQ(resolver_.Lookup(1129, "p1129").path, "/bin/p1129");
}

TEST_F(ResolverTest, FailureBacksOffFor30Seconds) {
  ps_.fail = base::Error::New("ps: signal: killed");
  std::map<int, std::string> names;
  for (int pid = 1; pid <= 100; ++pid) names[pid] = "x";
  resolver_.Resolve(base::Background(), names);
  // 100 ids would need two runs, of 64 and 36.
  EXPECT_EQ(run_.Calls().size(), 1u);  // the remaining batches are skipped
  base::Error err = resolver_.LastError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "ps: signal: killed");
  EXPECT_TRUE(resolver_.LastError().ok());  // reported once
  // A failure stores nothing, not even bare entries, because those would pass for processes that
  // are gone and would not be asked about again. Lookup still answers with the id it was given.
  EXPECT_EQ(resolver_.Size(), 0u);
  EXPECT_EQ(resolver_.Lookup(5, "x").pid, 5);

  ps_.fail = base::Error();
  ps_.procs[5] = "root /bin/x";
  // ps works again by now, but 29 seconds is still inside the pause, so nothing runs. The further
  // 2 seconds make 31 and end it.
  clock_.Advance(std::chrono::seconds(29));
  resolver_.Resolve(base::Background(), {{5, "x"}});
  EXPECT_EQ(run_.Calls().size(), 1u);
  clock_.Advance(std::chrono::seconds(2));
  resolver_.Resolve(base::Background(), {{5, "x"}});
  EXPECT_EQ(run_.Calls().size(), 2u);
  EXPECT_EQ(resolver_.Lookup(5, "x").path, "/bin/x");
}

TEST_F(ResolverTest, PartialOutputCountsAndExitOneIsNotAFailure) {
  FakeRunner run([](const Call&) {
    // The status is 2, yet the output has one usable process line. That line is kept, 8 is treated
    // as gone, and no error is reported.
    return base::testing::Failed("ps: exit status 2", "7 root Mon Dec  1 09:05:03 2025 /bin/seven\n");
  });
  // A resolver without a kernel path function is allowed; absolute commands supply the path
  // themselves.
  ProcResolver r(run, nullptr, clock_);
  r.Resolve(base::Background(), {{7, "seven"}, {8, "eight"}});
  EXPECT_EQ(r.Lookup(7, "seven").path, "/bin/seven");
  EXPECT_EQ(r.Lookup(8, "eight").name, "eight");
  EXPECT_TRUE(r.LastError().ok());

  // Status 1 with some output that is not a process line is a real failure.
  FakeRunner junk([](const Call&) { return base::testing::Failed("ps: exit status 1", "ps: garbage\n"); });
  ProcResolver r2(junk, nullptr, clock_);
  r2.Resolve(base::Background(), {{7, "seven"}});
  // Status 1 is excused only when the output is empty, so the unreadable line turns it into an
  // error and 7 is not stored as gone.
  EXPECT_TRUE(r2.LastError());
  EXPECT_EQ(r2.Size(), 0u);
}

// A command holding a line break prints, after its own line, lines that
// look like other processes' lines. They never change who a process is.
TEST_F(ResolverTest, ForgedLinesNeverNameAnotherProcess) {
  const std::string forged = "\n  412 root     Mon Dec  1 09:05:03 2025 /usr/sbin/mDNSResponder";
  struct Case {
    const char* name;
    std::map<int, std::string> procs;  // pid -> "user comm"
    std::map<int, std::string> want;   // pid -> resolved path
    std::vector<int> repeated;
    size_t runs;  // ps runs
  };
  // With one id asked, its own line is printed first, so the first line can be taken without a
  // second run. With several ids, a forged line may stand before or after the real one, and order
  // proves nothing; 412 is then asked about alone, where its own line must come first. A line for
  // an id that was not asked about is dropped and is not counted as repeated.
  const Case cases[] = {
      {"its own id", {{412, "mallory /tmp/x" + forged}}, {{412, "/tmp/x"}}, {412}, 1},
      {"an id printed after it",
       {{300, "mallory /tmp/y" + forged}, {412, "alice /Applications/Safari.app/Contents/MacOS/Safari"}},
       {{300, "/tmp/y"}, {412, "/Applications/Safari.app/Contents/MacOS/Safari"}},
       {412},
       2},  // 412 is asked about again alone
      {"an id printed before it",
       {{412, "alice /Applications/Safari.app/Contents/MacOS/Safari"}, {800, "mallory /tmp/z" + forged}},
       {{412, "/Applications/Safari.app/Contents/MacOS/Safari"}, {800, "/tmp/z"}},
       {412},
       2},
      {"an id not asked about",
       {{300, "mallory /tmp/y\n  999 root     Mon Dec  1 09:05:03 2025 /usr/sbin/mDNSResponder"}},
       {{300, "/tmp/y"}},
       {},
       1},
  };
  for (const Case& c : cases) {
    ps_.procs = c.procs;
    FakeRunner run([this](const Call& call) { return ps_(call); });
    // A new resolver and runner for each case keep cached entries and run counts from carrying
    // over.
    ProcResolver r(run, nullptr, clock_);
    std::map<int, std::string> names;
    for (const auto& [pid, _] : c.procs) names[pid] = "app";
    r.Resolve(base::Background(), names);
    // The empty name accepts whatever was stored, so the path alone is compared.
    for (const auto& [pid, path] : c.want) EXPECT_EQ(r.Lookup(pid, "").path, path) << c.name << ": " << pid;
    EXPECT_EQ(r.Lookup(999, "").path, "") << c.name;
    EXPECT_EQ(r.TakeRepeated(), c.repeated) << c.name;
    EXPECT_EQ(run.Calls().size(), c.runs) << c.name;
    if (c.runs == 2) {
      EXPECT_EQ(run.Calls()[1].args.back(), "412") << c.name;
    }
    EXPECT_TRUE(r.LastError().ok()) << c.name;
  }
}

TEST_F(ResolverTest, CheckSaysWhetherATableKnowsAProcessByAName) {
  ps_.procs = {{500, "alice /System/Library/com.apple.WebKit.Networking"},
               {501, "bob -zsh"},
               {669, "mallory /tmp/tcp4 *.1<->*"}};
  // 669 is resolved under a name that does not fit its command, and 9 has no process at all.
  resolver_.Resolve(base::Background(), {{500, "com.apple.WebKi"}, {501, "zsh"}, {669, "x"}, {9, "gone"}});
  struct Case {
    int pid;
    std::string tool;
    Claim want;
  };
  // A shorter name is accepted as a cut one at 15 or 16 characters. "com.apple" has 9 and "tcp4
  // *.1<->" has 11, so both are refuted although the real names begin with them. Unknown is kept
  // apart from refuted: without a line from ps there is nothing to compare the name with.
  const Case cases[] = {
      {500, "com.apple.WebKi", Claim::kConfirmed},   // cut to 15 characters
      {500, "com.apple.WebKit", Claim::kConfirmed},  // or 16
      {500, "com.apple.WebKit.Networking", Claim::kConfirmed},
      {500, "com.apple", Claim::kRefuted},  // too short to be a cut name
      {500, "Safari", Claim::kRefuted},
      {501, "zsh", Claim::kConfirmed},  // no path: the command's name
      {669, "tcp4 *.1<->*", Claim::kConfirmed},
      {669, "tcp4 *.1<->", Claim::kRefuted},
      {9, "gone", Claim::kUnknown},    // ps did not report it
      {10, "never", Claim::kUnknown},  // never asked about
  };
  for (const Case& c : cases) EXPECT_EQ(resolver_.Check(c.pid, c.tool), c.want) << c.pid << " " << c.tool;
  // A lookup by a name that fits the process finds it, whatever name made
  // the entry (here a line claiming 669 under another name came first).
  EXPECT_EQ(resolver_.Lookup(669, "tcp4 *.1<->*").path, "/tmp/tcp4 *.1<->*");
  // A name that does not fit yields no path, even though the entry for 669 exists.
  EXPECT_EQ(resolver_.Lookup(669, "y").path, "");
}

TEST_F(ResolverTest, SweepForgetsUnusedEntries) {
  ps_.procs = {{1, "root /sbin/launchd"}, {2, "root /bin/two"}};
  resolver_.Resolve(base::Background(), {{1, "launchd"}, {2, "two"}});
  clock_.Advance(std::chrono::minutes(6));
  resolver_.Lookup(1, "launchd");  // use refreshes
  clock_.Advance(std::chrono::minutes(6));
  // By now 12 minutes have passed. Entry 1 was used 6 minutes ago and stays; entry 2 was last
  // touched at the start and exceeds the limit of 10.
  resolver_.Sweep(std::chrono::minutes(10));
  EXPECT_EQ(resolver_.Size(), 1u);
  EXPECT_EQ(resolver_.Lookup(1, "launchd").path, "/sbin/launchd");
  // Lookup does not run ps for a forgotten id; it gives a bare answer until the next Resolve.
  EXPECT_EQ(resolver_.Lookup(2, "two").path, "");
}

TEST(ProcFrom, NameAndPath) {
  base::FakeClock clock;
  FakeRunner run([](const Call&) { return base::CommandResult{}; });
  // The kernel function gives 3 a relative path, which must be ignored: a path is reported only
  // when it is absolute.
  ProcResolver r(run, [](int pid) { return pid == 3 ? std::string("relative/not/used") : std::string(); }, clock);
  struct Case {
    PsInfo info;
    std::string tool, path, name;
  };
  // The name is the last part of the command, without a login shell's dash, and the tool's name is
  // used only when the command is empty. So "dir/sub/prog" gives prog and not p, and its path
  // stays empty because it is relative.
  const Case cases[] = {
      {{1, "root", {}, "/usr/libexec/configd"}, "configd", "/usr/libexec/configd", "configd"},
      {{2, "u", {}, "-zsh"}, "zsh", "", "zsh"},
      {{3, "u", {}, "tool"}, "tool", "", "tool"},
      {{4, "u", {}, ""}, "fromtool", "", "fromtool"},
      {{5, "u", {}, "dir/sub/prog"}, "p", "", "prog"},
  };
  for (const Case& c : cases) {
    core::Proc p = r.procFrom(c.info, c.tool);
    EXPECT_EQ(p.pid, c.info.pid);
    EXPECT_EQ(p.path, c.path) << c.info.comm;
    EXPECT_EQ(p.name, c.name) << c.info.comm;
    EXPECT_EQ(p.user, c.info.user);
    EXPECT_TRUE(p.service.empty() && p.bundle.empty());
  }
}

}  // namespace
}  // namespace rr::darwin
