// AppMatchIndex answers "which of these app selectors cover this process"
// without trying every selector: the selectors' paths and names are
// normalised once, when they are added, and a process costs a few hash
// lookups (one per ".app" folder on its path) plus a scan of the selectors
// ending in "*". The answer is exactly AppMatch::Matches for each selector.
//
//   AppMatchIndex idx;
//   for (uint32_t i = 0; i < rules.size(); ++i) idx.Add(rules[i].app, i);
//   std::vector<uint32_t> ids;
//   idx.Find(proc, ids);   // appends the numbers of the covering selectors
//
// Thread safety: none inside; const methods may run concurrently once the
// index is no longer changed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records.h"

namespace rr::core {

class AppMatchIndex {
 public:
  // Adds a selector under the caller's number `id`.
  void Add(const AppMatch& m, uint32_t id);
  // Appends to `out` the numbers of the selectors covering `p`, in no
  // particular order; a number may appear more than once.
  void Find(const Proc& p, std::vector<uint32_t>& out) const;
  void Clear();

 private:
  using Table = std::unordered_map<std::string, std::vector<uint32_t>>;
  Table exact_;    // whole normalised path
  Table bundle_;   // a ".app" folder: the path itself or anything inside it
  std::vector<std::pair<std::string, uint32_t>> prefix_;  // "...*", without the star
  Table name_;     // folded name
  Table stem_;     // folded name without a trailing ".exe"
  std::vector<uint32_t> all_;  // neither path nor name: every process
};

}  // namespace rr::core
