// What the engine stores is what it answers: failed and impossible saves,
// changes in flight while an earlier one is being written, rule ids across
// restarts, and the decoding of settings requests.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/gate_fs.h"
#include "core/engine_fixture.h"
#include "core/settings_file.h"

namespace rr::core::testing {
namespace {

namespace fs = std::filesystem;

class EngineSave : public EngineBench {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    Make();
  }

  std::string configFile() const {
    std::ifstream in(dir_ + "/config.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static Rule ruleOf(const std::string& kind, const std::string& path = "/Applications/A.app") {
    Rule r;
    r.kind = kind;
    r.enabled = true;
    r.app.path = path;
    return r;
  }
};

// Every client method that changes the settings: when the file cannot be
// written the answer is INTERNAL and the settings stay as they were.
TEST_F(EngineSave, FailedSaveIsAnsweredAndChangesNothing) {
  Rule kept = MustAdd(ruleOf("block"));
  struct Case {
    std::string name;
    std::function<base::Error(Engine&)> change;
  } cases[] = {
      {"config.set", [](Engine& e) { return e.SetSettings(R"({"askAll":true,"knownApps":["x"]})").error(); }},
      {"rules.add", [](Engine& e) { return e.AddRule(ruleOf("allow", "/Applications/B.app")).error(); }},
      {"rules.update",
       [&](Engine& e) {
         Rule r = kept;
         r.name = "renamed";
         return e.UpdateRule(r).error();
       }},
      {"rules.remove", [&](Engine& e) { return e.RemoveRules({kept.id}); }},
      {"profiles.set",
       [](Engine& e) { return e.SetProfiles({Profile{"work", "Work", {}, {}, {}, false}}, "work", false).error(); }},
      {"import rules",
       [](Engine& e) {
         ImportRequest req;
         req.rules = {ruleOf("limit"), ruleOf("block", "/Applications/C.app")};
         req.rules[0].in = 1000;
         req.replace = true;
         return e.Import(req).error();
       }},
      {"import profiles",
       [](Engine& e) {
         ImportRequest req;
         req.profiles = {Profile{"home", "Home", {}, {}, {}, false}};
         return e.Import(req).error();
       }},
  };
  const Config before = eng_->GetConfig();
  const std::string file = configFile();
  // A folder where the new file would be written: every save fails.
  fs::create_directory(dir_ + "/config.json.tmp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.change(*eng_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), "INTERNAL");
    EXPECT_TRUE(err.message().starts_with("could not save the settings: ")) << err.message();
    EXPECT_EQ(eng_->GetConfig(), before);
    EXPECT_EQ(configFile(), file);
  }
  // Once the disk takes writes again, the next change is stored.
  fs::remove(dir_ + "/config.json.tmp");
  ASSERT_TRUE(eng_->SetSettings(R"({"askAll":true})").ok());
  Drop();
  Make();
  EXPECT_TRUE(eng_->GetConfig().askAll);
  EXPECT_EQ(eng_->GetConfig().rules.size(), 1u);
}

// A rule that expires is gone even when its removal cannot be written yet;
// the next save writes the shorter list.
TEST_F(EngineSave, EngineOwnChangesStayAfterAFailedSave) {
  Rule r = ruleOf("block");
  r.until = clock_.Now().Add(std::chrono::seconds(10));
  MustAdd(r);
  fs::create_directory(dir_ + "/config.json.tmp");
  eng_->PruneExpiredRules(clock_.Now().Add(std::chrono::seconds(11)));
  EXPECT_TRUE(eng_->GetConfig().rules.empty());
  EXPECT_TRUE(logged("[error] save settings: "));
  fs::remove(dir_ + "/config.json.tmp");
  ASSERT_TRUE(eng_->SetSettings(R"({"units":"bits"})").ok());
  Drop();
  Make();
  EXPECT_TRUE(eng_->GetConfig().rules.empty());
}

// Settings the next start would refuse to read are never written.
TEST_F(EngineSave, SettingsTooLargeToReadBackAreRefused) {
  MustAdd(ruleOf("block"));
  MustAdd(ruleOf("allow"));  // so that a backup exists
  const std::string file = configFile();
  auto entries = [&] {
    std::vector<std::pair<std::string, uintmax_t>> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      out.emplace_back(e.path().filename().string(), e.is_regular_file() ? e.file_size() : 0);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto filesBefore = entries();
  const Config before = eng_->GetConfig();
  Rule big = ruleOf("block");
  big.profiles.assign(1000, std::string(4000, 'p'));  // about 4 MB a rule
  ImportRequest req;
  req.rules.assign(17, big);
  auto res = eng_->Import(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().code(), "BAD_PARAMS");
  EXPECT_EQ(res.error().message(), "the settings would be larger than the engine can read back (64 MiB)");
  EXPECT_EQ(eng_->GetConfig(), before);
  EXPECT_EQ(configFile(), file);
  EXPECT_EQ(entries(), filesBefore);  // no backup rewritten, no temporary file left
  EXPECT_TRUE(logged("[error] save settings: the settings would be larger than the engine can read back"));
}

// The counter behind rule ids starts again at every start; an engine
// restarted within the same second must still not repeat an id.
TEST_F(EngineSave, RuleIdsStayUniqueAcrossRestarts) {
  Rule first = MustAdd(ruleOf("block"));
  Drop();
  Make();  // same fake second
  Rule second = MustAdd(ruleOf("allow", "/Applications/B.app"));
  EXPECT_NE(second.id, first.id);
  ImportRequest req;
  req.rules = {ruleOf("block", "/Applications/C.app"), ruleOf("block", "/Applications/D.app")};
  ASSERT_TRUE(eng_->Import(req).ok());
  std::set<std::string> ids;
  for (const Rule& r : eng_->GetConfig().rules) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 4u);
  // Removing one rule removes only that one.
  ASSERT_FALSE(eng_->RemoveRules({first.id}));
  EXPECT_EQ(eng_->GetConfig().rules.size(), 3u);
}

// "config.set" reads only the members that name settings, case-insensitively;
// the last of several spellings counts; null gives the default back.
TEST_F(EngineSave, ConfigSetDecoding) {
  struct Case {
    std::string params;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"UNITS":"bits","units":"kbit"})", [](const Config& c) { EXPECT_EQ(c.units, "kbit"); }},
      {R"({"units":"kbit","Units":"mbit"})", [](const Config& c) { EXPECT_EQ(c.units, "mbit"); }},
      {R"({"units":null,"keepDays":null})",
       [](const Config& c) {
         EXPECT_EQ(c.units, "bytes");
         EXPECT_EQ(c.keepDays, 400);
       }},
      {R"({"knownApps":["a","b"],"x1":1,"x2":[1,{"y":2}],"rules":[{"kind":"nope"}]})",
       [](const Config& c) { EXPECT_EQ(c.knownApps, (std::vector<std::string>{"a", "b"})); }},
      {R"({"knownApps":null,"linkUp":5})",
       [](const Config& c) {
         EXPECT_TRUE(c.knownApps.empty());
         EXPECT_EQ(c.linkUp, 5u);
       }},
  };
  ASSERT_TRUE(eng_->SetSettings(R"({"units":"x","keepDays":9})").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = eng_->SetSettings(c.params);
    ASSERT_TRUE(got.ok()) << got.error().message();
    c.check(*got);
    c.check(eng_->GetConfig());
  }
  struct Bad {
    std::string params;
    std::string code;
  } bad[] = {
      {R"({"linkUp":-1})", ""},
      {R"({"enforce":"yes","units":"changed"})", ""},
      {"[1]", "BAD_PARAMS"},
      {"5", "BAD_PARAMS"},
      {R"({"units":)", "BAD_PARAMS"},
  };
  const Config before = eng_->GetConfig();
  for (const auto& b : bad) {
    SCOPED_TRACE(b.params);
    auto got = eng_->SetSettings(b.params);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), b.code);
    EXPECT_EQ(eng_->GetConfig(), before);
  }
}

// Changes that arrive while another is being written: nothing waits for the
// disk but the changes themselves, each is answered only once stored, and
// they are stored in order.
class EngineSaveQueue : public EngineSave {
 protected:
  void SetUp() override {
    EngineBench::SetUp();
    fs_ = &gate_;
    Make();
    kept_ = MustAdd(ruleOf("block", "/Applications/Kept.app"));
  }

  // Runs `change` on a thread of its own; its answer lands in `out`.
  template <class F>
  std::thread launch(base::Error& out, F change) {
    return std::thread([this, &out, change] { out = change(*eng_); });
  }
  // Waits until `n` changes are queued (the one being written included).
  void awaitQueued(size_t n) {
    for (int i = 0; i < 5000 && eng_->SettingsChangesQueued() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(eng_->SettingsChangesQueued(), n);
  }
  static std::vector<std::string> paths(const Config& c) {
    std::vector<std::string> out;
    for (const Rule& r : c.rules) out.push_back(r.app.path);
    return out;
  }

  base::testing::GateFS gate_;
  Rule kept_;
};

TEST_F(EngineSaveQueue, ReadsAndTicksGoOnWhileASaveWaitsForTheDisk) {
  const size_t syncs = gate_.syncs();
  gate_.Shut();
  base::Error addErr;
  std::thread add = launch(addErr, [](Engine& e) { return e.AddRule(ruleOf("allow", "/Applications/B.app")).error(); });
  ASSERT_TRUE(gate_.WaitSyncs(syncs + 1));
  // The change is not stored yet: nobody sees it, and nothing waits for it.
  EXPECT_EQ(paths(eng_->GetConfig()), std::vector<std::string>{"/Applications/Kept.app"});
  eng_->Tick(clock_.Now());
  EXPECT_FALSE(eng_->Status().empty());
  EXPECT_FALSE(eng_->Snapshot(true).empty());
  EXPECT_EQ(eng_->SettingsChangesQueued(), 1u);
  gate_.Open();
  add.join();
  ASSERT_FALSE(addErr) << addErr.message();
  EXPECT_EQ(paths(eng_->GetConfig()), (std::vector<std::string>{"/Applications/Kept.app", "/Applications/B.app"}));
}

TEST_F(EngineSaveQueue, ChangesInFlightAreStoredInOrderAndWrittenTogether) {
  const size_t syncs = gate_.syncs();
  const size_t saves = gate_.renamesTo("/config.json");
  gate_.Shut();
  base::Error errs[4];
  std::vector<std::thread> ts;
  ts.push_back(launch(errs[0], [](Engine& e) { return e.AddRule(ruleOf("allow", "/Applications/B.app")).error(); }));
  ASSERT_TRUE(gate_.WaitSyncs(syncs + 1));
  // Behind the change being written: a second rule, a setting, the removal
  // of a rule stored before, and an update of the first change's rule.
  ts.push_back(launch(errs[1], [](Engine& e) { return e.AddRule(ruleOf("allow", "/Applications/C.app")).error(); }));
  awaitQueued(2);
  ts.push_back(launch(errs[2], [](Engine& e) { return e.SetSettings(R"({"units":"bits"})").error(); }));
  awaitQueued(3);
  ts.push_back(launch(errs[3], [this](Engine& e) { return e.RemoveRules({kept_.id}); }));
  awaitQueued(4);
  gate_.Open();
  for (auto& t : ts) t.join();
  for (const auto& err : errs) EXPECT_FALSE(err) << err.message();
  // The head was written alone; the three behind it in one save.
  EXPECT_EQ(gate_.renamesTo("/config.json"), saves + 2);
  const Config got = eng_->GetConfig();
  EXPECT_EQ(paths(got), (std::vector<std::string>{"/Applications/B.app", "/Applications/C.app"}));
  EXPECT_EQ(got.units, "bits");
  EXPECT_NE(got.rules[0].id, got.rules[1].id);
  Drop();
  Make();
  EXPECT_EQ(eng_->GetConfig(), got);
}

// A failed save answers INTERNAL to the changes it carried and leaves them
// out; the changes before and after it are stored.
TEST_F(EngineSaveQueue, FailedSaveAmongChangesInFlight) {
  struct Case {
    std::string name;
    size_t failingSave;  // 1: the head's, 2: the one of the two behind it
    std::vector<std::string> stored;
  } cases[] = {
      {"head fails", 1, {"/Applications/Kept.app", "/Applications/C.app", "/Applications/D.app", "/Applications/E.app"}},
      {"group behind fails", 2, {"/Applications/Kept.app", "/Applications/B.app", "/Applications/E.app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eng_->Import(ImportRequest{{kept_}, {}, true}).ok());
    Config start = eng_->GetConfig();
    ASSERT_EQ(start.rules.size(), 1u);
    const size_t syncs = gate_.syncs();
    gate_.FailSync("config.json.tmp", c.failingSave);
    gate_.Shut();
    base::Error errs[3];
    std::vector<std::thread> ts;
    ts.push_back(launch(errs[0], [](Engine& e) { return e.AddRule(ruleOf("allow", "/Applications/B.app")).error(); }));
    ASSERT_TRUE(gate_.WaitSyncs(syncs + 1));
    ts.push_back(launch(errs[1], [](Engine& e) { return e.AddRule(ruleOf("allow", "/Applications/C.app")).error(); }));
    awaitQueued(2);
    ts.push_back(launch(errs[2], [](Engine& e) { return e.AddRule(ruleOf("allow", "/Applications/D.app")).error(); }));
    awaitQueued(3);
    gate_.Open();
    for (auto& t : ts) t.join();
    for (size_t i = 0; i < 3; ++i) {
      const bool failed = (i == 0) == (c.failingSave == 1);
      EXPECT_EQ(errs[i].code(), failed ? "INTERNAL" : "") << i << ": " << errs[i].message();
    }
    // A later change is stored on top of what was stored, nothing more.
    ASSERT_TRUE(eng_->AddRule(ruleOf("allow", "/Applications/E.app")).ok());
    const Config got = eng_->GetConfig();
    EXPECT_EQ(paths(got), c.stored);
    EXPECT_TRUE(logged("[error] save settings: "));
    Drop();
    Make();
    EXPECT_EQ(eng_->GetConfig(), got);
  }
}

}  // namespace
}  // namespace rr::core::testing
