// The unmodified program on a slow disk: every fsync and fdatasync takes a
// second, through a small library of the tests' own preloaded into it
// (tests/e2e/slow_fsync). An engine killed with SIGKILL right after it
// acknowledged a change has stored that change.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/settings_file.h"
#include "e2e/child_process.h"
#include "temp_dir.h"

namespace rr::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFlushMs = 1000;

struct Folder : rr::testing::TempDir {
  Folder() : TempDir("slow-disk") {}
};

// An engine in child mode on `dir`; with `slowDisk`, every flush to the
// disk takes kFlushMs.
std::unique_ptr<ChildProcess> Engine(const std::string& dir, bool slowDisk) {
  ChildProcess::Options opts;
  opts.env = {"VURUVIR_EVER=" + dir};
  if (slowDisk) {
    opts.env.push_back(std::string("LD_PRELOAD=") + RR_SLOW_FSYNC);
    opts.env.push_back("RR_SLOW_FSYNC_MS=" + std::to_string(kFlushMs));
    // Under AddressSanitizer the preloaded library comes ahead of its
    // runtime, which the runtime refuses unless told not to check.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asanOpts = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
    opts.env.push_back("ASAN_OPTIONS=" + asanOpts + "verify_asan_link_order=0");
  }
  return std::make_unique<ChildProcess>(std::vector<std::string>{RR_BINARY, "serve", "--stdio"}, opts);
}

base::json::Value Parsed(const std::optional<std::string>& line) {
  if (!line) return base::json::Value();
  auto v = base::json::Parse(*line);
  return v.ok() ? *v : base::json::Value();
}

std::string AddRule(int n) {
  return R"({"id":)" + std::to_string(n) +
         R"(,"method":"rules.add","params":{"kind":"block","enabled":true,"app":{"path":"/Applications/S)" +
         std::to_string(n) + R"(.app"}}})";
}

// The rule ids a fresh engine (on a disk of normal speed) finds in `dir`.
std::set<std::string> RuleIdsSeenByAFreshEngine(const std::string& dir) {
  auto p = Engine(dir, false);
  base::json::Value cfg = Parsed(p->Call(R"({"id":"c","method":"config.get"})"));
  std::set<std::string> ids;
  EXPECT_TRUE(cfg["result"]["rules"].is_array()) << p->Stderr();
  if (cfg["result"]["rules"].is_array()) {
    for (const auto& r : cfg["result"]["rules"]) ids.insert(r["id"].get<std::string>());
  }
  EXPECT_EQ(p->Call(R"({"id":"s","method":"shutdown"})"), R"({"id":"s","result":true})");
  EXPECT_EQ(p->Wait(), 0);
  return ids;
}

// Several "rules.add" in flight at once; the engine is killed as soon as
// the first, second, ... of them is acknowledged. Every rule acknowledged in
// any round is in the settings file, which reads whole, and a fresh engine
// on the folder holds it.
TEST(SlowDisk, KilledRightAfterAnAcknowledgementKeepsIt) {
  constexpr int kInFlight = 4;
  Folder dir;
  std::set<std::string> acked;
  int serial = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = Engine(dir.path(), true);
    std::string burst;
    for (int i = 0; i < kInFlight; ++i) burst += AddRule(++serial) + "\n";
    const auto sent = Clock::now();
    ASSERT_TRUE(p->Send(burst));  // one write: all in flight at once
    for (int seen = 0; seen <= round; ++seen) {
      auto reply = p->ReadReply(std::chrono::seconds(60));
      ASSERT_TRUE(reply.has_value()) << p->Stderr();
      base::json::Value v = Parsed(reply);
      ASSERT_TRUE(v["result"].is_object()) << *reply;
      acked.insert(v["result"]["id"].get<std::string>());
      if (seen == 0) {
        // A stored change waited for at least one slowed flush; else the
        // library was not in force and this test shows nothing.
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(kFlushMs));
      }
    }
    p->Signal(SIGKILL);
    ASSERT_EQ(p->Wait(), 128 + SIGKILL);

    core::SettingsRead read = core::ReadSettingsFile(dir.path() + "/" + core::kSettingsFile);
    ASSERT_EQ(read.outcome, core::ReadOutcome::kOK) << read.err.message();
    std::set<std::string> stored;
    for (const auto& r : read.config.rules) stored.insert(r.id);
    for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << "rule " << id << " lost from the file";
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find("corrupt"), std::string::npos) << e.path();
    }
    const std::set<std::string> seen = RuleIdsSeenByAFreshEngine(dir.path());
    for (const auto& id : acked) EXPECT_TRUE(seen.count(id)) << "rule " << id << " lost";
  }
  EXPECT_EQ(acked.size(), 1u + 2u + 3u);
}

}  // namespace
}  // namespace rr::e2e
