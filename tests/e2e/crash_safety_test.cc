// Every stored file survives being killed in the middle of a save, many
// times in a row: the settings, the quota usage, the history day files
// (across day rollovers) and the enforcer's state file, each written by its
// own writer in a child process that is killed with SIGKILL exactly inside
// a file write; and the engine program itself, killed at random moments
// while it saves rule changes. After each kill every stored file must load,
// nothing acknowledged before the kill may be missing, and no temporary file
// may be left to pile up.
//
// RR_KILL_ROUNDS (a number) makes every campaign that many kills long; the
// default keeps the whole file to a few seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/time.h"
#include "core/quota.h"
#include "core/settings_file.h"
#include "darwin/enforce.h"
#include "darwin/enforce_state.h"
#include "darwin/pf_anchor.h"
#include "darwin/pipes.h"
#include "darwin/runner.h"
#include "e2e/child_process.h"
#include "history/codec.h"
#include "history/history.h"
#include "monitor/apps.h"
#include "sim/pf_sim.h"
#include "temp_dir.h"

namespace rr::e2e {
namespace {

namespace fs = std::filesystem;

int Rounds(int fallback) {
  const char* v = std::getenv("RR_KILL_ROUNDS");
  if (v == nullptr || *v == '\0') return fallback;
  int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

struct Folder : rr::testing::TempDir {
  Folder() : TempDir("crash") {}
};

// The names of the entries of a folder (none when it does not exist).
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Entries that are neither a stored file nor the single fixed temporary
// name its writer reuses.
std::vector<std::string> Strays(const std::string& dir, const std::set<std::string>& allowed) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir)) {
    if (!allowed.count(n)) out.push_back(n);
  }
  return out;
}

// --- Killing a writer inside a write -----------------------------------

// The child's countdown of file writes; the write that takes it to zero is
// killed half-way.
int g_writesLeft = 0;
void killAtWrite(const std::string&) {
  if (--g_writesLeft == 0) ::raise(SIGKILL);
}

// What the parent saw of one child.
struct KilledRun {
  std::vector<std::string> acks;  // what the child reported done, in order
  bool killed = false;            // killed by SIGKILL (else it ran out of steps)
};

// Forks a child that runs `step(i, ack)` for i = 0, 1, ... up to `steps`
// times, killed inside its `killAt`-th file write. A step reports what it
// made durable through `ack`, after the save returned.
KilledRun RunKilled(int killAt, int steps, const std::function<void(int, const std::function<void(const std::string&)>&)>& step) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_writesLeft = killAt;
    base::SetWriteFaultHookForTesting(killAtWrite);
    auto ack = [fd = fds[1]](const std::string& text) {
      std::string line = text + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
    };
    for (int i = 0; i < steps; i++) step(i, ack);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  KilledRun run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(run.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) break;
    run.acks.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return run;
}

// The write a round is killed in: over the rounds, every one of the first
// `writes` writes of a run.
int KillPoint(int round, int writes) { return 1 + (round * 5) % writes; }

void Quiet(std::string_view, std::string_view) {}

TEST(CrashSafety, SettingsSavesKilled) {
  Folder dir;
  std::set<std::string> acked;
  const int rounds = Rounds(16);
  int kills = 0;
  for (int round = 0; round < rounds; round++) {
    // Each run goes on from the settings the last one left.
    KilledRun run = RunKilled(KillPoint(round, 12), 6, [&](int i, const auto& ack) {
      core::LoadedSettings loaded = core::LoadSettings(dir.path(), Quiet);
      core::Rule r;
      r.id = "r" + std::to_string(round) + "-" + std::to_string(i);
      r.kind = "block";
      r.enabled = true;
      r.app.path = "/Applications/A" + std::to_string(i) + ".app";
      loaded.config.rules.push_back(r);
      if (core::SaveSettings(dir.path(), loaded.config, Quiet)) ::_exit(4);
      ack(r.id);
    });
    kills += run.killed;
    acked.insert(run.acks.begin(), run.acks.end());

    core::SettingsRead read = core::ReadSettingsFile(dir.path() + "/" + core::kSettingsFile);
    if (acked.empty() && read.missing) continue;  // the very first save was killed
    ASSERT_EQ(read.outcome, core::ReadOutcome::kOK) << "round " << round << ": " << read.err.message();
    std::set<std::string> stored;
    for (const auto& r : read.config.rules) stored.insert(r.id);
    for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << "round " << round << ": rule " << id << " lost";
    core::LoadedSettings loaded = core::LoadSettings(dir.path(), Quiet);
    EXPECT_EQ(loaded.configErr, "") << "round " << round;
    EXPECT_EQ(Strays(dir.path(), {"config.json", "config.json.bak", "config.json.tmp", "config.json.bak.tmp"}),
              std::vector<std::string>{})
        << "round " << round;
  }
  RecordProperty("kills", kills);
  EXPECT_GE(kills, rounds / 2);
}

core::QuotaRule DayQuota() {
  core::QuotaRule q;
  q.rule.id = "q1";
  q.rule.kind = "quota";
  q.rule.enabled = true;
  core::Quota quota;
  quota.bytes = uint64_t{1} << 50;
  quota.period = "day";
  quota.direction = "both";
  quota.action = "notify";
  q.rule.quota = quota;
  return q;
}

TEST(CrashSafety, QuotaSavesKilled) {
  Folder dir;
  const std::string file = dir.path() + "/" + std::string(core::kQuotasFile);
  const base::Time now = base::Time::Date(2024, 1, 16, 12, 0, 0);
  uint64_t ackedIn = 0;
  const int rounds = Rounds(16);
  int kills = 0;
  for (int round = 0; round < rounds; round++) {
    KilledRun run = RunKilled(KillPoint(round, 6), 6, [&](int, const auto& ack) {
      static std::unique_ptr<core::QuotaTracker> t;
      if (!t) {
        t = std::make_unique<core::QuotaTracker>(file);
        t->SetRules({DayQuota()});
      }
      t->Add(now, "/applications/safari.app", 1000, 10);
      if (t->Save()) ::_exit(4);
      ack(std::to_string(t->Status()["q1"].in));
    });
    kills += run.killed;
    if (!run.acks.empty()) ackedIn = std::stoull(run.acks.back());

    if (ackedIn == 0 && !fs::exists(file)) continue;  // the very first save was killed
    core::QuotaTracker fresh(file);
    auto st = fresh.Status();
    ASSERT_TRUE(st.count("q1")) << "round " << round;
    EXPECT_GE(st["q1"].in, ackedIn) << "round " << round;
    auto data = base::ReadFile(file, core::QuotaTracker::kMaxFileBytes);
    ASSERT_TRUE(data.ok());
    EXPECT_TRUE(base::json::Parse(*data).ok()) << "round " << round;
    EXPECT_EQ(Strays(dir.path(), {"quotas.json", "quotas.json.tmp"}), std::vector<std::string>{})
        << "round " << round;
  }
  RecordProperty("kills", kills);
  EXPECT_GE(kills, rounds / 2);
}

TEST(CrashSafety, HistoryRolloversKilled) {
  Folder dir;
  const std::string hdir = dir.path() + "/history";
  // acked[date] = the app's bytes in that day's file when it was last saved
  std::map<std::string, uint64_t> acked;
  const int rounds = Rounds(16);
  int kills = 0;
  int step0 = 0;
  for (int round = 0; round < rounds; round++) {
    // Every step moves six hours on, so every fourth step rolls the day
    // over (which writes the old day and starts the new one).
    KilledRun run = RunKilled(KillPoint(round, 8), 8, [&](int i, const auto& ack) {
      base::Time t = base::Time::Date(2024, 1, 16, 1, 0, 0).Add(std::chrono::hours(6) * (step0 + i));
      static base::FakeClock clock(t);
      static std::unique_ptr<history::History> h;
      clock.Set(t);
      if (!h) h = history::OpenHistory(hdir, 90, clock);
      h->Add(t, "/applications/safari.app", "Safari", 100, 1);
      h->Flush();
      ack(history::dayfile::DateText(history::dayfile::LocalDay(t)) + " " +
          std::to_string(h->Today("/applications/safari.app").in));
    });
    kills += run.killed;
    step0 += static_cast<int>(run.acks.size()) + (run.killed ? 1 : 0);
    for (const auto& a : run.acks) {
      size_t sp = a.find(' ');
      acked[a.substr(0, sp)] = std::stoull(a.substr(sp + 1));
    }
    // Days past the 90 kept are pruned by design (long campaigns get there).
    if (!acked.empty()) {
      const int64_t newest = *history::dayfile::ParseDate(acked.rbegin()->first);
      std::erase_if(acked, [&](const auto& kv) { return *history::dayfile::ParseDate(kv.first) < newest - 80; });
    }

    std::set<std::string> allowed;
    for (const auto& name : Names(hdir)) {
      if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
      allowed.insert(name);
      history::DayFile day;
      auto text = history::dayfile::Read(hdir + "/" + name);
      ASSERT_TRUE(text.has_value()) << name;
      EXPECT_FALSE(history::dayfile::DecodeDay(*text, day)) << "round " << round << ": " << name << " is damaged";
    }
    for (const auto& [date, in] : acked) {
      history::DayFile day;
      auto text = history::dayfile::Read(hdir + "/" + date + ".json");
      ASSERT_TRUE(text.has_value()) << "round " << round << ": day " << date << " lost";
      ASSERT_FALSE(history::dayfile::DecodeDay(*text, day));
      uint64_t sum = 0;
      for (const auto& hour : day.hours) {
        auto it = hour.find("/applications/safari.app");
        if (it != hour.end()) sum += it->second.in;
      }
      EXPECT_GE(sum, in) << "round " << round << ": day " << date;
    }
    // At most one temporary file may be left, whatever the number of days.
    std::vector<std::string> strays = Strays(hdir, allowed);
    EXPECT_LE(strays.size(), 1u) << "round " << round << ": " << ::testing::PrintToString(strays);
  }
  RecordProperty("kills", kills);
  EXPECT_GE(kills, rounds / 2);
}

TEST(CrashSafety, EnforcerStateWritesKilled) {
  Folder dir;
  const std::string file = dir.path() + "/backend/" + darwin::kStateFileName;
  std::optional<darwin::SavedState> last;
  const int rounds = Rounds(16);
  int kills = 0;
  auto stateOf = [](int n) {
    darwin::SavedState s;
    s.anchor = "com.apple/250.VornLimiter";
    s.token = std::to_string(1000 + n);
    for (int p = 0; p <= n % 9; p++) s.pipes.push_back(52000 + p);
    return s;
  };
  int step0 = 0;
  for (int round = 0; round < rounds; round++) {
    KilledRun run = RunKilled(KillPoint(round, 6), 6, [&](int i, const auto& ack) {
      static darwin::StateFile sf(file, Quiet);
      sf.save(stateOf(step0 + i), true);
      if (sf.saved() != darwin::encodeState(stateOf(step0 + i))) ::_exit(4);
      ack(std::to_string(step0 + i));
    });
    kills += run.killed;
    int next = step0 + static_cast<int>(run.acks.size());  // the one being written when killed
    if (!run.acks.empty()) last = stateOf(std::stoi(run.acks.back()));
    step0 = next + 1;

    auto got = darwin::readStateFile(file);
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().message();
    if (last) {
      ASSERT_TRUE(got->has_value()) << "round " << round;
      // The last acknowledged state, or the one being written when killed.
      EXPECT_TRUE(**got == *last || **got == stateOf(next)) << "round " << round;
    }
    EXPECT_EQ(Strays(dir.path() + "/backend", {darwin::kStateFileName, std::string(darwin::kStateFileName) + ".tmp"}),
              std::vector<std::string>{})
        << "round " << round;
  }
  RecordProperty("kills", kills);
  EXPECT_GE(kills, rounds / 2);
}

// The enforcer itself on the simulated pfctl and dnctl, killed inside its
// state file writes while it installs ever other limits: after each kill
// the state file loads, and the next start removes everything the killed
// one left installed.
TEST(CrashSafety, EnforcerReconcilesKilled) {
  Folder dir;
  { std::ofstream(dir.path() + "/scenario") << "state " << dir.path() << "\n"; }
  const std::string sim = std::string(RR_BINARY_DIR) + "/sim/";
  const std::string anchor = "com.apple/250.VornLimiter";
  const std::string stateFile = dir.path() + "/data/" + darwin::kStateFileName;
  auto runner = [&] {
    auto r = std::make_unique<base::CommandRunner>(darwin::ToolOptions());
    r->toolPaths = {{darwin::kPfctlPath, sim + "pfctl"}, {darwin::kDnctlPath, sim + "dnctl"}};
    std::vector<std::string> env = base::ProcessEnv();
    env.push_back("RR_SIM_SCENARIO=" + dir.path() + "/scenario");
    r->environment = env;
    return r;
  };
  // Limits for 1 + n % 5 apps: every step changes the pipes wanted.
  auto inputOf = [](int n) {
    darwin::AnchorInput in;
    in.policy.enforce = true;
    for (int a = 0; a <= n % 5; a++) {
      core::Limit l;
      l.app.path = "/Applications/App" + std::to_string(a) + ".app";
      l.in = 100000 + 1000 * static_cast<uint64_t>(n);
      l.out = a % 2 ? 0 : 50000;
      in.policy.limits.push_back(l);
      monitor::ProcSockets ps;
      ps.proc.pid = 100 + a;
      ps.proc.path = l.app.path + "/Contents/MacOS/App";
      ps.proc.name = "App";
      ps.key = monitor::appKey(ps.proc);
      ps.tcp[static_cast<uint16_t>(50000 + a)] = monitor::useConnected;
      in.procs.push_back(ps);
    }
    in.self = 1;
    in.ifaces = {"en0"};
    return in;
  };
  const int rounds = Rounds(8);
  int kills = 0;
  for (int round = 0; round < rounds; round++) {
    KilledRun run = RunKilled(1 + round % 4, 6, [&](int i, const auto& ack) {
      static std::unique_ptr<base::CommandRunner> r;
      static std::unique_ptr<darwin::Enforcer> enf;
      if (!enf) {
        r = runner();
        enf = std::make_unique<darwin::Enforcer>(*r, anchor, stateFile, nullptr, darwin::PipeTable());
      }
      darwin::AnchorInput in = inputOf(round * 6 + i);
      if (enf->reconcile(base::Background(), darwin::wantedPipes(in.policy), in)) ::_exit(4);
      ack(std::to_string(i));
    });
    kills += run.killed;

    auto saved = darwin::readStateFile(stateFile);
    ASSERT_TRUE(saved.ok()) << "round " << round << ": " << saved.error().message();
    // The pipes left installed all lie in the engine's own number range,
    // where the next start finds them whether they were recorded or not.
    for (const auto& [num, pipe] : sim::pf::readPipes(dir.path())) {
      EXPECT_TRUE(num >= darwin::PipeTable::kBase && num < darwin::PipeTable::kBase + darwin::PipeTable::kCount)
          << "round " << round << ": pipe " << num;
    }
    EXPECT_EQ(Strays(dir.path() + "/data", {darwin::kStateFileName, std::string(darwin::kStateFileName) + ".tmp"}),
              std::vector<std::string>{})
        << "round " << round;

    // The next start removes what the killed one left.
    auto r = runner();
    darwin::Enforcer next(*r, anchor, stateFile, nullptr, darwin::PipeTable());
    next.recover(base::Background());
    EXPECT_TRUE(sim::pf::readPipes(dir.path()).empty()) << "round " << round;
    EXPECT_EQ(sim::pf::anchorText(dir.path(), anchor), "") << "round " << round;
  }
  RecordProperty("kills", kills);
  EXPECT_GE(kills, rounds / 2);
}

// --- Killing the engine program ------------------------------------------

std::string AddRule(int n) {
  return R"({"id":)" + std::to_string(n) +
         R"(,"method":"rules.add","params":{"kind":"block","enabled":true,"app":{"path":"/Applications/K)" +
         std::to_string(n) + R"(.app"}}})";
}

TEST(CrashSafety, EngineKilledWhileSaving) {
  Folder dir;
  std::mt19937 rng(20261216);
  std::set<std::string> acked;
  const int rounds = Rounds(6);
  int serial = 0;
  int kills = 0;
  for (int round = 0; round < rounds; round++) {
    ChildProcess::Options opts;
    opts.env = {"VURUVIR_EVER=" + dir.path()};
    ChildProcess p({RR_BINARY, "serve"}, opts);
    // A few changes answered, then more sent and the engine killed while
    // it works through them.
    int answered = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < answered; i++) {
      auto reply = p.Call(AddRule(++serial));
      ASSERT_TRUE(reply.has_value()) << "round " << round;
      auto v = base::json::Parse(*reply);
      ASSERT_TRUE(v.ok() && v->contains("result")) << *reply;
      acked.insert((*v)["result"]["id"].get<std::string>());
    }
    std::string burst;
    for (int i = 0; i < 8; i++) burst += AddRule(++serial) + "\n";
    ASSERT_TRUE(p.Send(burst));
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    ::kill(p.pid(), SIGKILL);
    p.Wait();
    kills++;

    core::SettingsRead read = core::ReadSettingsFile(dir.path() + "/" + core::kSettingsFile);
    ASSERT_EQ(read.outcome, core::ReadOutcome::kOK) << "round " << round << ": " << read.err.message();
    std::set<std::string> stored;
    for (const auto& r : read.config.rules) stored.insert(r.id);
    for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << "round " << round << ": rule " << id << " lost";
    for (const auto& n : Names(dir.path())) {
      EXPECT_EQ(n.find("corrupt"), std::string::npos) << "round " << round << ": " << n;
      EXPECT_TRUE(n.find("tmp") == std::string::npos || n == "config.json.tmp" || n == "config.json.bak.tmp" ||
                  n == "quotas.json.tmp")
          << "round " << round << ": " << n;
    }
  }
  RecordProperty("kills", kills);
}

}  // namespace
}  // namespace rr::e2e
