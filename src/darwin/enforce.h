// The enforcer: everything the backend installs in the system (the pf
// anchor, the dummynet pipes of its number range, one reference on pf's
// enabled state), applied in an order that never leaves a rule pointing at a
// missing pipe, recorded in the state file (enforce_state.h) so a crashed
// engine's leftovers can be removed, removed on close, and watched for pipes
// someone else deleted.
//
// Installed state moves: nothing -> pipes configured (recorded) -> anchor
// loaded -> pf reference taken -> ... -> anchor emptied -> pipes deleted ->
// reference released -> state file removed. Wherever a crash would leave
// something behind, the state file says so.
//
// Every operation runs each of its steps even after a failure and reports
// the failures together (one per line). Tool output is standard output
// followed by standard error. A token that is not all digits never reaches
// pfctl.
//
// Thread safety: none. The enforcer belongs to the backend; every call must
// hold the backend's enforcement lock (taken before its state lock), so
// enforcer operations never overlap.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "darwin/enforce_state.h"
#include "darwin/pf_anchor.h"
#include "darwin/pipes.h"
#include "darwin/runner.h"

namespace rr::darwin {

// Output (standard output, then standard error) and failure of one tool run.
struct ToolResult {
  std::string out;
  base::Error err;
};

// The pf reference token in "pfctl -E" output: the digits after the first
// "Token", optional white space, ":" and optional white space; "" when none.
std::string parseToken(std::string_view output);

// Numbers as "[1 2 3]".
std::string numberList(const std::vector<int>& nums);

class Enforcer {
 public:
  // `run` and `fs` must outlive the enforcer. An empty statePath keeps no
  // state file; the state file is written through `fs`.
  Enforcer(base::Runner& run, std::string anchor, std::string statePath, LogFn log, PipeTable pipes,
           base::FileSystem& fs = base::OSFileSystem());

  // Configures the wanted pipes, records them, loads the anchor rendered from
  // `input` (with input.pipes set to the configured pipes) when its text
  // changed, takes a pf reference while the anchor is not empty, deletes the
  // pipes no longer wanted once the loaded anchor no longer uses them, and
  // gives the reference back when nothing is installed.
  base::Error reconcile(const base::ContextPtr& ctx, const std::vector<PipeWant>& wanted, AnchorInput input);

  // "pfctl -E": takes a reference and keeps its token (a warning when none
  // was printed: pf then stays enabled after the engine stops).
  base::Error enablePF(const base::ContextPtr& ctx);
  // "pfctl -X TOKEN": gives the reference back; a token pf no longer knows
  // ("token invalid") counts as given back.
  base::Error releasePF(const base::ContextPtr& ctx);

  // Removes everything (on close): empties the anchor, flushes its tables,
  // deletes the pipes once the anchor is empty, releases pf. The state file
  // is removed when all of it worked, else it keeps what remains.
  base::Error cleanup(const base::ContextPtr& ctx);

  struct Deleted {
    std::vector<int> nums;  // ascending
    base::Error err;
  };
  // Deletes the pipes in one dnctl run, retrying each alone when that
  // fails; a number that still fails but is missing from a trustworthy
  // listing was already gone and counts as deleted.
  Deleted deletePipes(const base::ContextPtr& ctx, const std::vector<int>& nums);

  struct Listing {
    std::vector<int> nums;
    bool trustworthy = false;  // the run worked and its output had the form
  };
  Listing listPipes(const base::ContextPtr& ctx);

  // The recorded pipes that no longer exist, ascending; each loses its
  // recorded configuration (its number stays, so the next reconciliation
  // configures it again). Nothing without a trustworthy listing.
  std::vector<int> checkPipes(const base::ContextPtr& ctx);

  // Writes the state file while something is installed, removes it when
  // nothing is.
  void saveState();
  void removeState();

  // At start-up: removeLeftovers, not strict; a failure is logged.
  void recover(const base::ContextPtr& ctx);
  // Removes what an earlier run left: the anchor's rules and tables, every
  // pipe of the state file and of dnctl's listing in the backend's range,
  // the state file's pf reference. `strict` (the cleanup command) makes a
  // failure to empty the anchor an error and flushes the tables even
  // without a state file.
  base::Error removeLeftovers(const base::ContextPtr& ctx, bool strict);

  const std::string& anchor() const { return anchor_; }
  const std::string& statePath() const { return state_.path(); }
  const std::string& loaded() const { return loaded_; }
  const std::set<int>& loadedPipes() const { return loadedPipes_; }
  bool everLoaded() const { return everLoaded_; }
  bool enabled() const { return enabled_; }
  const std::string& token() const { return token_; }
  const PipeTable& pipes() const { return pipes_; }

 private:
  ToolResult pfctl(const base::ContextPtr& ctx, std::optional<std::string_view> input,
                   const std::vector<std::string>& args);
  ToolResult dnctl(const base::ContextPtr& ctx, const std::vector<std::string>& args);
  // Loads `text` into the anchor (empty text empties it).
  ToolResult loadAnchor(const base::ContextPtr& ctx, std::string_view text);
  ToolResult flushTables(const base::ContextPtr& ctx);
  void logf(std::string_view level, std::string_view message) const;

  base::Runner& run_;
  const std::string anchor_;
  LogFn log_;
  PipeTable pipes_;
  StateFile state_;
  std::string loaded_;          // anchor text last loaded; "" = nothing
  std::set<int> loadedPipes_;   // the pipes that text refers to
  bool everLoaded_ = false;     // a non-empty anchor was loaded at least once
  bool enabled_ = false;        // we hold a pf enable reference
  std::string token_;           // its token; "" when none was printed
};

}  // namespace rr::darwin
