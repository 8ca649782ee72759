/*
 * Drives pfctl and dnctl so that the pf anchor, the dummynet pipes and the pf reference match what
 * the backend wants, and takes them down again. reconcile brings pipes up before the rules that
 * use them; cleanup and removeLeftovers go the other way, emptying the anchor before deleting
 * pipes. The members hold what is believed to be installed and change only after a tool run
 * succeeded, so a failed step is seen as still open by a later call. saveState writes that belief
 * to disk between steps.
 */
#include "darwin/enforce.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace rr::darwin {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool blank(std::string_view s) { return std::all_of(s.begin(), s.end(), isSpace); }

// Whether pf no longer knows the reference (it was already given back).
// pfctl words it "token invalid" or "Token invalid", depending on where the
// check failed: the case does not matter. Used by releasePF and by the
// removal of an earlier run's leftovers alike.
bool tokenInvalid(const ToolResult& r) {
  auto says = [](std::string_view text) { return base::ToLower(text).find("token invalid") != std::string::npos; };
  // The phrase can appear in the tool's output or only in the runner's error, so both are
  // searched.
  return says(r.out) || (r.err && says(r.err.message()));
}

}  // namespace

std::string parseToken(std::string_view output) {
  // A "Token" without a colon and digits after it is passed over and the search resumes one
  // character on. In "Token list, Token : 1234" the first hit stops at "l" and the second yields
  // "1234".
  for (size_t at = output.find("Token"); at != std::string_view::npos; at = output.find("Token", at + 1)) {
    size_t i = at + 5;
    while (i < output.size() && isSpace(output[i])) ++i;
    if (i >= output.size() || output[i] != ':') continue;
    ++i;
    while (i < output.size() && isSpace(output[i])) ++i;
    size_t start = i;
    while (i < output.size() && isDigit(output[i])) ++i;
    if (i > start) return std::string(output.substr(start, i - start));
  }
  return {};
}

std::string numberList(const std::vector<int>& nums) { return fmt::format("[{}]", fmt::join(nums, " ")); }

Enforcer::Enforcer(base::Runner& run, std::string anchor, std::string statePath, LogFn log, PipeTable pipes,
                   base::FileSystem& fs)
    : run_(run), anchor_(std::move(anchor)), log_(log), pipes_(std::move(pipes)), state_(std::move(statePath), log, fs) {}

void Enforcer::logf(std::string_view level, std::string_view message) const {
  if (log_) log_(level, message);
}

ToolResult Enforcer::pfctl(const base::ContextPtr& ctx, std::optional<std::string_view> input,
                           const std::vector<std::string>& args) {
  base::CommandResult r = run_.Run(ctx, kPfctlPath, args, input);
  // Both streams are joined because callers search this text, for the token or for "token
  // invalid", whichever stream it was printed on.
  return {r.out + r.err, r.error};
}

ToolResult Enforcer::dnctl(const base::ContextPtr& ctx, const std::vector<std::string>& args) {
  base::CommandResult r = run_.Run(ctx, kDnctlPath, args);
  return {r.out + r.err, r.error};
}

ToolResult Enforcer::loadAnchor(const base::ContextPtr& ctx, std::string_view text) {
  // "-f -" makes pfctl read the rules from standard input, which is why the text travels as input
  // and not as an argument.
  return pfctl(ctx, text, {"-q", "-a", anchor_, "-f", "-"});
}

ToolResult Enforcer::flushTables(const base::ContextPtr& ctx) {
  return pfctl(ctx, std::nullopt, {"-q", "-a", anchor_, "-F", "Tables"});
}

base::Error Enforcer::reconcile(const base::ContextPtr& ctx, const std::vector<PipeWant>& wanted, AnchorInput input) {
  std::vector<base::Error> errs;

  // Pipes first, and on record before any rule refers to them.
  PipePlan plan = pipes_.plan(wanted);
  if (!plan.unplaced.empty()) {
    errs.push_back(base::Errorf("no free dummynet pipe numbers for {} limit pipe(s)", plan.unplaced.size()));
  }
  for (const PipeOp& op : plan.ops) {
    ToolResult r = dnctl(ctx, op.conf.args(op.num));
    if (r.err) {
      // A pipe that failed is not recorded, so the anchor rendered below gets no rule for it from
      // this operation. The other pipes still go ahead.
      errs.push_back(r.err);
      continue;
    }
    pipes_.record(op.num, op.key, op.conf);
  }
  saveState();

  // The anchor, reloaded only when its text changed; rules only for pipes
  // that are configured.
  input.pipes = pipes_.configured();
  Anchor rendered = renderAnchor(input);
  // After a failed load loaded_ keeps the old text, so the next call sees a difference and loads
  // again.
  if (rendered.text != loaded_) {
    ToolResult r = loadAnchor(ctx, rendered.text);
    if (r.err) {
      errs.push_back(r.err);
    } else {
      loaded_ = std::move(rendered.text);
      // Must change together with loaded_: the deletion below relies on it to know which pipes pf
      // still refers to.
      loadedPipes_ = std::move(rendered.pipes);
      if (!loaded_.empty()) everLoaded_ = true;
    }
  }

  // Also reached when the anchor text did not change, so a failed enable is tried again on the
  // next call.
  if (!loaded_.empty() && !enabled_) {
    if (base::Error err = enablePF(ctx)) errs.push_back(err);
    // Puts the new token on record at once; a crash before this point would leave a reference
    // nobody can give back.
    saveState();
  }

  // Pipes no longer wanted go once the loaded anchor stops using them.
  std::vector<int> drop;
  for (int num : plan.unwanted) {
    // If the new anchor failed to load, the old one may still send traffic to pipe 52000; it is
    // then in loadedPipes_ and stays for now.
    if (loadedPipes_.count(num) == 0) drop.push_back(num);
  }
  if (!drop.empty()) {
    Deleted d = deletePipes(ctx, drop);
    // Only numbers really deleted are dropped from the table; one whose deletion failed stays
    // there and so holds back the release of pf below.
    for (int num : d.nums) pipes_.unconfigure(num);
    if (d.err) errs.push_back(d.err);
  }

  if (loaded_.empty() && pipes_.numbers().empty() && enabled_) {
    if (base::Error err = releasePF(ctx)) errs.push_back(err);
  }
  saveState();
  return base::Join(std::move(errs));
}

base::Error Enforcer::enablePF(const base::ContextPtr& ctx) {
  ToolResult r = pfctl(ctx, std::nullopt, {"-E"});
  if (r.err) return r.err;
  // Set before the token is looked at: pf is enabled even when no token was printed, and without
  // this each reconcile would run "pfctl -E" again.
  enabled_ = true;
  token_ = parseToken(r.out);
  if (token_.empty()) logf("warn", "pfctl -E printed no token; pf will stay enabled after the engine stops");
  return {};
}

base::Error Enforcer::releasePF(const base::ContextPtr& ctx) {
  if (!enabled_) return {};
  if (token_.empty()) {
    enabled_ = false;  // nothing to give back: pf stays enabled
    return {};
  }
  ToolResult r = pfctl(ctx, std::nullopt, {"-X", token_});
  // On any other failure enabled_ and token_ stay set, so the token remains on record and a later
  // call can try again.
  if (r.err && !tokenInvalid(r)) return r.err;
  enabled_ = false;
  token_.clear();
  return {};
}

base::Error Enforcer::cleanup(const base::ContextPtr& ctx) {
  std::vector<base::Error> errs;
  ToolResult emptied = loadAnchor(ctx, "");
  if (emptied.err) {
    errs.push_back(emptied.err);
  } else {
    loaded_.clear();
    loadedPipes_.clear();
  }
  // Loading empty rules does not clear tables, so they are flushed whenever this engine ever
  // loaded an anchor, even if it is empty by now.
  if (everLoaded_) {
    if (ToolResult r = flushTables(ctx); r.err) errs.push_back(r.err);
  }
  // While the anchor is not emptied its rules may still use the pipes.
  std::vector<int> nums = pipes_.numbers();
  if (!nums.empty() && !emptied.err) {
    Deleted d = deletePipes(ctx, nums);
    for (int num : d.nums) pipes_.unconfigure(num);
    if (d.err) errs.push_back(d.err);
  }
  if (base::Error err = releasePF(ctx)) errs.push_back(err);
  base::Error all = base::Join(std::move(errs));
  if (all) {
    saveState();  // what remains is on record for the next start
  } else {
    removeState();
  }
  return all;
}

Enforcer::Deleted Enforcer::deletePipes(const base::ContextPtr& ctx, const std::vector<int>& nums) {
  Deleted out;
  if (nums.empty()) return out;
  ToolResult all = dnctl(ctx, deleteArgs(nums));
  if (!all.err) {
    out.nums = nums;
    std::sort(out.nums.begin(), out.nums.end());
    return out;
  }
  std::vector<std::pair<int, base::Error>> failed;
  // Retrying a single number would only repeat the command that just failed, so its error is
  // reused.
  if (nums.size() == 1) {
    failed.emplace_back(nums[0], all.err);
  } else {
    for (int num : nums) {
      ToolResult one = dnctl(ctx, deleteArgs({num}));
      if (one.err) {
        failed.emplace_back(num, one.err);
      } else {
        out.nums.push_back(num);
      }
    }
  }
  // A failure may only mean that the pipe is missing. If 52001 of 52000 to 52002 fails alone and a
  // trustworthy listing lacks it, all three count as deleted; without such a listing its error
  // stands.
  if (!failed.empty()) {
    Listing listing = listPipes(ctx);
    if (listing.trustworthy) {
      std::vector<std::pair<int, base::Error>> still;
      for (auto& f : failed) {
        if (std::binary_search(listing.nums.begin(), listing.nums.end(), f.first)) {
          still.push_back(std::move(f));
        } else {
          out.nums.push_back(f.first);  // it was already gone
        }
      }
      failed = std::move(still);
    }
  }
  // Numbers found to be already gone were appended last, so the order has to be restored.
  std::sort(out.nums.begin(), out.nums.end());
  std::vector<base::Error> errs;
  for (const auto& [num, err] : failed) errs.push_back(base::Wrapf(err, "deleting dummynet pipe {}: {}", num, err));
  out.err = base::Join(std::move(errs));
  return out;
}

Enforcer::Listing Enforcer::listPipes(const base::ContextPtr& ctx) {
  ToolResult r = dnctl(ctx, {"list"});
  Listing out;
  if (r.err) return out;
  out.nums = parseDnctlPipes(r.out);
  // Output that is not blank yet yields no number is in an unknown form. Taking it as an empty
  // list would make existing pipes look deleted.
  out.trustworthy = !out.nums.empty() || blank(r.out);
  return out;
}

std::vector<int> Enforcer::checkPipes(const base::ContextPtr& ctx) {
  std::vector<int> recorded = pipes_.numbers();
  if (recorded.empty()) return {};
  Listing listing = listPipes(ctx);
  // An unusable listing proves nothing, so no pipe loses its configuration because of it.
  if (!listing.trustworthy) return {};
  std::vector<int> gone;
  for (int num : recorded) {
    if (!std::binary_search(listing.nums.begin(), listing.nums.end(), num)) {
      pipes_.forgetConf(num);
      gone.push_back(num);
    }
  }
  return gone;
}

void Enforcer::saveState() {
  SavedState s{anchor_, token_, pipes_.numbers()};
  // Any one of the three is enough: pipes alone count, which covers the time between configuring
  // them and loading the anchor. A reference without a token does not count, as there is nothing
  // to hand back.
  const bool installed = !loaded_.empty() || !token_.empty() || !s.pipes.empty();
  state_.save(s, installed);
}

void Enforcer::removeState() { state_.remove(); }

void Enforcer::recover(const base::ContextPtr& ctx) {
  if (base::Error err = removeLeftovers(ctx, false)) {
    logf("warn", fmt::format("removing what an earlier run left installed: {}", err));
  }
}

base::Error Enforcer::removeLeftovers(const base::ContextPtr& ctx, bool strict) {
  std::vector<base::Error> errs;
  std::optional<SavedState> saved;
  if (!state_.path().empty()) {
    base::Result<std::optional<SavedState>> read = readStateFile(state_.path());
    if (!read.ok()) {
      // An unreadable file is treated like a missing one: saved stays empty, and pipes can still
      // be found through the listing below.
      logf("warn", fmt::format("ignoring unreadable {}", state_.path()));
    } else {
      saved = std::move(*read);
    }
  }

  ToolResult emptied = loadAnchor(ctx, "");
  if (emptied.err) {
    if (strict) {
      errs.push_back(base::Wrapf(emptied.err, "emptying anchor {}: {}", anchor_, emptied.err));
    } else {
      // Not strict, this alone is no error, but it becomes one below if there are pipes that must
      // be kept because of it.
      logf("debug", fmt::format("emptying anchor {}: {}", anchor_, emptied.err));
    }
  }
  if (saved || strict) {
    if (ToolResult r = flushTables(ctx); r.err) logf("debug", fmt::format("flushing tables of {}: {}", anchor_, r.err));
  }

  // Every pipe of the backend's range goes, recorded or not.
  const int lo = pipes_.base();
  const int hi = pipes_.base() + pipes_.count() - 1;
  std::vector<int> nums;
  auto add = [&](int num) {
    // Numbers come from the file and from the listing, so duplicates and foreign pipes are
    // filtered out. With base 52000 and 4096 numbers, 52000 to 56095 pass and 60000 is left alone.
    if (num >= lo && num <= hi && std::find(nums.begin(), nums.end(), num) == nums.end()) nums.push_back(num);
  };
  if (saved) {
    for (int num : saved->pipes) add(num);
  }
  ToolResult listed = dnctl(ctx, {"list"});
  // Without a listing the pipes named in the state file are still deleted.
  if (listed.err) {
    logf("debug", fmt::format("listing dummynet pipes: {}", listed.err));
  } else {
    for (int num : parseDnctlPipes(listed.out)) add(num);
  }
  std::sort(nums.begin(), nums.end());
  if (!nums.empty()) {
    // Rules that may still be loaded could refer to these pipes, so they are kept and reported.
    if (emptied.err) {
      errs.push_back(base::Errorf("kept dummynet pipes {}: the anchor could not be emptied", numberList(nums)));
    } else {
      Deleted d = deletePipes(ctx, nums);
      if (d.err) errs.push_back(d.err);
      if (!d.nums.empty()) {
        logf("info", fmt::format("deleted dummynet pipes left by an earlier run: {}", numberList(d.nums)));
      }
    }
  }

  // The token was read from a file, so its form is checked before it becomes a pfctl argument.
  if (saved && isToken(saved->token)) {
    ToolResult r = pfctl(ctx, std::nullopt, {"-X", saved->token});
    if (r.err && !tokenInvalid(r)) {
      errs.push_back(base::Wrapf(r.err, "releasing the pf reference {}: {}", saved->token, r.err));
    }
  }

  base::Error all = base::Join(std::move(errs));
  // After an error the file stays, so that the next start or cleanup still knows the pipes and the
  // token. A strict run that succeeds removes even a file that could not be read.
  if ((saved || strict) && !all) removeState();
  return all;
}

}  // namespace rr::darwin
