// A scriptable Backend and an engine test bench around it: a temporary data
// folder, a fake clock, captured events and log lines.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/engine.h"
#include "core/records.h"

namespace rr::core::testing {

// Records every Apply, Decide and Kill; can fail or block on demand.
class FakeBackend : public Backend {
 public:
  base::Error Apply(const Policy& p) override;
  rr::core::Caps Caps() override;
  base::Error Close() override;
  base::Error Decide(uint64_t id, bool allow) override;
  base::Error Kill(const FlowKey& key) override;
  std::string Name() override { return "fake"; }
  base::Error Start(const base::ContextPtr& ctx, Sink* sink) override;

  // Every later Apply fails with this text ("" = succeed).
  void FailApply(std::string text);
  // Apply blocks until Unblock is called.
  void BlockApply();
  void Unblock();
  // Waits until Apply has been entered `n` times in total.
  bool WaitApplies(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void FailStart(std::string text);

  std::vector<Policy> applies();
  std::vector<std::pair<uint64_t, bool>> decides();
  std::vector<FlowKey> kills();
  size_t applyCount();
  Sink* sink() { return sink_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string failApply_;
  std::string failStart_;
  bool blocked_ = false;
  size_t entered_ = 0;
  std::vector<Policy> applies_;
  std::vector<std::pair<uint64_t, bool>> decides_;
  std::vector<FlowKey> kills_;
  Sink* sink_ = nullptr;
};

struct Event {
  std::string name;
  std::string data;
};

class EngineBench : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates (and, unless told not to, starts) the engine on dir_.
  void Make(bool start = true);
  // Destroys the engine, keeping the data folder.
  void Drop();

  std::vector<Event> events();
  std::vector<Event> events(const std::string& name);
  void clearEvents();
  std::vector<std::string> logs();
  bool logged(const std::string& part);

  // Helpers for samples.
  static FlowKey Key(const std::string& local, const std::string& remote, Proto proto = Proto::kTCP);
  static Proc ProcOf(const std::string& path, const std::string& name = "", int pid = 100);
  static FlowSample Sample(const FlowKey& key, const Proc& proc, uint64_t in, uint64_t out, bool totals = true);

  // Adds a rule through the engine, failing the test on error.
  Rule MustAdd(Rule r);
  // Parses a JSON text.
  static base::json::Value Json(const std::string& text);

  std::string dir_;
  // What the engine saves through; the OS's files when null.
  base::FileSystem* fs_ = nullptr;
  base::FakeClock clock_{base::Time::Date(2024, 1, 16, 12, 0, 0)};  // a Tuesday, UTC
  FakeBackend be_;
  std::unique_ptr<Engine> eng_;
  std::vector<std::pair<std::string, std::vector<Addr>>> dnsAnswers_;  // for the lookup function

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> logs_;
};

}  // namespace rr::core::testing
