/*
 * Finds which processes of a socket snapshot an app selector names, and reduces their sockets to a
 * port list for a rule. The ProcSelector constructor indexes the snapshot once; matching() then
 * reads one index or scans for a path prefix, and its pointers can go straight into SelectPorts.
 * Indexes and cached pointers refer to positions in the caller's vector, so it must not be resized
 * or reordered meanwhile.
 */
#include "monitor/proc_select.h"

#include <algorithm>
#include <type_traits>

#include "core/match.h"
#include "monitor/apps.h"

namespace rr::monitor {

namespace {

template <typename List>
std::vector<uint16_t> collectPorts(const List& procs, core::Proto proto, PortSelection sel) {
  std::vector<uint16_t> out;
  const bool udp = proto == core::Proto::kUDP;
  for (const auto& item : procs) {
    const ProcSockets& ps = [&]() -> const ProcSockets& {
      if constexpr (std::is_pointer_v<std::decay_t<decltype(item)>>) {
        return *item;
      } else {
        return item;
      }
    }();
    const auto& m = udp ? ps.udp : ps.tcp;
    for (const auto& [port, use] : m) {
      bool take = false;
      switch (sel) {
        case PortSelection::kAll:
          take = true;
          break;
        case PortSelection::kOutgoing:
          // Uses are OR-ed per port, so a TCP port with both a listener and connections (1 | 4 =
          // 5) counts as listening and is left out.
          take = udp || (use & useListen) == 0;
          break;
        case PortSelection::kServing:
          take = udp ? (use & useUnconnected) != 0 : (use & useListen) != 0;
          break;
        case PortSelection::kBlockInbound:
          if (!udp) {
            take = (use & useListen) != 0;
          } else if ((use & useUnconnected) != 0) {
            if (port < 49152) {
              take = true;
            } else {
              // The listener must belong to this same process: unconnected UDP 50000 is taken only
              // if its own TCP map has 50000 with useListen, while UDP 5353 needs no such partner.
              auto t = ps.tcp.find(port);
              take = t != ps.tcp.end() && (t->second & useListen) != 0;
            }
          }
          break;
      }
      if (take) out.push_back(port);
    }
  }
  // Several processes may hold one port, and unique drops only adjacent duplicates, so the sort
  // has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::vector<uint16_t> SelectPorts(const std::vector<ProcSockets>& procs, core::Proto proto, PortSelection sel) {
  return collectPorts(procs, proto, sel);
}

std::vector<uint16_t> SelectPorts(const std::vector<const ProcSockets*>& procs, core::Proto proto,
                                  PortSelection sel) {
  return collectPorts(procs, proto, sel);
}

ProcSelector::ProcSelector(const std::vector<ProcSockets>& procs, const core::AppSet& knownApps) : procs_(procs) {
  const AppSetMatcher known(knownApps);
  info_.reserve(procs.size());
  for (size_t i = 0; i < procs.size(); ++i) {
    const ProcSockets& ps = procs[i];
    Info p;
    p.normPath = normPath(ps.proc.path);
    p.name = ps.proc.name.empty() ? std::string() : core::foldCase(ps.proc.name);
    p.known = known.Matches(p.normPath, p.name);
    if (!p.name.empty()) byName_[p.name].push_back(i);
    if (!p.normPath.empty()) {
      byPath_[p.normPath].push_back(i);
      const std::string& path = p.normPath;
      // Tests each prefix that ends before a '/' or at the end of the path: "/a/x.app/y" is filed
      // under "/a/x.app" at k = 8. Nested bundles each get an entry; k >= 4 keeps the unsigned k -
      // 4 from wrapping.
      for (size_t k = 1; k <= path.size(); ++k) {
        if (k < path.size() && path[k] != '/') continue;
        if (k >= 4 && path.compare(k - 4, 4, ".app") == 0) byBundle_[path.substr(0, k)].push_back(i);
      }
    }
    info_.push_back(std::move(p));
  }
}

const std::vector<const ProcSockets*>& ProcSelector::matching(const core::AppMatch& app) {
  std::string cacheKey = app.path;
  // The separator keeps path "a" with name "bc" apart from path "ab" with name "c".
  cacheKey += '\0';
  cacheKey += app.name;
  auto [it, fresh] = matchCache_.try_emplace(std::move(cacheKey));
  std::vector<const ProcSockets*>& out = it->second;
  if (!fresh || app.IsMachine()) return out;  // an empty selector names no process
  auto take = [&](const std::unordered_map<std::string, std::vector<size_t>>& index, const std::string& key) {
    auto found = index.find(key);
    if (found == index.end()) return;
    for (size_t i : found->second) out.push_back(&procs_[i]);
  };
  // The name counts only when the selector has no path; otherwise the path alone decides.
  if (app.path.empty()) {
    take(byName_, core::foldCase(app.name));
    return out;
  }
  std::string pattern = normPath(app.path);
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.pop_back();
    for (size_t i = 0; i < procs_.size(); ++i) {
      const std::string& path = info_[i].normPath;
      // A plain text prefix, not bound to folders: "/opt/x*" also takes "/opt/xy/z".
      if (!path.empty() && path.compare(0, pattern.size(), pattern) == 0) out.push_back(&procs_[i]);
    }
  } else if (pattern.size() >= 4 && pattern.compare(pattern.size() - 4, 4, ".app") == 0) {
    take(byBundle_, pattern);
  } else {
    take(byPath_, pattern);
  }
  return out;
}

}  // namespace rr::monitor
