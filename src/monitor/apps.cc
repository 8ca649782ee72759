/*
 * Decides which app a process belongs to and whether a selector, key set or exemption list covers
 * it. Names are folded and tagged "name:", so they can share one set with path keys. appKey picks
 * a single identity, bundle before path before name, while pathMatches holds the pattern rules
 * behind matchApp and appInSet. AppSetMatcher sorts a set's keys by kind once, so later tests are
 * hash lookups and only the "*" patterns are tried one by one.
 */
#include "monitor/apps.h"

#include "core/match.h"

namespace rr::monitor {

namespace {

std::string nameKey(std::string_view name) { return "name:" + core::foldCase(name); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string normPath(std::string_view path) {
  if (path.empty()) return {};
  return core::normPath(path);
}

std::string bundleOf(std::string_view path) {
  size_t at = path.find(".app/");
  if (at == std::string_view::npos || at == 0) return {};
  // Adding 4 keeps ".app" and drops the slash: for "/apps/x.app/bin/x" at is 7, and the result is
  // the first 11 characters, "/apps/x.app".
  return std::string(path.substr(0, at + 4));
}

std::string appKey(const core::Proc& p) {
  if (!p.path.empty()) {
    std::string norm = normPath(p.path);
    std::string bundle = bundleOf(norm);
    return bundle.empty() ? norm : bundle;
  }
  if (!p.name.empty()) return nameKey(p.name);
  return {};
}

bool pathMatches(std::string_view pattern, std::string_view path) {
  if (endsWith(pattern, "*")) return startsWith(path, pattern.substr(0, pattern.size() - 1));
  if (endsWith(pattern, ".app")) {
    // The slash test keeps the pattern "/apps/x.app" from covering "/apps/x.apple".
    return path == pattern || (startsWith(path, pattern) && path.size() > pattern.size() && path[pattern.size()] == '/');
  }
  return path == pattern;
}

bool matchApp(const core::AppMatch& m, const core::Proc& p) {
  if (m.path.empty()) return !m.name.empty() && core::foldCase(m.name) == core::foldCase(p.name);
  return !p.path.empty() && pathMatches(normPath(m.path), normPath(p.path));
}

bool appInSet(const core::AppSet& set, const core::Proc& p) {
  if (set.empty()) return false;
  if (!p.name.empty() && core::AppSetHas(set, nameKey(p.name))) return true;
  if (p.path.empty()) return false;
  std::string norm = normPath(p.path);
  if (core::AppSetHas(set, norm)) return true;
  if (std::string bundle = bundleOf(norm); !bundle.empty() && core::AppSetHas(set, bundle)) return true;
  for (const auto& [key, on] : set) {
    // Name keys were looked up above; path keys are tried again because a lookup finds only equal
    // keys, not patterns.
    if (!on || key.empty() || startsWith(key, "name:")) continue;
    if (pathMatches(normPath(key), norm)) return true;
  }
  return false;
}

AppSetMatcher::AppSetMatcher(const core::AppSet& set) : empty_(set.empty()) {
  for (const auto& [key, on] : set) {
    if (!on || key.empty()) continue;
    if (startsWith(key, "name:")) {
      names_.insert(key);
      continue;
    }
    std::string pattern = normPath(key);
    // Tested before ".app", as in pathMatches: "/apps/x.app*" is a plain prefix and so covers
    // "/apps/x.apple" too.
    if (endsWith(pattern, "*")) {
      pattern.pop_back();
      prefixes_.push_back(std::move(pattern));
    } else if (endsWith(pattern, ".app")) {
      bundles_.insert(std::move(pattern));
    } else {
      exact_.insert(std::move(pattern));
    }
  }
}

bool AppSetMatcher::Matches(std::string_view path, std::string_view lowerName) const {
  if (empty_) return false;
  if (!lowerName.empty() && !names_.empty() && names_.count("name:" + std::string(lowerName))) return true;
  if (path.empty()) return false;
  if (!exact_.empty() && exact_.count(std::string(path))) return true;
  if (!bundles_.empty()) {
    // Every ".app" folder on the path, and the path itself when it is one.
    for (size_t k = 1; k <= path.size(); ++k) {
      // Only whole leading folders are tested: "/a/x.app/y.app/z" gives "/a", "/a/x.app",
      // "/a/x.app/y.app" and the full path, so a nested bundle is found that bundleOf would pass
      // over.
      if (k < path.size() && path[k] != '/') continue;
      std::string_view head = path.substr(0, k);
      if (endsWith(head, ".app") && bundles_.count(std::string(head))) return true;
    }
  }
  for (const std::string& prefix : prefixes_) {
    if (startsWith(path, prefix)) return true;
  }
  return false;
}

bool AppSetMatcher::Matches(const core::Proc& p) const {
  return Matches(normPath(p.path), p.name.empty() ? std::string() : core::foldCase(p.name));
}

bool inKeySet(const core::AppSet& set, const core::Proc& p) {
  if (set.empty()) return false;
  if (std::string key = appKey(p); !key.empty() && core::AppSetHas(set, key)) return true;
  // A process inside a bundle has the bundle as its key, so a set listing its executable path
  // matches only here.
  if (!p.path.empty() && core::AppSetHas(set, normPath(p.path))) return true;
  if (!p.name.empty()) return core::AppSetHas(set, nameKey(p.name));
  return false;
}

bool systemExempt(const Exemptions& list, const core::Proc& p) {
  if (p.path.empty() || list.paths.empty()) return false;
  std::string norm = normPath(p.path);
  bool listed = false;
  for (const std::string& e : list.paths) listed = listed || norm == e;
  if (!listed) return false;
  for (const std::string& u : list.users) {
    if (p.user == u) return true;
  }
  for (const std::string& prefix : list.userPrefixes) {
    // An empty prefix in the list would match every user, even an empty one.
    if (startsWith(p.user, prefix)) return true;
  }
  return false;
}

}  // namespace rr::monitor
