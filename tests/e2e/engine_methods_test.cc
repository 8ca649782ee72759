// The engine's client methods through the built program in child mode.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/child_process.h"
#include "temp_dir.h"

namespace rr::e2e {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A child-mode engine without a traffic monitor on its own data folder, with
// a client that matches responses by id and keeps the events it reads on the
// way.
class EngineClient {
 public:
  // Building a client starts its engine, so a test that needs a second run on the same folder has
  // to end the first one before it builds another.
  explicit EngineClient(const std::string& dir)
      : p_({RR_BINARY, "serve"},
           ChildProcess::Options{false, {"VURUVIR_EVER=" + dir, "RARORERE_BACKEND=none"}, std::nullopt}) {}

  // Sends a request and returns the whole response object.
  Json Call(const std::string& method, const std::string& params = "") {
    // Ids count up from 1 within one client. The method and params are spliced into the line as
    // they stand, so params must already be valid JSON text, such as {"id":7}.
    int id = ++next_;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
    if (!params.empty()) line += R"(,"params":)" + params;
    line += "}";
    if (!p_.SendLine(line)) return Json();
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    // Each read has its own 20 s limit, so without this deadline a steady flow of events, such as
    // the ticks, could keep the loop going when no answer comes.
    while (std::chrono::steady_clock::now() < deadline) {
      auto l = p_.ReadLine(seconds(20));
      if (!l) break;
      // With exceptions turned off, a line that is not JSON gives a discarded value and is skipped
      // instead of ending the test.
      Json j = Json::parse(*l, nullptr, false);
      if (j.is_discarded()) continue;
      // Events arrive between a request and its answer. They are set aside before the id is looked
      // at, so that a later WaitEvent can still find them.
      if (j.contains("event")) {
        events_.push_back(j);
        continue;
      }
      if (j["id"] == id) return j;
    }
    ADD_FAILURE() << "no response to " << method;
    return Json();
  }
  Json Result(const std::string& method, const std::string& params = "") {
    Json r = Call(method, params);
    // This check is not fatal: after an error answer the test goes on with a null result, and the
    // failure shows the whole answer.
    EXPECT_FALSE(r.contains("error")) << method << ": " << r.dump();
    // On a non-const object, operator[] adds a missing key as null, so an answer without a result
    // reads as null here and does not throw.
    return r["result"];
  }
  // Waits for an event by name (from those already read, then new lines).
  Json WaitEvent(const std::string& name, std::chrono::milliseconds timeout = seconds(10)) {
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i]["event"] == name) {
        Json e = events_[i];
        // A matched event is handed out once. With two ticks kept, the first call returns the
        // older one and the next call the newer one.
        events_.erase(events_.begin() + static_cast<long>(i));
        return e;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Only the time still left is passed on, so events of other names do not stretch the wait
      // beyond the timeout.
      auto l = p_.ReadLine(std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!l) break;
      Json j = Json::parse(*l, nullptr, false);
      if (!j.is_discarded() && j["event"] == name) return j;
      // Events of other names are kept, so a test may wait for events in another order than they
      // arrive.
      if (!j.is_discarded() && j.contains("event")) events_.push_back(j);
    }
    // A timeout gives null and records no failure by itself. The caller has to check the value, as
    // the tests do with is_object() or by comparing the data.
    return Json();
  }
  void Drain() { events_.clear(); }
  ChildProcess& proc() { return p_; }

 private:
  ChildProcess p_;
  int next_ = 0;
  // Events read but not yet claimed, oldest first. Call and WaitEvent both append to it, and
  // WaitEvent takes from it before it reads new lines.
  std::vector<Json> events_;
};

class EngineE2E : public ::testing::Test {
 protected:
  rr::testing::TempDir tmp_{"e2e-engine"};
  // Initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

// One engine serves the whole test and the steps build on each other: the rule added here is later
// updated, counted, exported, imported again and removed by its id. Moving a step changes the
// counts that later steps expect.
TEST_F(EngineE2E, EveryMethodAnswersWithItsShape) {
  EngineClient c(dir_);
  Json st = c.Result("status.get");
  EXPECT_EQ(st["backend"], "unavailable");
  EXPECT_EQ(st["caps"]["mechanism"], "unavailable (not running)");
  EXPECT_EQ(st["caps"]["notes"][0], "The traffic monitor could not start: no traffic monitor for this system.");
  EXPECT_EQ(st["caps"]["notes"][1], "Install the background service from the app to monitor and limit traffic.");
  EXPECT_EQ(st["profile"], "default");
  EXPECT_EQ(st["configError"], "");
  // Announced while the engine started, before any request.
  EXPECT_EQ(c.WaitEvent("profile")["data"], "default");

  Json snap = c.Result("monitor.snapshot", R"({"flows":true})");
  EXPECT_TRUE(snap["apps"].is_array());
  EXPECT_TRUE(snap["flows"].is_array());
  // Params that are not an object are no error for this method; the snapshot just comes without
  // the flows.
  EXPECT_FALSE(c.Result("monitor.snapshot", "true").contains("flows"));

  Json cfg = c.Result("config.get");
  EXPECT_EQ(cfg["enforce"], true);
  EXPECT_EQ(cfg["profiles"][0]["id"], "default");

  Json set = c.Result("config.set", R"({"askAll":true,"units":"bits"})");
  EXPECT_EQ(set["askAll"], true);
  EXPECT_EQ(set["units"], "bits");

  // The request says direction "out" but gives an "in" rate of 1000. The answer must say "in", so
  // the direction sent is not simply echoed.
  Json rule = c.Result("rules.add", R"({"kind":"limit","in":1000,"direction":"out","app":{"path":"/usr/bin/curl"},"enabled":true})");
  EXPECT_EQ(rule["direction"], "in");
  EXPECT_THAT(rule["id"].get<std::string>(), ::testing::StartsWith("r"));
  Json rulesEvent = c.WaitEvent("rules");
  EXPECT_TRUE(rulesEvent["data"].is_null());
  // The rule as answered, with its id, is sent back with just the name added or changed.
  rule["name"] = "Slow curl";
  Json updated = c.Result("rules.update", rule.dump());
  EXPECT_EQ(updated["name"], "Slow curl");

  Json statuses = c.Result("rules.status");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["state"], "active");

  Json profiles = c.Result("profiles.set", R"({"profiles":[{"id":"work","name":"Work"}],"active":"work"})");
  EXPECT_EQ(profiles["autoProfile"], false);
  EXPECT_EQ(profiles["profile"], "work");
  // The startup event for "default" was already claimed above, so the next "profile" event is the
  // one for this switch. Without that earlier wait, this line would get "default".
  EXPECT_EQ(c.WaitEvent("profile")["data"], "work");

  EXPECT_EQ(c.Result("ask.pending"), Json::array());
  // The pending list was just seen to be empty, so id 7 cannot be waiting.
  Json decide = c.Call("ask.decide", R"({"id":7,"allow":true,"remember":"app"})");
  EXPECT_EQ(decide["error"]["message"], "that request is no longer waiting");
  EXPECT_FALSE(decide["error"].contains("code"));
  EXPECT_TRUE(decide["result"].is_null());

  Json kill = c.Call("flow.kill", R"({"id":"f1"})");
  EXPECT_EQ(kill["error"]["message"], "the connection is gone");

  Json hist = c.Result("history.query", R"({"range":"24h"})");
  EXPECT_TRUE(hist.contains("series"));
  EXPECT_TRUE(hist.contains("apps"));
  EXPECT_TRUE(hist["step"].is_string());
  // A result list is a list, also when it holds nothing.
  EXPECT_EQ(c.Result("history.connections", R"({"limit":50000})"), Json::array());
  EXPECT_EQ(c.Result("log.query", R"({"q":"event:ask"})"), Json::array());
  EXPECT_TRUE(c.Result("quota.status").is_object());
  Json reset = c.Call("quota.reset", R"({"ruleId":"r-1"})");
  EXPECT_EQ(reset["error"]["message"], "no usage recorded for that quota");

  Json look = c.Result("lookup", R"({"ip":"127.0.0.1"})");
  EXPECT_EQ(look["zone"], "loopback");
  EXPECT_EQ(c.Call("lookup", R"({"ip":"nope"})")["error"]["message"], "not an IP address");

  Json exp = c.Result("export");
  EXPECT_EQ(exp["limiterVersion"], 1);
  EXPECT_EQ(exp["rules"].size(), 1u);
  Json imp = c.Result("import", exp.dump());
  EXPECT_EQ(imp["rules"], 1);
  EXPECT_TRUE(imp["skipped"].is_null());
  EXPECT_EQ(c.Result("rules.remove", R"({"ids":[")" + rule["id"].get<std::string>() + R"("]})"), true);
  // The import brings the exported rule in again under another id: 1 rule, plus 1 imported, minus
  // the original removed by id, leaves 1.
  EXPECT_EQ(c.Result("config.get")["rules"].size(), 1u);
}

TEST_F(EngineE2E, WrongParamsAnswerBadParams) {
  EngineClient c(dir_);
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"rules.add", "[1,2]"},
           {"rules.add", R"({"kind":5})"},
           {"rules.update", "\"x\""},
           {"config.set", "[true]"},
           {"profiles.set", R"({"auto":"yes"})"},
           {"ask.decide", R"({"id":"one"})"},
           {"history.query", R"({"from":"yesterday"})"},
           {"history.connections", R"({"limit":"many"})"},
           {"lookup", "7"},
           {"import", R"({"rules":{}})"},
       }) {
    Json r = c.Call(method, params);
    EXPECT_EQ(r["error"]["code"], "BAD_PARAMS") << method << " " << params << ": " << r.dump();
    // For config.set just the code is checked, not the start of the message.
    if (method != "config.set") {
      EXPECT_THAT(r["error"]["message"].get<std::string>(), ::testing::StartsWith("invalid parameters: "));
    }
  }
  Json range = c.Call("history.query", R"({"from":"2024-01-02T00:00:00Z","to":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(range["error"]["code"], "BAD_PARAMS");
  EXPECT_EQ(range["error"]["message"], "the range ends before it starts");
  // The same reversed dates are accepted once "range" is given too, so from and to are not checked
  // against each other in that case.
  EXPECT_FALSE(c.Call("history.query", R"({"from":"2024-01-02T00:00:00Z","to":"2024-01-01T00:00:00Z","range":"24h"})")
                   .contains("error"));
  // Lenient methods go on.
  EXPECT_EQ(c.Result("rules.remove", R"({"ids":"x"})"), true);
  EXPECT_EQ(c.Result("log.query", "[1]"), Json::array());
  EXPECT_EQ(c.Call("flow.kill", "5")["error"]["message"], "the connection is gone");
  // Validation messages come without a code.
  Json bad = c.Call("rules.add", R"({"kind":"Limit"})");
  // Kinds are case-sensitive: "limit" was accepted above, "Limit" is unknown. A kind of the wrong
  // type, such as 5, is instead a BAD_PARAMS error.
  EXPECT_EQ(bad["error"]["message"], "unknown rule kind \"Limit\"");
  EXPECT_FALSE(bad["error"].contains("code"));
  // A too-large import is refused with the size message.
  std::string many = "[";
  // 10001 rules is one more than the limit of 10000. The std::string around the comma is needed
  // because two string literals cannot be joined with +.
  for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + R"({"kind":"block"})";
  many += "]";
  Json big = c.Call("import", R"({"rules":)" + many + "}");
  EXPECT_EQ(big["error"]["code"], "BAD_PARAMS");
  EXPECT_EQ(big["error"]["message"], "the file has 10001 rules; at most 10000 can be imported");
  // The oversized import is refused whole, not cut to 10000, and the rejected rules.add calls left
  // nothing behind. With no rules, the member reads as null, not as an empty list.
  EXPECT_EQ(c.Result("config.get")["rules"], Json());
}

TEST_F(EngineE2E, TickArrivesEverySecond) {
  EngineClient c(dir_);
  c.Result("status.get");
  Json first = c.WaitEvent("tick", seconds(5));
  ASSERT_TRUE(first.is_object());
  // The clock starts at the first tick, since the time from engine start to that tick is not a
  // full period. Two more ticks then take about 2 s, and the limits of 1.5 s and 3.5 s leave room
  // for a busy machine.
  auto t0 = std::chrono::steady_clock::now();
  Json second = c.WaitEvent("tick", seconds(5));
  Json third = c.WaitEvent("tick", seconds(5));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(third.is_object());
  EXPECT_GT(elapsed, milliseconds(1500));
  EXPECT_LT(elapsed, milliseconds(3500));
  for (const char* k : {"apps", "flows", "pending", "profile", "rateIn", "rateOut", "time", "totalIn", "totalOut"}) {
    EXPECT_TRUE(second["data"].contains(k)) << k;
  }
}

TEST_F(EngineE2E, SettingsSurviveARestart) {
  {
    EngineClient c(dir_);
    c.Result("config.set", R"({"blockLan":true,"keepDays":30})");
    c.Result("rules.add", R"({"kind":"block","app":{"name":"Sync"},"enabled":true})");
    // Closing its input makes the engine exit. Waiting for exit code 0 ensures that the first
    // engine is gone before the second one opens the same folder.
    c.proc().CloseInput();
    EXPECT_EQ(c.proc().Wait(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/config.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/config.json.bak"));
  EngineClient c(dir_);
  Json cfg = c.Result("config.get");
  EXPECT_EQ(cfg["blockLan"], true);
  EXPECT_EQ(cfg["keepDays"], 30);
  // Fatal on a mismatch, because the next check indexes the first rule.
  ASSERT_EQ(cfg["rules"].size(), 1u);
  EXPECT_EQ(cfg["rules"][0]["app"]["name"], "Sync");
}

TEST_F(EngineE2E, DamagedSettingsAreReported) {
  {
    std::FILE* f = std::fopen((dir_ + "/config.json").c_str(), "w");
    // The text stops inside the array, so it is not valid JSON. It is written and closed before
    // the engine starts, and no config.json.bak is put beside it, which is why the "no backup was
    // found" text is expected below.
    std::fputs("{\"rules\": [", f);
    std::fclose(f);
  }
  EngineClient c(dir_);
  // What the engine announces while it starts reaches the app: the damaged
  // settings, then the active profile.
  Json err = c.WaitEvent("error", seconds(10));
  ASSERT_TRUE(err.is_object());
  EXPECT_THAT(err["data"]["message"].get<std::string>(), ::testing::StartsWith("Settings: the settings file was damaged"));
  // A profile event read while waiting for the error was kept, so it is found here whichever of
  // the two came first.
  Json profile = c.WaitEvent("profile", seconds(10));
  ASSERT_TRUE(profile.is_object());
  EXPECT_EQ(profile["data"], "default");
  Json st = c.Result("status.get");
  EXPECT_THAT(st["configError"].get<std::string>(), ::testing::HasSubstr("the settings file was damaged"));
  EXPECT_THAT(st["configError"].get<std::string>(), ::testing::HasSubstr("no backup was found, so the rules start empty"));
  // The same damage must also be logged on the engine's standard error, apart from the event and
  // the status field.
  EXPECT_TRUE(c.proc().WaitStderr("[error] the settings file was damaged"));
}

}  // namespace
}  // namespace rr::e2e
