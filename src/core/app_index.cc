/*
 * Sorts app selectors into tables by the way they match, so that a process is looked up by its own
 * name and path instead of being tried against each selector. Add files a selector under its path
 * when it has one and under its name otherwise. Find builds the same normalised keys from the
 * process and collects the numbers from every table that can apply. Both sides must therefore use
 * the same folding and path normalisation.
 */
#include "core/app_index.h"

#include <string_view>

#include "core/match.h"

namespace rr::core {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The folded name without ".exe" when the name as given ends with it (the
// test is on the name as given, as AppMatch::Matches does).
std::string stemOf(std::string_view name, std::string folded) {
  if (endsWith(name, ".exe")) folded.resize(folded.size() - 4);
  return folded;
}

void findIn(const std::unordered_map<std::string, std::vector<uint32_t>>& t, const std::string& key,
            std::vector<uint32_t>& out) {
  auto it = t.find(key);
  if (it != t.end()) out.insert(out.end(), it->second.begin(), it->second.end());
}

}  // namespace

void AppMatchIndex::Add(const AppMatch& m, uint32_t id) {
  if (m.path.empty()) {
    if (m.name.empty()) {
      all_.push_back(id);
      return;
    }
    std::string folded = foldCase(m.name);
    // A name goes into both tables, so the selector "curl" is found for a process "curl.exe"
    // through the shared stem "curl". The stem is taken first because the next line moves the
    // folded name away.
    stem_[stemOf(m.name, folded)].push_back(id);
    name_[std::move(folded)].push_back(id);
    return;
  }
  std::string pattern = normPath(m.path);
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.pop_back();
    prefix_.emplace_back(std::move(pattern), id);
  } else if (endsWith(pattern, ".app")) {
    bundle_[std::move(pattern)].push_back(id);
  } else {
    exact_[std::move(pattern)].push_back(id);
  }
}

void AppMatchIndex::Find(const Proc& p, std::vector<uint32_t>& out) const {
  out.insert(out.end(), all_.begin(), all_.end());
  if (!name_.empty() || !stem_.empty()) {
    std::string folded = foldCase(p.name);
    findIn(name_, folded, out);
    findIn(stem_, stemOf(p.name, std::move(folded)), out);
  }
  if (p.path.empty()) return;
  const std::string target = normPath(p.path);
  findIn(exact_, target, out);
  if (!bundle_.empty()) {
    // The path itself and every folder on it that ends in ".app".
    std::string prefix;
    // Tries each leading part that ends before a slash, then the whole path: "/a/b.app/c" gives
    // "/a", "/a/b.app" and "/a/b.app/c", of which only the second is looked up.
    for (size_t i = 1; i <= target.size(); ++i) {
      if (i != target.size() && target[i] != '/') continue;
      std::string_view head(target.data(), i);
      if (!endsWith(head, ".app")) continue;
      prefix.assign(head);
      findIn(bundle_, prefix, out);
    }
  }
  for (const auto& [pre, id] : prefix_) {
    // A prefix longer than the path compares unequal, and an empty one covers every process that
    // has a path.
    if (target.compare(0, pre.size(), pre) == 0) out.push_back(id);
  }
}

void AppMatchIndex::Clear() {
  exact_.clear();
  bundle_.clear();
  prefix_.clear();
  name_.clear();
  stem_.clear();
  all_.clear();
}

}  // namespace rr::core
