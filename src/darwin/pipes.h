// Dummynet pipes: the policy's rate limits merged per app, the pipes they
// want, the table that gives each wanted pipe a number of the backend's own
// range, and the exact dnctl argument lists.
//
// A pipe number moves: free -> allocated by plan() and configured (the
// enforcer records it once its dnctl command succeeded) -> reconfigured when
// the rate changes -> no longer wanted -> deleted once the loaded anchor no
// longer refers to it -> free.
//
// Thread safety: the free functions are pure. PipeTable has no lock of its
// own; it lives in the enforcer under the backend's enforcement lock.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace rr::darwin {

// One direction of a merged limit. Rate 0 = no limit in that direction.
struct DirLimit {
  uint64_t rate = 0;     // bytes per second
  bool perConn = false;  // each connection separately

  friend bool operator==(const DirLimit&, const DirLimit&) = default;
};

inline constexpr int kDirIn = 0;   // download
inline constexpr int kDirOut = 1;  // upload
// "in" for kDirIn, "out" for kDirOut.
std::string_view dirWord(int dir);

// The limits of one app merged; id "machine" is the whole-machine limit.
struct AppLimit {
  core::AppMatch app;
  std::string id;
  std::array<DirLimit, 2> dir;  // [kDirIn], [kDirOut]

  friend bool operator==(const AppLimit&, const AppLimit&) = default;
};

// What a pipe is for: the limit id (with "#conn" when that direction is per
// connection) and "in" or "out".
struct PipeKey {
  std::string limit;
  std::string dir;

  friend bool operator==(const PipeKey&, const PipeKey&) = default;
  friend std::strong_ordering operator<=>(const PipeKey& a, const PipeKey& b) {
    if (auto c = a.limit.compare(b.limit); c != 0) return c <=> 0;
    return a.dir.compare(b.dir) <=> 0;
  }
};

struct PipeKeyHash {
  size_t operator()(const PipeKey& k) const noexcept {
    return std::hash<std::string>()(k.limit) * 31 + std::hash<std::string>()(k.dir);
  }
};

// The key of one direction of a merged limit.
PipeKey pipeKeyOf(const AppLimit& l, int dir);

// How a pipe is configured.
struct PipeConf {
  uint64_t bits = 0;     // bandwidth, bits per second
  int slots = 0;         // queue length in packets
  bool perConn = false;  // one dynamic queue per connection

  friend bool operator==(const PipeConf&, const PipeConf&) = default;

  // dnctl words: pipe N config bw Bbit/s queue S [mask all].
  std::vector<std::string> args(int num) const;
};

struct PipeWant {
  PipeKey key;
  PipeConf conf;

  friend bool operator==(const PipeWant&, const PipeWant&) = default;
};

// One dnctl configuration to run.
struct PipeOp {
  int num = 0;
  PipeKey key;
  PipeConf conf;
  bool isNew = false;  // the number was allocated by this plan

  friend bool operator==(const PipeOp&, const PipeOp&) = default;
};

struct PipePlan {
  std::vector<PipeOp> ops;
  std::vector<int> unwanted;       // numbers no longer wanted, ascending
  std::vector<PipeKey> unplaced;   // wanted keys that got no number
};

// "path:" + normalised path, else "name:" + lower-case name, else "machine".
std::string limitID(const core::AppMatch& app);

// Groups limits by limitID in order of first appearance; per direction the
// lowest non-zero rate wins, and at an equal rate a shared limit wins over a
// per-connection one. Limits with both rates 0 are skipped.
std::vector<AppLimit> mergeLimits(const std::vector<core::Limit>& limits);

// The pipes a policy needs: per merged limit, "in" then "out", for each
// non-zero rate. Nothing when the policy is not enforced.
std::vector<PipeWant> wantedPipes(const core::Policy& policy);

// The pipe configuration for a rate in bytes per second.
PipeConf pipeConfFor(uint64_t rate, bool perConn);

// dnctl words: pipe delete N...
std::vector<std::string> deleteArgs(const std::vector<int>& nums);

// The pipe numbers of a "dnctl list" output (lines starting "N:" and a
// blank), distinct and ascending.
std::vector<int> parseDnctlPipes(std::string_view output);

class PipeTable {
 public:
  static constexpr int kBase = 52000;
  static constexpr int kCount = 4096;

  explicit PipeTable(int base = kBase, int count = kCount) : base_(base), count_(count) {}

  int base() const { return base_; }
  int count() const { return count_; }

  // What to configure for `wanted`: recorded keys keep their numbers and are
  // reconfigured only when their recorded configuration differs (or is gone);
  // new keys get the lowest free numbers from the range's start on. Numbers
  // whose keys are not wanted any more stay in use during the plan, so none is
  // handed to another key in the same plan. The table is not changed.
  PipePlan plan(const std::vector<PipeWant>& wanted) const;

  // Records a configured pipe (after its dnctl command succeeded).
  void record(int num, const PipeKey& key, const PipeConf& conf);
  // Forgets a number: every key on it and its configuration.
  void unconfigure(int num);
  // The pipe vanished: its configuration is forgotten, its key kept, so the
  // next plan configures the same number again.
  void forgetConf(int num);

  // The numbers in byKey, ascending, without duplicates.
  std::vector<int> numbers() const;
  // Every recorded key whose number has a recorded configuration.
  std::map<PipeKey, int> configured() const;

  const std::unordered_map<PipeKey, int, PipeKeyHash>& byKey() const { return byKey_; }
  const std::unordered_map<int, PipeConf>& conf() const { return conf_; }

 private:
  int base_;
  int count_;
  std::unordered_map<PipeKey, int, PipeKeyHash> byKey_;
  std::unordered_map<int, PipeConf> conf_;
};

}  // namespace rr::darwin
