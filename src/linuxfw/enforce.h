// The Linux enforcer: keeps the engine's nftables table ("inet rarorere") in
// line with the policy and the sockets, records what it installed in a
// private state file, and removes it on close, at the next start after a
// crash, or on request (the cleanup command). Only our table is ever named.
//
// A reconciliation renders the ruleset and runs at most one batch: nothing
// when the ruleset did not change, the sets' element changes when only those
// did (the usual case: an app's ports), else the whole table replaced in one
// transaction. The state file is written before the table is first created,
// so a crash at any moment leaves a record of what may be installed:
//
//   {"table":"inet rarorere","tc":["eth0"]}
//
// ("tc": interfaces whose traffic-control objects are ours, for the speed
// limits; empty so far.) It is written atomically with permissions 0600 and
// removed once nothing is installed.
//
// Thread safety: none. The enforcer belongs to the backend; every call must
// hold the backend's enforcement lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "linuxfw/nft.h"
#include "linuxfw/ruleset.h"

namespace rr::linuxfw {

inline constexpr const char* kStateFileName = "linux-fw-state.json";

// The backend's log function: a level and one message.
using LogFn = std::function<void(std::string_view level, std::string_view message)>;

struct SavedState {
  std::string table;            // "inet rarorere"
  std::vector<std::string> tc;  // interfaces with our traffic-control objects

  static constexpr auto JsonFields() {
    using F = SavedState;
    namespace j = base::json;
    return std::make_tuple(j::Field("table", &F::table), j::Field("tc", &F::tc, j::kOmitEmpty));
  }
  friend bool operator==(const SavedState&, const SavedState&) = default;
};

std::string encodeState(const SavedState& s);
// Anything but one JSON object with members of the right types is an error.
base::Result<SavedState> decodeState(std::string_view text);
// dataDir joined with the state file's name, or "" without a data folder.
std::string statePathFor(const std::string& dataDir);

class Enforcer {
 public:
  // `nft` and `fs` must outlive the enforcer. An empty statePath keeps no
  // state file.
  Enforcer(Nft& nft, std::string statePath, LogFn log, base::FileSystem& fs = base::OSFileSystem());

  // Brings the table in line with the input (see above).
  base::Error reconcile(const FwInput& in);
  // Removes the table and, when that worked, the state file.
  base::Error cleanup();
  // Removes what an earlier run may have left (our table, whether or not a
  // state file says so) and the state file. `strict` (the cleanup command)
  // reports an unreadable state file as an error too.
  base::Error removeLeftovers(bool strict);

  const Ruleset& loaded() const { return loaded_; }
  bool installed() const { return installed_; }
  // Batches run so far (of any kind).
  int batches() const { return batches_; }
  const std::string& statePath() const { return statePath_; }

 private:
  base::Error run(std::string_view batch);
  base::Error saveState();
  base::Error removeState();

  Nft& nft_;
  const std::string statePath_;
  LogFn log_;
  base::FileSystem& fs_;
  Ruleset loaded_;          // what the table holds; empty = no table
  bool installed_ = false;  // the table exists (as far as we know)
  bool stateSaved_ = false;
  int batches_ = 0;
};

// The cleanup command's part on Linux: removes our table and the state file
// in dataDir's folder. Needs root (nftables); `nft` null opens libnftables.
base::Error Cleanup(const std::string& dataDir, const LogFn& log, Nft* nft = nullptr);

}  // namespace rr::linuxfw
