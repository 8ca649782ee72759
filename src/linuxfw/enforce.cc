/*
 * Carries rendered rulesets into the kernel through an Nft and keeps the state file in step with
 * them. A reconciliation compares the wanted ruleset with loaded_, which changes only after a
 * batch has succeeded, so it describes the last known table. installed_ and stateSaved_ carry what
 * is known of the table and the file between calls. The file is written before a table is loaded
 * and removed after the table is gone.
 */
#include "linuxfw/enforce.h"

#include "base/atomic_file.h"

namespace rr::linuxfw {

namespace {
constexpr size_t kMaxStateBytes = 1 << 20;
}  // namespace

// A failed encoding yields empty text, not an error.
std::string encodeState(const SavedState& s) { return base::json::Encode(s).value_or(std::string()); }

base::Result<SavedState> decodeState(std::string_view text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Errorf("not a JSON object");
  SavedState s;
  if (base::Error err = base::json::FromValue(*v, s)) return err;
  return s;
}

std::string statePathFor(const std::string& dataDir) {
  return dataDir.empty() ? std::string() : dataDir + "/" + kStateFileName;
}

Enforcer::Enforcer(Nft& nft, std::string statePath, LogFn log, base::FileSystem& fs)
    : nft_(nft), statePath_(std::move(statePath)), log_(std::move(log)), fs_(fs) {}

base::Error Enforcer::run(std::string_view batch) {
  ++batches_;
  return nft_.Run(batch);
}

base::Error Enforcer::saveState() {
  // Once written, the file is not written again until removeState clears the flag, so later full
  // loads cost no disk write.
  if (statePath_.empty() || stateSaved_) return {};
  const size_t slash = statePath_.find_last_of('/');
  // A path without a slash, or with its only slash in front, has no folder to create.
  if (slash != std::string::npos && slash > 0) {
    if (base::Error err = fs_.MkdirAll(statePath_.substr(0, slash), 0700)) return err;
  }
  SavedState s;
  s.table = std::string(kFamily) + " " + std::string(kTable);
  if (base::Error err = base::WriteFileAtomic(fs_, statePath_, encodeState(s), 0600, true)) return err;
  stateSaved_ = true;
  return {};
}

base::Error Enforcer::removeState() {
  if (statePath_.empty()) return {};
  base::Error err = fs_.Remove(statePath_);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (err && base::Is(err, base::ErrNotExist)) err = {};
  if (!err) stateSaved_ = false;
  return err;
}

base::Error Enforcer::reconcile(const FwInput& in) {
  Ruleset want = render(in);
  if (want.empty()) {
    if (!installed_) return {};
    return cleanup();
  }
  // Equal shapes mean the same sets in the same order and the same rules, which updateBatch relies
  // on.
  if (installed_ && want.shape() == loaded_.shape()) {
    const std::string update = updateBatch(loaded_, want);
    // Also empty when elements only changed places: loaded_ then keeps the old order, which
    // describes the same sets.
    if (update.empty()) return {};
    base::Error err = run(update);
    if (!err) {
      loaded_ = std::move(want);
      return {};
    }
    // The table was changed behind our back (or an element clashed): load
    // it whole.
    if (log_) log_("warn", "updating the rule sets failed, reloading the table: " + err.message());
  }
  // Recorded before the table exists, so a crash never leaves it unrecorded.
  if (base::Error err = saveState()) {
    // Not fatal: the rules are loaded anyway, and stateSaved_ stays false, so the next full load
    // tries again.
    if (log_) log_("warn", "writing the enforcer's state file: " + err.message());
  }
  // On failure loaded_ and installed_ stay as they were, so the next call compares with the last
  // ruleset that loaded.
  if (base::Error err = run(want.batch())) return err;
  installed_ = true;
  loaded_ = std::move(want);
  return {};
}

base::Error Enforcer::cleanup() {
  // If this fails the state file stays, still recording a table that may exist.
  if (base::Error err = run(removeBatch())) return err;
  installed_ = false;
  loaded_ = Ruleset();
  return removeState();
}

base::Error Enforcer::removeLeftovers(bool strict) {
  base::Error stateErr;
  if (!statePath_.empty()) {
    base::Result<std::string> text = fs_.ReadFile(statePath_);
    if (text.ok()) {
      if (text->size() > kMaxStateBytes || !decodeState(*text).ok()) {
        stateErr = base::Errorf("the state file {} does not decode; our table is removed all the same", statePath_);
      }
    } else if (!base::Is(text.error(), base::ErrNotExist)) {
      stateErr = text.error();
    }
  }
  if (stateErr && log_) log_("warn", stateErr.message());
  // The table's name is ours alone: removing it is right with or without a
  // record of it.
  if (base::Error err = run(removeBatch())) return err;
  installed_ = false;
  loaded_ = Ruleset();
  stateSaved_ = true;  // whatever is on disk goes
  if (base::Error err = removeState()) return err;
  // Reached only once the table and the file are removed: a strict error here is about the file's
  // content or reading it.
  return strict ? stateErr : base::Error();
}

base::Error Cleanup(const std::string& dataDir, const LogFn& log, Nft* nft) {
  std::unique_ptr<Nft> own;
  if (!nft) {
    base::Result<std::unique_ptr<Nft>> opened = OpenNft();
    if (!opened.ok()) return opened.error();
    own = std::move(*opened);
    nft = own.get();
  }
  // The enforcer only refers to the Nft; `own` is declared before it and so is destroyed after it.
  Enforcer enf(*nft, statePathFor(dataDir), log);
  return enf.removeLeftovers(true);
}

}  // namespace rr::linuxfw
