// Process identity: ps output parsing and the cache that turns the process
// ids and short names the tools print into full Proc records (executable
// path, user, start time).
//
// Thread safety: the free functions are thread-safe. ProcResolver is
// internally locked; Resolve runs ps without holding its lock, so Lookup,
// Sweep and LastError never wait for a tool.
#ifndef RR_DARWIN_PROCS_H_
#define RR_DARWIN_PROCS_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/records.h"
#include "darwin/runner.h"

namespace rr::darwin {

// One line of "ps -o pid=,user=,lstart=,comm=".
struct PsInfo {
  int pid = 0;
  std::string user;
  base::Time start;  // zero time when unreadable
  std::string comm;  // usually an absolute path; may hold spaces

  friend bool operator==(const PsInfo&, const PsInfo&) = default;
};

// Parses ps output; a later line for the same id replaces an earlier one.
// Lines that are not "pid user Www Mmm d hh:mm:ss yyyy command" are skipped.
std::map<int, PsInfo> parsePs(std::string_view out);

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

// The ps arguments for one batch of ids.
std::vector<std::string> psArgs(const std::vector<int>& pids);

class ProcResolver {
 public:
  static constexpr size_t kBatch = 64;
  static constexpr base::Duration kBackoff = std::chrono::seconds(30);
  using ExecPathFunc = std::function<std::string(int pid)>;

  // `run` and `clock` must outlive the resolver.
  ProcResolver(Runner& run, ExecPathFunc execPath = sysExecPath, const base::Clock& clock = base::SystemClock());

  // Resolves, through ps, the ids that have no entry yet or whose tool name
  // no longer agrees with the entry's (the id was reused). Does nothing while
  // backing off after a ps failure.
  void Resolve(const base::ContextPtr& ctx, const std::map<int, std::string>& names);

  // The cached identity of the process when the tool's name agrees with the
  // entry's (equal up to a prefix, or either empty), else a bare Proc with
  // only the id and the given name. Never runs a tool.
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
  };

  Runner& run_;
  const ExecPathFunc execPath_;
  const base::Clock& now_;
  // Lock order: mu_ is a leaf; it is never held while a tool runs or while
  // another lock is taken.
  mutable std::mutex mu_;
  std::unordered_map<int, ProcEntry> entries_;
  std::chrono::steady_clock::time_point failUntil_{};
  base::Error err_;
};

}  // namespace rr::darwin

#endif  // RR_DARWIN_PROCS_H_
