// Nothing the engine acknowledges is lost, seen from outside: saves that
// fail on a full or read-only disk, requests sent right before the end, one
// engine per data folder, rule ids across quick restarts.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/child_process.h"
#include "temp_dir.h"

namespace rr::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A data folder of the test's own (removed at the end).
struct Folder : rr::testing::TempDir {
  Folder() : TempDir("e2e-data") {}
};

// An engine in child mode on `dir`.
std::unique_ptr<ChildProcess> Engine(const std::string& dir) {
  ChildProcess::Options opts;
  opts.env = {"VURUVIR_EVER=" + dir};
  return std::make_unique<ChildProcess>(std::vector<std::string>{RR_BINARY, "serve"}, opts);
}

base::json::Value Parsed(const std::optional<std::string>& line) {
  if (!line) return base::json::Value();
  auto v = base::json::Parse(*line);
  return v.ok() ? *v : base::json::Value();
}

// The rule ids the engine on `dir` holds, read through a fresh engine.
std::vector<std::string> StoredRuleIds(const std::string& dir) {
  auto p = Engine(dir);
  base::json::Value cfg = Parsed(p->Call(R"({"id":"c","method":"config.get"})"));
  std::vector<std::string> ids;
  if (cfg["result"]["rules"].is_array()) {
    for (const auto& r : cfg["result"]["rules"]) ids.push_back(r["id"].get<std::string>());
  }
  EXPECT_EQ(p->Call(R"({"id":"s","method":"shutdown"})"), R"({"id":"s","result":true})");
  EXPECT_EQ(p->Wait(), 0);
  return ids;
}

std::string AddRule(const std::string& id, const std::string& app) {
  return R"({"id":")" + id + R"(","method":"rules.add","params":{"kind":"block","enabled":true,"app":{"path":")" +
         app + R"("}}})";
}

// Mounting needs root. Under CI these tests must run, not skip.
bool CanMount() {
  if (::geteuid() == 0) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "this test mounts a small file system and needs root, which CI must give it";
  }
  return false;
}

// A tmpfs of `size` mounted on a folder of its own, unmounted at the end.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& size) {
    ok_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }
  bool ReadOnly() {
    return ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
  // Fills the file system up to its last byte.
  bool Fill() {
    std::ofstream f(dir_.path() + "/filler", std::ios::binary);
    std::string chunk(4096, 'f');
    while (f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) f.flush();
    return true;
  }

 private:
  Folder dir_;
  bool ok_ = false;
};

// A change the disk cannot take is answered as a failure, and the settings
// in memory, on disk and in the backup stay as they were.
TEST(DurabilityTest, ChangesTheDiskCannotTakeAreRefused) {
  if (!CanMount()) GTEST_SKIP() << "needs root to mount a small file system";
  struct Case {
    std::string name;
    bool readOnly;  // else full
  } cases[] = {{"full disk", false}, {"read-only folder", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Tmpfs fsys("1m");
    ASSERT_TRUE(fsys.ok()) << "mount: " << std::strerror(errno);
    const std::string dir = fsys.path() + "/engine";
    {
      auto p = Engine(dir);
      ASSERT_THAT(p->Call(AddRule("1", "/Applications/A.app")).value_or(""), HasSubstr(R"("id":"r)"));
      ASSERT_THAT(p->Call(AddRule("2", "/Applications/B.app")).value_or(""), HasSubstr(R"("id":"r)"));
      EXPECT_EQ(p->Call(R"({"id":"s","method":"shutdown"})"), R"({"id":"s","result":true})");
      ASSERT_EQ(p->Wait(), 0);
    }
    const std::vector<std::string> stored = StoredRuleIds(dir);
    ASSERT_EQ(stored.size(), 2u);
    std::ifstream bakIn(dir + "/config.json.bak", std::ios::binary);
    const std::string bak(std::istreambuf_iterator<char>(bakIn), {});
    ASSERT_FALSE(bak.empty());
    ASSERT_TRUE(tc.readOnly ? fsys.ReadOnly() : fsys.Fill());

    auto p = Engine(dir);
    for (const std::string& change :
         {AddRule("3", "/Applications/C.app"), std::string(R"({"id":"3","method":"config.set","params":{"askAll":true}})"),
          std::string(R"({"id":"3","method":"rules.remove","params":{"ids":[")" + stored[0] + R"("]}})")}) {
      base::json::Value answer = Parsed(p->Call(change));
      EXPECT_TRUE(answer["result"].is_null()) << change;
      EXPECT_EQ(answer["error"]["code"], "INTERNAL") << change;
      EXPECT_THAT(answer["error"]["message"].get<std::string>(), StartsWith("could not save the settings: "));
    }
    base::json::Value cfg = Parsed(p->Call(R"({"id":4,"method":"config.get"})"));
    EXPECT_EQ(cfg["result"]["rules"].size(), 2u);
    EXPECT_EQ(cfg["result"]["askAll"], false);
    EXPECT_EQ(p->Call(R"({"id":"s","method":"shutdown"})"), R"({"id":"s","result":true})");
    EXPECT_EQ(p->Wait(), 0);

    std::ifstream bakAfter(dir + "/config.json.bak", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bakAfter), {}), bak) << "the backup was damaged";
    EXPECT_EQ(StoredRuleIds(dir), stored);
  }
}

// Requests read before "shutdown" or the end of the input are carried out and
// answered; requests without an id are carried out too.
TEST(DurabilityTest, RequestsBeforeTheEndAreCarriedOut) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool closeInput;
    std::set<std::string> answers;  // ids of the answers expected
    size_t rules;                   // rules stored afterwards
  } cases[] = {
      {"add then shutdown",
       {AddRule("a", "/Applications/A.app"), R"({"id":"s","method":"shutdown"})"},
       false,
       {"\"a\"", "\"s\""},
       1},
      {"add without id, then the input ends",
       {R"({"method":"rules.add","params":{"kind":"block","app":{"path":"/Applications/A.app"}}})"},
       true,
       {},
       1},
      {"status, then the input ends", {R"({"id":"t","method":"status.get"})"}, true, {"\"t\""}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Folder dir;
    auto p = Engine(dir.path());
    std::string all;
    for (const auto& l : tc.lines) all += l + "\n";
    ASSERT_TRUE(p->Send(all));  // in one write, no waiting in between
    if (tc.closeInput) p->CloseInput();
    std::set<std::string> answered;
    for (const std::string& line : [&] {
           std::vector<std::string> out;
           std::string rest = p->ReadAllOutput();
           for (size_t at = 0, nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1) {
             out.push_back(rest.substr(at, nl - at));
           }
           return out;
         }()) {
      base::json::Value v = Parsed(line);
      EXPECT_TRUE(v.is_object()) << line;
      if (v.contains("id")) answered.insert(v["id"].dump());
    }
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_EQ(answered, tc.answers);
    EXPECT_EQ(StoredRuleIds(dir.path()).size(), tc.rules);
  }
}

// A second engine on the same folder stops at once and touches nothing.
TEST(DurabilityTest, OneEnginePerDataFolder) {
  Folder dir;
  auto first = Engine(dir.path());
  ASSERT_THAT(first->Call(AddRule("1", "/Applications/A.app")).value_or(""), HasSubstr(R"("id":"r)"));
  auto listing = [&] {
    std::map<std::string, std::pair<uintmax_t, int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out[e.path().string()] = {static_cast<uintmax_t>(st.st_size),
                                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
  };
  const auto before = listing();
  auto second = Engine(dir.path());
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_THAT(second->Stderr(), HasSubstr("setup: another Vorn Bandwidth Limiter engine is using " + dir.path()));
  EXPECT_EQ(listing(), before);
  // The first one goes on undisturbed; once it has stopped, the folder is free.
  EXPECT_EQ(first->Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  EXPECT_EQ(first->Call(R"({"id":"s","method":"shutdown"})"), R"({"id":"s","result":true})");
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_EQ(StoredRuleIds(dir.path()).size(), 1u);
}

// Engines restarted within one second never give two rules one id.
TEST(DurabilityTest, RuleIdsStayUniqueAcrossQuickRestarts) {
  Folder dir;
  std::vector<std::string> made;
  for (int run = 0; run < 3; ++run) {
    auto p = Engine(dir.path());
    base::json::Value added = Parsed(p->Call(AddRule("1", "/Applications/A" + std::to_string(run) + ".app")));
    made.push_back(added["result"]["id"].get<std::string>());
    EXPECT_EQ(p->Call(R"({"id":"s","method":"shutdown"})"), R"({"id":"s","result":true})");
    EXPECT_EQ(p->Wait(), 0);
  }
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
  // Removing the first rule removes that one only.
  auto p = Engine(dir.path());
  EXPECT_EQ(p->Call(R"({"id":1,"method":"rules.remove","params":{"ids":[")" + made[0] + R"("]}})"),
            R"({"id":1,"result":true})");
  EXPECT_EQ(p->Call(R"({"id":"s","method":"shutdown"})"), R"({"id":"s","result":true})");
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(StoredRuleIds(dir.path()), (std::vector<std::string>{made[1], made[2]}));
}

}  // namespace
}  // namespace rr::e2e
