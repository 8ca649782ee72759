/*
 * Resolves process ids named by other tools into process records by asking ps, and caches them by
 * pid. Resolve picks the ids that are not cached under a fitting name, runPs and parsePs fetch
 * their lines, and procFrom builds the records. Lookups read only the cache, so the ids must be
 * resolved first to get more than the bare name. mu_ guards the cache, the backoff time, the last
 * error and the list of repeated ids, and it is not held while ps or the executable path lookup
 * runs. After a failed ps run, resolving pauses for kBackoff and existing entries keep being
 * served.
 */
#include "darwin/procs.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#ifdef __APPLE__
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"

namespace rr::darwin {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The digit check comes first because from_chars alone would accept "-5" and stop quietly at the x
// of "12x". A value too large for int also fails.
bool parseInt(std::string_view s, int& v) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Whether one of the names is a prefix of the other (or either is empty):
// the tools shorten long process names.
bool namesAgree(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  return a.size() <= b.size() ? b.substr(0, a.size()) == a : a.substr(0, b.size()) == b;
}

// "/usr/bin/" gives "bin", "/" gives an empty string, and a path without a slash comes back whole.
std::string_view lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Splits off the first n blank-separated words and leaves the remainder uncut, leading blanks
// included. "12 root  /bin/a b" with n = 2 gives "12", "root" and the rest "  /bin/a b". A line
// with too few words returns those found and an empty rest, so callers must check the count.
CutFields cutFields(std::string_view line, size_t n) {
  CutFields out;
  size_t i = 0;
  while (out.fields.size() < n) {
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size()) return CutFields{std::move(out.fields), {}};
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    out.fields.push_back(line.substr(start, i - start));
  }
  out.rest = line.substr(i);
  return out;
}

// Reads the five words of a ps start time as local time; out is written only on success. Runs of
// blanks are fine, as in "Jan  5", but anything after the year, even a blank, is refused. The
// weekday must be a known name but is not compared with the date.
bool parseLstart(std::string_view text, base::Time& out) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  CutFields f = cutFields(text, 5);
  if (f.fields.size() != 5 || !f.rest.empty()) return false;
  if (std::find(kDays.begin(), kDays.end(), f.fields[0]) == kDays.end()) return false;
  auto m = std::find(kMonths.begin(), kMonths.end(), f.fields[1]);
  if (m == kMonths.end()) return false;
  int month = static_cast<int>(m - kMonths.begin()) + 1;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (f.fields[2].size() > 2 || !parseInt(f.fields[2], day)) return false;
  std::string_view clock = f.fields[3];
  // The length test must come first, since it makes the fixed positions below valid. It also
  // demands two digits per part, so "9:03:07" is refused.
  if (clock.size() != 8 || clock[2] != ':' || clock[5] != ':' || !parseInt(clock.substr(0, 2), hh) ||
      !parseInt(clock.substr(3, 2), mm) || !parseInt(clock.substr(6, 2), ss)) {
    return false;
  }
  if (f.fields[4].size() != 4 || !parseInt(f.fields[4], year)) return false;
  if (day < 1 || day > daysIn(year, month) || hh > 23 || mm > 59 || ss > 59) return false;
  out = base::Time::LocalDate(year, month, day, hh, mm, ss);
  return true;
}

std::map<int, PsInfo> parsePs(std::string_view out, std::vector<int>* repeated) {
  std::map<int, PsInfo> result;
  std::string_view rest = out;
  while (!rest.empty()) {
    std::string_view line = base::CutLine(rest);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Seven words are the pid, the user and the five of the start time. The command comes last and
    // uncut because it may contain blanks.
    CutFields f = cutFields(line, 7);
    if (f.fields.size() != 7) continue;
    PsInfo info;
    if (!parseInt(f.fields[0], info.pid)) continue;
    std::string_view comm = f.rest;
    while (!comm.empty() && isBlank(comm.front())) comm.remove_prefix(1);
    if (comm.empty()) continue;
    info.user.assign(f.fields[1]);
    std::string when = fmt::format("{} {} {} {} {}", f.fields[2], f.fields[3], f.fields[4], f.fields[5], f.fields[6]);
    // An unreadable start time does not discard the process; it is stored with an empty time.
    if (!parseLstart(when, info.start)) info.start = base::Time{};
    info.comm.assign(comm);
    // try_emplace keeps the first line for a pid and ignores later ones. Each such pid is noted
    // once in repeated, so the caller can ask about it again.
    auto [it, added] = result.try_emplace(info.pid, std::move(info));
    if (!added && repeated != nullptr && std::find(repeated->begin(), repeated->end(), it->first) == repeated->end()) {
      repeated->push_back(it->first);
    }
  }
  return result;
}

// ps exits with 1 when none of the requested ids exists. This is recognised from the error's text,
// so it depends on how the runner words its messages.
bool psFoundNothing(const base::Error& err) { return err && err.message().find("exit status 1") != std::string::npos; }

// The answer starts with a four-byte argument count, followed by the executable path up to a zero
// byte. An answer that is too short, has no terminator or has an empty path gives an empty string.
std::string procArgsPath(std::string_view answer) {
  if (answer.size() <= 4) return {};
  std::string_view rest = answer.substr(4);
  size_t zero = rest.find('\0');
  if (zero == std::string_view::npos || zero == 0) return {};
  return std::string(rest.substr(0, zero));
}

std::string sysExecPath(int pid) {
  if (pid <= 0) return {};
#ifdef __APPLE__
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  // The first call only asks for the size; the second fills the buffer and sets size to the length
  // actually written, to which the buffer is then cut.
  if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
  std::string buf(size, '\0');
  if (sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0) return {};
  buf.resize(size);
  return procArgsPath(buf);
#else
  // Linux: the kernel keeps the executable as the /proc/<pid>/exe link.
  std::string link = fmt::format("/proc/{}/exe", pid);
  std::array<char, 4096> buf{};
  ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without reporting it, so a completely filled buffer is treated as
  // failure rather than as a path.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
#endif
}

// Stricter than namesAgree: a shortened name counts only if it is at least kCommandNameCut long,
// because a brief prefix would fit many programs. An empty tool name never matches. The path's
// last element is used in preference to the stored name.
bool toolNameMatches(std::string_view tool, const core::Proc& proc) {
  if (tool.empty()) return false;
  std::string_view name = proc.path.empty() ? std::string_view(proc.name) : lastElement(proc.path);
  if (tool == name) return true;
  return tool.size() >= kCommandNameCut && tool.size() < name.size() && name.substr(0, tool.size()) == tool;
}

// The equals signs suppress the headers and -ww stops ps from cutting lines to a width. parsePs
// depends on this column order, with the command last.
std::vector<std::string> psArgs(const std::vector<int>& pids) {
  return {"-ww", "-o", "pid=,user=,lstart=,comm=", "-p", fmt::format("{}", fmt::join(pids, ","))};
}

ProcResolver::ProcResolver(base::Runner& run, ExecPathFunc execPath, const base::Clock& clock)
    : run_(run), execPath_(std::move(execPath)), now_(clock) {}

// Either the name the entry was stored under or the name ps reported may fit. An entry stored as
// "mdworker" fits "mdworker_shared" because one is a prefix of the other, so no new ps run is
// needed.
bool ProcResolver::ProcEntry::fits(std::string_view name) const {
  return namesAgree(tool, name) || (reported && toolNameMatches(name, proc));
}

// batch must be ascending, since it is searched by bisection, and mu_ must not be held, since it
// is taken here. Returns false only after a failed run has set the backoff and the error.
bool ProcResolver::runPs(const base::ContextPtr& ctx, const std::vector<int>& batch, std::map<int, PsInfo>& infos) {
  base::CommandResult r = run_.Run(ctx, kPsPath, psArgs(batch));
  std::vector<int> repeated;
  infos = parsePs(r.out, &repeated);
  // An error is tolerated if some lines could be parsed. Without any, it is excused only when the
  // output is blank and the message says that ps found no process.
  if (r.error && infos.empty()) {
    bool printedNothing = true;
    for (char c : r.out) printedNothing = printedNothing && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    if (!(printedNothing && psFoundNothing(r.error))) {
      base::MutexLock lock(mu_);
      failUntil_ = now_.Mono() + kBackoff;
      err_ = r.error;
      return false;
    }
  }
  // Lines for ids not asked about can only be forged by a command.
  std::erase_if(infos, [&](const auto& kv) { return !std::binary_search(batch.begin(), batch.end(), kv.first); });
  if (batch.size() > 1) {
    // A command with a line break can print a line for another id before
    // that process's own line. Alone, a process's first line is its own.
    for (int pid : repeated) {
      if (!std::binary_search(batch.begin(), batch.end(), pid)) continue;
      std::map<int, PsInfo> alone;
      // The recursion ends after one level, because a batch of one skips this block.
      if (!runPs(ctx, {pid}, alone)) return false;
      auto it = alone.find(pid);
      if (it != alone.end()) {
        infos[pid] = std::move(it->second);
      } else {
        // A process that no longer appears when asked about alone has its batch line dropped too,
        // since that line may not have been its own.
        infos.erase(pid);
      }
    }
  }
  if (!repeated.empty()) {
    base::MutexLock lock(mu_);
    for (int pid : repeated) {
      // The single-pid runs above may already have added the same pid, hence the check for
      // duplicates.
      if (std::find(repeated_.begin(), repeated_.end(), pid) == repeated_.end()) repeated_.push_back(pid);
    }
  }
  return true;
}

void ProcResolver::Resolve(const base::ContextPtr& ctx, const std::map<int, std::string>& names) {
  std::vector<int> ids;
  {
    base::MutexLock lock(mu_);
    if (now_.Mono() < failUntil_) return;
    for (const auto& [pid, name] : names) {
      auto it = entries_.find(pid);
      // An entry whose name no longer fits is asked about again, which catches a pid reused by
      // another program.
      if (it == entries_.end() || !it->second.fits(name)) ids.push_back(pid);
    }
  }
  // names is ordered, so ids are ascending.
  for (size_t first = 0; first < ids.size(); first += kBatch) {
    std::vector<int> batch(ids.begin() + static_cast<std::ptrdiff_t>(first),
                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kBatch)));
    std::map<int, PsInfo> infos;
    // Batches stored before the failure stay in the cache; the remaining ids are left for a later
    // call.
    if (!runPs(ctx, batch, infos)) return;
    // Build the records without the lock: procFrom may ask the kernel.
    std::vector<std::pair<int, ProcEntry>> made;
    made.reserve(batch.size());
    for (int pid : batch) {
      const std::string& tool = names.at(pid);
      ProcEntry e;
      auto info = infos.find(pid);
      if (info != infos.end()) {
        e.proc = procFrom(info->second, tool);
        e.reported = true;
      } else {
        // An id without a ps line is cached as well, under the tool's name and with reported left
        // unset. The same name then fits on the next call, so ps is not run for it each time.
        e.proc.pid = pid;
        e.proc.name = tool;
      }
      e.tool = tool;
      made.emplace_back(pid, std::move(e));
    }
    base::MutexLock lock(mu_);
    auto now = now_.Mono();
    for (auto& [pid, e] : made) {
      e.seen = now;
      entries_[pid] = std::move(e);
    }
  }
}

void ProcResolver::ResolveRows(const base::ContextPtr& ctx, const std::vector<monitor::SockRow>& rows) {
  {
    base::MutexLock lock(mu_);
    if (now_.Mono() < failUntil_) return;
    bool known = true;
    int lastPID = -1;
    for (const monitor::SockRow& r : rows) {
      // Only the first row of a run with the same pid is compared. This pass builds no map, so a
      // fully cached set of rows costs only lookups.
      if (r.pid == lastPID) continue;
      lastPID = r.pid;
      auto it = entries_.find(r.pid);
      if (it == entries_.end() || !it->second.fits(r.name)) {
        known = false;
        break;
      }
    }
    if (known) return;
  }
  std::map<int, std::string> names;
  int lastPID = -1;
  for (const monitor::SockRow& r : rows) {
    if (r.pid == lastPID) continue;
    lastPID = r.pid;
    // If a pid appears under several names, the first one is used.
    names.try_emplace(r.pid, r.name);
  }
  Resolve(ctx, names);
}

size_t ProcResolver::Settle(const base::ContextPtr& ctx, std::vector<monitor::SockRow>& rows,
                            const std::vector<OwnerLine>& owners) {
  // Only ids the cache does not know by the line's name are resolved; in
  // steady state there are none, and no map is built.
  std::map<int, std::string> names;
  {
    base::MutexLock lock(mu_);
    for (const OwnerLine& line : owners) {
      if (line.kind == OwnerLine::Kind::kEnd) continue;
      auto it = entries_.find(line.pid);
      if (it == entries_.end() || !it->second.fits(line.name)) names.try_emplace(line.pid, line.name);
    }
  }
  if (!names.empty()) Resolve(ctx, names);
  // One lock for every verdict: settleOwners calls out to nothing else.
  base::MutexLock lock(mu_);
  // The callback uses check rather than Check because the lock is already held.
  return settleOwners(rows, owners, [this](int pid, std::string_view name) {
    mu_.AssertHeld();  // called by settleOwners only, under the lock above
    return check(pid, name);
  });
}

Claim ProcResolver::Check(int pid, std::string_view tool) const {
  base::MutexLock lock(mu_);
  return check(pid, tool);
}

// The caller must hold mu_. An id that is not cached, or that ps did not report, yields kUnknown
// rather than kRefuted, because there is no evidence against the claim.
Claim ProcResolver::check(int pid, std::string_view tool) const {
  auto it = entries_.find(pid);
  if (it == entries_.end() || !it->second.reported) return Claim::kUnknown;
  return toolNameMatches(tool, it->second.proc) ? Claim::kConfirmed : Claim::kRefuted;
}

std::vector<int> ProcResolver::TakeRepeated() {
  base::MutexLock lock(mu_);
  return std::exchange(repeated_, {});
}

// Prefers an absolute path from ps, then the one from execPath_, and otherwise leaves the path
// empty. Without a path, a login shell shown as "-zsh" gets the name "zsh". The tool's name is the
// last resort.
core::Proc ProcResolver::procFrom(const PsInfo& info, std::string_view tool) const {
  core::Proc p;
  p.pid = info.pid;
  if (!info.comm.empty() && info.comm.front() == '/') {
    p.path = info.comm;
  } else if (execPath_) {
    std::string fromKernel = execPath_(info.pid);
    if (!fromKernel.empty() && fromKernel.front() == '/') p.path = std::move(fromKernel);
  }
  if (!p.path.empty()) {
    p.name.assign(lastElement(p.path));
  } else if (!info.comm.empty()) {
    std::string_view comm = info.comm;
    if (comm.front() == '-') comm.remove_prefix(1);
    p.name.assign(lastElement(comm));
  } else {
    p.name.assign(tool);
  }
  p.user = info.user;
  p.startTime = info.start;
  return p;
}

core::Proc ProcResolver::Lookup(int pid, std::string_view name) {
  core::Proc p;
  LookupInto(pid, name, p);
  return p;
}

// Never runs ps. On a miss the result holds only the pid and the given name.
void ProcResolver::LookupInto(int pid, std::string_view name, core::Proc& out) {
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(pid);
    if (it != entries_.end() && it->second.fits(name)) {
      // A hit renews the entry's age, so Sweep keeps processes that are still being looked up.
      // Check does not renew it.
      it->second.seen = now_.Mono();
      out = it->second.proc;
      return;
    }
  }
  out.pid = pid;
  // out may be a reused record, so old values are cleared one by one. A field added to core::Proc
  // needs clearing here too, or it would keep another process's data.
  out.path.clear();
  out.name.assign(name);
  out.user.clear();
  out.startTime = base::Time{};
  out.service.clear();
  out.bundle.clear();
}

void ProcResolver::Sweep(base::Duration maxAge) {
  base::MutexLock lock(mu_);
  auto now = now_.Mono();
  // An entry exactly maxAge old stays. A removed pid is simply asked about again by the next
  // Resolve that names it.
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.seen > maxAge; });
}

base::Error ProcResolver::LastError() {
  base::MutexLock lock(mu_);
  // Reading the error clears it, so each failure is handed out at most once.
  return std::exchange(err_, base::Error{});
}

size_t ProcResolver::Size() const {
  base::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace rr::darwin
