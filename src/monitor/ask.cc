#include "monitor/ask.h"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "core/match.h"
#include "monitor/apps.h"
#include "monitor/zones.h"

namespace rr::monitor {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The conditions of an entry other than its app.
bool conditionsHold(const core::Block& e, const Flow& f) {
  if (e.proto != core::Proto::kAny && e.proto != f.key.proto) return false;
  if (e.inbound != (f.dir == core::Direction::kIn)) return false;
  const core::Addr remote = f.key.remote.Address().Unmap();
  if (!e.remote.empty()) {
    bool inside = false;
    for (const core::Prefix& raw : e.remote) {
      std::optional<core::Prefix> p = normPrefix(raw);
      if (p && p->Contains(remote)) {
        inside = true;
        break;
      }
    }
    if (!inside) return false;
  }
  if (!e.zone.empty() && lowerAscii(e.zone) != zoneOf(remote)) return false;
  if (!e.ports.empty()) {
    const uint16_t port = f.key.remote.Port();
    bool inside = false;
    for (const core::PortRange& r : e.ports) inside = inside || r.Contains(port);
    if (!inside) return false;
  }
  return true;
}

}  // namespace

Eligibility askEligible(const Flow& f, int self) {
  const core::Addr& local = f.key.local.Address();
  const core::Addr& remote = f.key.remote.Address();
  if (f.listen || f.pid == 0 || f.pid == self || local.IsLoopback() || remote.IsLoopback()) return {false, true};
  if (remote.IsValid() && !remote.IsUnspecified()) return {true, true};
  if (f.key.proto == core::Proto::kUDP && (f.lastIn != 0 || f.lastOut != 0)) return {true, true};
  return {false, false};
}

bool flowMatches(const core::Block& entry, const Flow& f) {
  if (!entry.app.IsMachine() && !matchApp(entry.app, f.proc)) return false;
  return conditionsHold(entry, f);
}

// The entries of a policy's block and allow lists indexed so that a flow
// meets only the entries that can match it instead of all of them:
// app-specific entries by their selector (lower-case name, exact path,
// bundle, and the few path prefixes "...*" tested one by one), whole-machine
// entries with remote prefixes by those prefixes (one hash map per prefix
// length), and the remaining whole-machine entries in a short list.
class AskState::Index {
 public:
  explicit Index(const core::Policy& policy)
      : known(policy.knownApps), askApps(policy.askApps), blocks_(policy.blocks), allows_(policy.allows) {}

  const AppSetMatcher known;
  const AppSetMatcher askApps;

  // The app-specific entries naming a process (normalised path, lower-case
  // name).
  void appBlocks(std::string_view path, std::string_view name, std::vector<const core::Block*>& out) const {
    blocks_.byApp(path, name, out);
  }
  void appAllows(std::string_view path, std::string_view name, std::vector<const core::Block*>& out) const {
    allows_.byApp(path, name, out);
  }
  // Whether some whole-machine entry matches the flow.
  bool machineBlockMatches(const Flow& f) const { return blocks_.machineMatches(f); }
  bool machineAllowMatches(const Flow& f) const { return allows_.machineMatches(f); }

 private:
  using Entries = std::vector<const core::Block*>;

  struct List {
    Entries machine;  // whole-machine entries without remote prefixes
    // Whole-machine entries with remote prefixes: per family (0 IPv4, 1 IPv6)
    // and prefix length, the masked address of each prefix.
    std::array<std::map<int, std::unordered_map<core::Addr, Entries>>, 2> byPrefix;
    std::unordered_map<std::string, Entries> byName;
    std::unordered_map<std::string, Entries> byPath;
    std::unordered_map<std::string, Entries> byBundle;
    std::vector<std::pair<std::string, const core::Block*>> prefixes;

    explicit List(const std::vector<core::Block>& entries) {
      for (const core::Block& e : entries) {
        if (e.app.IsMachine()) {
          if (e.remote.empty()) {
            machine.push_back(&e);
            continue;
          }
          // An entry whose prefixes are all invalid matches nothing.
          for (const core::Prefix& raw : e.remote) {
            std::optional<core::Prefix> p = normPrefix(raw);
            if (!p) continue;
            Entries& list = byPrefix[p->Address().Is4() ? 0 : 1][p->Bits()][p->Address()];
            if (list.empty() || list.back() != &e) list.push_back(&e);
          }
        } else if (e.app.path.empty()) {
          byName[core::foldCase(e.app.name)].push_back(&e);
        } else {
          std::string pattern = normPath(e.app.path);
          if (endsWith(pattern, "*")) {
            pattern.pop_back();
            prefixes.emplace_back(std::move(pattern), &e);
          } else if (endsWith(pattern, ".app")) {
            byBundle[pattern].push_back(&e);
          } else {
            byPath[pattern].push_back(&e);
          }
        }
      }
    }

    static void add(const std::unordered_map<std::string, Entries>& m, const std::string& k, Entries& out) {
      auto it = m.find(k);
      if (it != m.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }

    void byApp(std::string_view path, std::string_view name, Entries& out) const {
      if (!name.empty() && !byName.empty()) add(byName, std::string(name), out);
      if (path.empty()) return;
      if (!byPath.empty()) add(byPath, std::string(path), out);
      if (!byBundle.empty()) {
        // Every ".app" folder on the path, and the path itself when it is one.
        for (size_t k = 1; k <= path.size(); ++k) {
          if (k < path.size() && path[k] != '/') continue;
          std::string_view head = path.substr(0, k);
          if (endsWith(head, ".app")) add(byBundle, std::string(head), out);
        }
      }
      for (const auto& [prefix, e] : prefixes) {
        if (path.substr(0, prefix.size()) == prefix) out.push_back(e);
      }
    }

    bool machineMatches(const Flow& f) const {
      for (const core::Block* e : machine) {
        if (conditionsHold(*e, f)) return true;
      }
      const core::Addr remote = f.key.remote.Address().Unmap();
      if (!remote.IsValid()) return false;
      for (const auto& [bits, byAddr] : byPrefix[remote.Is4() ? 0 : 1]) {
        auto it = byAddr.find(core::Prefix(remote, bits).Masked().Address());
        if (it == byAddr.end()) continue;
        for (const core::Block* e : it->second) {
          if (conditionsHold(*e, f)) return true;
        }
      }
      return false;
    }
  };

  List blocks_;
  List allows_;
};

// What evaluate needs to know about one process, computed once per process
// and observation.
struct AskState::ProcView {
  std::string path;  // the process's own path and name, to check the cache
  std::string name;
  std::string key;      // app key
  std::string nameKey;  // "name:" + lower-case name, "" without a name
  bool known = false;
  bool held = false;
  bool askApp = false;
  bool exempt = false;
  std::vector<const core::Block*> blocks;  // app-specific entries naming it
  std::vector<const core::Block*> allows;
};

AskState::ProcView AskState::view(const core::Proc& p, base::Time now, const Index& index) const {
  ProcView v;
  v.path = p.path;
  v.name = p.name;
  v.key = appKey(p);
  std::string name = p.name.empty() ? std::string() : core::foldCase(p.name);
  if (!name.empty()) v.nameKey = "name:" + name;
  if (v.key.empty()) return v;
  std::string path = normPath(p.path);
  v.known = index.known.Matches(path, name);
  if (v.known) return v;
  v.held = !held_.empty() && (inKeySet(heldKeys(now, true), p) || inKeySet(heldKeys(now, false), p));
  if (v.held) return v;
  v.askApp = index.askApps.Matches(path, name);
  v.exempt = systemExempt(exempt_, p);
  index.appBlocks(path, name, v.blocks);
  index.appAllows(path, name, v.allows);
  return v;
}

bool AskState::needsAsk(const Flow& f, const ProcView& v, const core::Policy& policy, const Index& index) {
  if (v.key.empty() || v.known) return false;
  if (v.held) return false;
  for (const core::Block* e : v.allows) {
    if (conditionsHold(*e, f)) return false;
  }
  if (index.machineAllowMatches(f)) return false;
  for (const core::Block* e : v.blocks) {
    if (conditionsHold(*e, f)) return false;
  }
  if (index.machineBlockMatches(f)) return false;
  if (v.askApp) return true;
  if (!policy.askAll) return false;
  if (v.exempt) return false;
  if (!v.blocks.empty()) return false;  // a block entry names this app
  if (!v.allows.empty()) return false;  // an allow entry names this app
  return true;
}

bool AskState::needsAsk(const Flow& f, base::Time now, const core::Policy& policy) const {
  Index index(policy);
  return needsAsk(f, view(f.proc, now, index), policy, index);
}

std::vector<core::AskRequest> AskState::evaluate(const std::vector<Flow*>& candidates, int self, base::Time now,
                                                 const core::Policy& policy) {
  std::vector<core::AskRequest> out;
  const bool active = policy.enforce && (policy.askAll || !policy.askApps.empty());
  if (!active) {
    // Asking is off: whatever these flows become, they are never asked
    // about, also once asking is switched on.
    for (Flow* f : candidates) f->askChecked = true;
    return out;
  }
  std::optional<Index> index;
  // One view per process id of this observation (checked against the
  // process's path and name, should an id stand for two processes).
  std::unordered_map<int, ProcView> views;
  for (Flow* f : candidates) {
    Eligibility e = askEligible(*f, self);
    if (e.settled) f->askChecked = true;
    if (!e.eligible) continue;
    if (!index) index.emplace(policy);
    auto it = views.find(f->pid);
    if (it == views.end()) {
      it = views.emplace(f->pid, view(f->proc, now, *index)).first;
    } else if (it->second.path != f->proc.path || it->second.name != f->proc.name) {
      it->second = view(f->proc, now, *index);
    }
    const ProcView& v = it->second;
    if (!pending_.empty() && ((!v.key.empty() && pending_.count(v.key)) ||
                              (!v.nameKey.empty() && pending_.count(v.nameKey)))) {
      continue;
    }
    if (!needsAsk(*f, v, policy, *index)) continue;

    uint64_t id = ++nextID_;
    pending_[v.key] = id;
    byID_[id] = v.key;
    core::AskRequest req;
    req.id = id;
    req.time = now;
    req.proc = f->proc;
    req.proto = std::string(core::ProtoString(f->key.proto));
    req.direction = std::string(core::DirectionString(f->dir));
    req.local = f->key.local.String();
    req.remote = f->key.remote.String();
    out.push_back(std::move(req));
  }
  return out;
}

bool AskState::decide(uint64_t id, bool allow, base::Time now) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return false;
  std::string key = std::move(it->second);
  byID_.erase(it);
  pending_.erase(key);
  held_[key] = HeldAnswer{allow, now.Add(kAnswerHold)};
  return true;
}

core::AppSet AskState::heldKeys(base::Time now, bool allow) const {
  core::AppSet out;
  for (const auto& [key, h] : held_) {
    if (h.allow == allow && h.until.After(now)) out[key] = true;
  }
  return out;
}

core::AppSet AskState::blocked(base::Time now) const {
  core::AppSet out = heldKeys(now, false);
  for (const auto& [key, id] : pending_) out[key] = true;
  return out;
}

bool AskState::expire(base::Time now) {
  bool any = false;
  for (auto it = held_.begin(); it != held_.end();) {
    if (!it->second.until.After(now)) {
      it = held_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

void AskState::policyApplied() { held_.clear(); }

bool AskState::isPending(const core::Proc& p) const {
  if (pending_.empty()) return false;
  std::string key = appKey(p);
  if (!key.empty() && pending_.count(key)) return true;
  return !p.name.empty() && pending_.count("name:" + core::foldCase(p.name)) != 0;
}

}  // namespace rr::monitor
