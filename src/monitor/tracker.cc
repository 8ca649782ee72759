#include "monitor/tracker.h"

#include <algorithm>

#include "monitor/apps.h"

namespace rr::monitor {

int compareAddrPort(const core::AddrPort& a, const core::AddrPort& b) {
  auto c = a.Address() <=> b.Address();
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.Port() != b.Port()) return a.Port() < b.Port() ? -1 : 1;
  return 0;
}

int compareKeys(const core::FlowKey& a, const core::FlowKey& b) {
  if (a.proto != b.proto) return static_cast<int>(a.proto) < static_cast<int>(b.proto) ? -1 : 1;
  if (int c = compareAddrPort(a.local, b.local); c != 0) return c;
  return compareAddrPort(a.remote, b.remote);
}

std::pair<uint64_t, uint64_t> Tracker::delta(Member& m, int rows, uint64_t in, uint64_t out, bool counters,
                                             bool baseline) {
  if (!counters) return {0, 0};
  uint64_t prevIn = m.rawIn, prevOut = m.rawOut;
  int prevRows = m.rows;
  bool had = m.hasRaw;
  m.rawIn = in;
  m.rawOut = out;
  m.rows = rows;
  m.hasRaw = true;
  if (had) {
    if (in >= prevIn && out >= prevOut) return {in - prevIn, out - prevOut};
    if (rows < prevRows) return {0, 0};  // one of its sockets went away
    return {in, out};                     // the counter restarted
  }
  if (baseline) return {0, 0};
  return {in, out};
}

Flow* Tracker::find(const core::FlowKey& key) {
  auto it = flows_.find(key);
  return it == flows_.end() ? nullptr : &it->second;
}

namespace {

bool unspecifiedOrAbsent(const core::Addr& a) { return !a.IsValid() || a.IsUnspecified(); }

}  // namespace

UpdateResult& Tracker::update(const std::vector<SockRow>& rows, UpdateFlags flags, const LookupFunc& lookup) {
  beginUpdate();
  if (flags.counters && flags.newRun) baseline_ = true;
  Pass pass;
  pass.counters = flags.counters;
  pass.baseline = flags.counters && baseline_;
  pass.preexisting = flags.initial || (pass.baseline && !started_);
  pass.lookup = &lookup;

  size_t used = groupRows(rows);
  if (result_.samples.size() < used) result_.samples.reserve(used);
  for (size_t k = 0; k < used; ++k) {
    // The flows are scattered over the heap and were last touched a pass
    // ago: ask for the one a few keys ahead while this one is observed.
    constexpr size_t kAhead = 4;
    if (k + kAhead < used) {
      if (const Flow* ahead = keys_[k + kAhead].flow) {
        const char* at = reinterpret_cast<const char*>(ahead);
        for (size_t off = 0; off < sizeof(Flow); off += 64) __builtin_prefetch(at + off);
      }
    }
    observeKey(keys_[k], pass);
  }
  closeMissing(used);
  endUpdate(flags, used);
  return result_;
}

// The samples are written over those of the previous update, reusing their
// strings' storage; the surplus is cut off at the end of the update.
void Tracker::beginUpdate() {
  result_.unchecked.clear();
  result_.created.clear();
  result_.changed = false;
  nSamples_ = 0;
  ++generation_;
}

core::FlowSample& Tracker::nextSample() {
  if (nSamples_ == result_.samples.size()) result_.samples.emplace_back();
  return result_.samples[nSamples_++];
}

// Groups the rows by key, then by process within a key, in order of first
// appearance, and notes the listening TCP ports. Returns the number of keys.
size_t Tracker::groupRows(const std::vector<SockRow>& rows) {
  for (uint16_t port : listeningList_) listening_.reset(port);
  listeningList_.clear();
  if (!index_.empty()) index_.clear();
  size_t used = 0;
  for (const SockRow& r : rows) {
    if (r.local.Port() == 0) continue;
    if (r.proto == core::Proto::kTCP && r.state == "listen" && !listening_.test(r.local.Port())) {
      listening_.set(r.local.Port());
      listeningList_.push_back(r.local.Port());
    }
    core::FlowKey key{r.proto, r.local, r.remote};
    // Keys of known flows are grouped through the flow itself; only new
    // keys need the side index.
    size_t idx;
    bool fresh = false;
    Flow* known = find(key);
    if (known != nullptr) {
      if (known->groupedIn != generation_) {
        known->groupedIn = generation_;
        known->groupIdx = used;
        fresh = true;
      }
      idx = known->groupIdx;
    } else {
      auto [it, inserted] = index_.try_emplace(key, used);
      fresh = inserted;
      idx = it->second;
    }
    if (fresh) {
      if (used == keys_.size()) keys_.emplace_back();
      keys_[used].first = &r;
      keys_[used].flow = known;
      keys_[used].members.clear();
      ++used;
    }
    KeyRows& kr = keys_[idx];
    MemberRows* mr = nullptr;
    for (MemberRows& m : kr.members) {
      if (m.pid == r.pid) {
        mr = &m;
        break;
      }
    }
    if (mr == nullptr) {
      mr = &kr.members.emplace_back();
      mr->pid = r.pid;
      mr->name = r.name;
    }
    mr->rows++;
    mr->in += r.in;
    mr->out += r.out;
  }
  return used;
}

// One key present in this observation: its flow (made when new), its
// members, its state, and its sample.
void Tracker::observeKey(const KeyRows& kr, Pass& pass) {
  const SockRow& first = *kr.first;
  Flow* f = kr.flow;
  if (f != nullptr) {
    if (first.pid != f->pid || kr.members.size() != f->members.size()) result_.changed = true;
  } else {
    f = createFlow(first, pass.preexisting);
  }
  f->seenIn = generation_;
  auto [in, out] = updateMembers(*f, kr, pass);
  refreshFlow(*f, first, in, out);
  writePresentSample(*f);
}

Flow* Tracker::createFlow(const SockRow& first, bool preexisting) {
  core::FlowKey key{first.proto, first.local, first.remote};
  Flow nf;
  nf.key = key;
  nf.preexisting = preexisting;
  if (first.state == "listen" || (first.proto == core::Proto::kTCP && listening_.test(first.local.Port()))) {
    nf.dir = core::Direction::kIn;
  }
  Flow* f = &flows_.emplace(key, std::move(nf)).first->second;
  result_.created.push_back(f);
  result_.changed = true;
  return f;
}

// Processes that no longer show the key are stale; a newcomer takes over
// the counters of the lowest-numbered stale one. Returns the bytes the
// flow moved since the previous observation, summed over its members; the
// flow's proc becomes that of the key's first row.
std::pair<uint64_t, uint64_t> Tracker::updateMembers(Flow& f, const KeyRows& kr, Pass& pass) {
  stale_.clear();
  for (const auto& [pid, m] : f.members) {
    bool present = false;
    for (const MemberRows& mr : kr.members) present = present || mr.pid == pid;
    if (!present) stale_.push_back(pid);  // ascending: the map is ordered
  }
  size_t nextStale = 0;
  uint64_t sumIn = 0, sumOut = 0;
  Member* firstMember = nullptr;
  for (const MemberRows& mr : kr.members) {
    auto mit = f.members.find(mr.pid);
    if (mit == f.members.end()) {
      Member m;
      if (nextStale < stale_.size()) {
        const Member& old = f.members.at(stale_[nextStale++]);
        m.rawIn = old.rawIn;
        m.rawOut = old.rawOut;
        m.hasRaw = old.hasRaw;
        m.rows = old.rows;
      }
      mit = f.members.emplace(mr.pid, std::move(m)).first;
      result_.changed = true;
    }
    Member& m = mit->second;
    resolveProc(m, mr, pass);
    auto [din, dout] = delta(m, mr.rows, mr.in, mr.out, pass.counters, pass.baseline);
    sumIn += din;
    sumOut += dout;
    if (mr.pid == kr.first->pid) firstMember = &m;
  }
  for (int pid : stale_) {
    f.members.erase(pid);
    result_.changed = true;
  }
  if (firstMember != nullptr && !(f.proc == firstMember->proc)) f.proc = firstMember->proc;
  return {sumIn, sumOut};
}

// Rows come grouped by process, so consecutive members are mostly the same
// process: the lookup is asked once per run of them.
void Tracker::resolveProc(Member& m, const MemberRows& mr, Pass& pass) {
  if (!*pass.lookup) {
    m.proc = core::Proc{};
    m.proc.pid = mr.pid;
    m.proc.name.assign(mr.name);
    return;
  }
  if (!pass.lastValid || pass.lastPid != mr.pid || pass.lastName != mr.name) {
    (*pass.lookup)(mr.pid, mr.name, lastProc_);
    pass.lastPid = mr.pid;
    pass.lastName = mr.name;
    pass.lastValid = true;
  }
  if (!(m.proc == lastProc_)) m.proc = lastProc_;  // mostly unchanged: no writes
}

void Tracker::refreshFlow(Flow& f, const SockRow& first, uint64_t in, uint64_t out) {
  f.pid = first.pid;
  f.name = first.name;
  f.misses = 0;
  if (!first.state.empty() || first.proto == core::Proto::kUDP) f.state = first.state;
  if (!first.iface.empty()) f.iface = first.iface;
  f.listen = first.proto == core::Proto::kTCP && f.state == "listen";
  f.unconnected = first.proto == core::Proto::kUDP && unspecifiedOrAbsent(first.remote.Address());
  f.lastIn = in;
  f.lastOut = out;
}

void Tracker::writePresentSample(Flow& f) {
  core::FlowSample& s = nextSample();
  s.key = f.key;
  s.proc = f.proc;
  s.direction = f.dir;
  s.state = f.state;
  s.interface = f.iface;
  s.inTotal = 0;
  s.outTotal = 0;
  s.inDelta = f.lastIn;
  s.outDelta = f.lastOut;
  s.hasTotals = false;
  s.preExisting = false;
  s.closed = false;
  s.domain.clear();
  if (!f.preexisting && !f.askChecked) result_.unchecked.push_back(&f);
}

// Closes the flows missing from consecutive observations and writes their
// last samples, in key order. Every present key has a flow by now; when
// they are all of them, nothing was missed and the scan is skipped.
void Tracker::closeMissing(size_t present) {
  std::vector<Flow> closed;
  for (auto it = present == flows_.size() ? flows_.end() : flows_.begin(); it != flows_.end();) {
    Flow& f = it->second;
    if (f.seenIn != generation_ && ++f.misses >= closeAfter_) {
      closed.push_back(std::move(f));
      flows_.erase(it++);  // erasing leaves the other entries where they are
    } else {
      ++it;
    }
  }
  std::sort(closed.begin(), closed.end(),
            [](const Flow& a, const Flow& b) { return compareKeys(a.key, b.key) < 0; });
  for (Flow& f : closed) {
    core::FlowSample& s = nextSample();
    s.key = f.key;
    s.proc = std::move(f.proc);
    s.direction = f.dir;
    s.state = std::move(f.state);
    s.interface = std::move(f.iface);
    s.inTotal = 0;
    s.outTotal = 0;
    s.inDelta = 0;
    s.outDelta = 0;
    s.hasTotals = false;
    s.preExisting = false;
    s.closed = true;
    s.domain.clear();
    result_.changed = true;
  }
}

// Once counters were seen, later samples of this run report differences.
// The scratch is trimmed so one huge observation does not pin its memory.
void Tracker::endUpdate(UpdateFlags flags, size_t used) {
  if (flags.counters) {
    baseline_ = false;
    started_ = true;
  }
  if (keys_.size() > 4 * used + 1024) keys_.resize(used);
  result_.samples.resize(nSamples_);
  if (result_.samples.capacity() > 4 * nSamples_ + 1024) result_.samples.shrink_to_fit();
}

std::vector<ProcSockets> Tracker::procSockets() const {
  std::map<int, ProcSockets> byPid;
  for (const auto& [key, f] : flows_) {
    PortUse use = f.listen ? useListen : f.unconnected ? useUnconnected : useConnected;
    for (const auto& [pid, m] : f.members) {
      auto [it, inserted] = byPid.try_emplace(pid);
      ProcSockets& ps = it->second;
      if (inserted) {
        ps.proc = m.proc;
        ps.key = appKey(m.proc);
      } else if (ps.proc.path.empty() && !m.proc.path.empty()) {
        ps.proc = m.proc;
        ps.key = appKey(m.proc);
      }
      auto& ports = key.proto == core::Proto::kUDP ? ps.udp : ps.tcp;
      ports[key.local.Port()] |= use;
    }
  }
  std::vector<ProcSockets> out;
  out.reserve(byPid.size());
  for (auto& [pid, ps] : byPid) out.push_back(std::move(ps));
  return out;
}

}  // namespace rr::monitor
