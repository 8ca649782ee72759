// Process identity: ps output parsing and the cache that turns the process
// ids and short names the tools print into full Proc records (executable
// path, user, start time).
//
// Thread safety: the free functions are thread-safe. ProcResolver is
// internally locked; Resolve runs ps without holding its lock, so Lookup,
// Sweep and LastError never wait for a tool.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/records.h"
#include "darwin/nettop.h"
#include "darwin/runner.h"
#include "monitor/sock_row.h"

namespace rr::darwin {

// One line of "ps -o pid=,user=,lstart=,comm=".
struct PsInfo {
  int pid = 0;
  std::string user;
  base::Time start;  // zero time when unreadable
  std::string comm;  // usually an absolute path; may hold spaces

  friend bool operator==(const PsInfo&, const PsInfo&) = default;
};

// Parses ps output. Lines that are not "pid user Www Mmm d hh:mm:ss yyyy
// command" are skipped. A command may hold a line break and so print lines
// that look like other processes' lines, but only after its own: the first
// line of an id stands, and the ids printed more than once are appended to
// `repeated` (each once) when it is given.
std::map<int, PsInfo> parsePs(std::string_view out, std::vector<int>* repeated = nullptr);

struct CutFields {
  std::vector<std::string_view> fields;
  std::string_view rest;  // after the n-th field, starting with its separator
};
// Up to n fields separated by runs of spaces and tabs, and the rest of the
// line after them (empty when the line ended first).
CutFields cutFields(std::string_view line, size_t n);

// The C locale's long date, "Mon Dec 1 09:05:03 2025", in local time.
bool parseLstart(std::string_view text, base::Time& out);

// Whether a ps failure only means that none of the listed processes exists.
bool psFoundNothing(const base::Error& err);

// The executable path of a process from the kernel, or "" when it cannot be
// had (no such process, no permission).
std::string sysExecPath(int pid);
// The path in a kern.procargs2 answer: a 4-byte argument count, then the
// executable path ending in a zero byte. "" when malformed.
std::string procArgsPath(std::string_view answer);

// Whether `tool`, a process name as nettop or lsof print it, names the
// process `proc`: it is the last element of the process's path (its name
// when it has none), whole or cut to kCommandNameCut characters or more.
bool toolNameMatches(std::string_view tool, const core::Proc& proc);

// The ps arguments for one batch of ids.
std::vector<std::string> psArgs(const std::vector<int>& pids);

class ProcResolver {
 public:
  static constexpr size_t kBatch = 64;
  static constexpr base::Duration kBackoff = std::chrono::seconds(30);
  using ExecPathFunc = std::function<std::string(int pid)>;

  // `run` and `clock` must outlive the resolver.
  ProcResolver(base::Runner& run, ExecPathFunc execPath = sysExecPath, const base::Clock& clock = base::SystemClock());

  // Resolves, through ps, the ids that have no entry yet or whose tool name
  // no longer agrees with the entry's (the id was reused). Does nothing while
  // backing off after a ps failure. Lines ps prints for ids it was not asked
  // about are ignored; an id printed twice is asked about again alone, where
  // its first line is its own (see TakeRepeated).
  void Resolve(const base::ContextPtr& ctx, const std::map<int, std::string>& names);
  // Resolve for the processes of an observation's rows (a process's rows
  // come together), each under the name its first row shows. When every
  // row's process is known by its name, as in steady state, nothing is
  // built and no tool runs.
  void ResolveRows(const base::ContextPtr& ctx, const std::vector<monitor::SockRow>& rows);

  // Settles the owners of a nettop sample's rows (settleOwners) with this
  // table, resolving the ids its lines name first; returns how many rows
  // were dropped because their owner stays in doubt.
  size_t Settle(const base::ContextPtr& ctx, std::vector<monitor::SockRow>& rows,
                const std::vector<OwnerLine>& owners);

  // What the cache says of the claim that the process `pid` is named
  // `tool`: unknown when ps did not report the process, confirmed when
  // toolNameMatches, else refuted. Never runs a tool.
  Claim Check(int pid, std::string_view tool) const;

  // The ids ps printed more than one line for since the last call; clears
  // them.
  std::vector<int> TakeRepeated();

  // The cached identity of the process when the tool's name agrees with the
  // entry's (equal up to a prefix, or either empty) or names the process ps
  // reported (toolNameMatches), else a bare Proc with only the id and the
  // given name. Never runs a tool.
  core::Proc Lookup(int pid, std::string_view name);
  // Lookup writing into `out`, reusing its storage.
  void LookupInto(int pid, std::string_view name, core::Proc& out);

  // A Proc from one ps line and the tool's name for the process.
  core::Proc procFrom(const PsInfo& info, std::string_view tool) const;

  // Forgets entries not used for longer than maxAge.
  void Sweep(base::Duration maxAge);

  // The ps failure not reported yet, if any; clears it.
  base::Error LastError();

  // Number of cached entries.
  size_t Size() const;

 private:
  struct ProcEntry {
    core::Proc proc;
    std::string tool;
    std::chrono::steady_clock::time_point seen;
    bool reported = false;  // ps reported the process (proc is not bare)

    // Whether a tool's name for the process fits this entry.
    bool fits(std::string_view name) const;
  };

  Claim check(int pid, std::string_view tool) const REQUIRES(mu_);
  // One ps run for `batch`; its lines for the batch's ids, the first of
  // each. False on a real failure (recorded for LastError).
  bool runPs(const base::ContextPtr& ctx, const std::vector<int>& batch, std::map<int, PsInfo>& infos);

  base::Runner& run_;
  const ExecPathFunc execPath_;
  const base::Clock& now_;
  // Lock order: mu_ is a leaf; it is never held while a tool runs or while
  // another lock is taken.
  mutable base::Mutex mu_;
  std::unordered_map<int, ProcEntry> entries_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point failUntil_ GUARDED_BY(mu_){};
  base::Error err_ GUARDED_BY(mu_);
  std::vector<int> repeated_ GUARDED_BY(mu_);
};

}  // namespace rr::darwin
