/*
 * Compares the selector index with a plain scan over all selectors: for each process both must
 * give the same set of numbers. Selectors are added under their position in the vector, so the ids
 * from Find line up with the positions that the scan collects. The scan asks AppMatch::Matches, so
 * these tests show where the two disagree, not a mistake they share.
 */
#include "core/app_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace rr::core {
namespace {

// Going through a set means that neither the order of the ids nor a repeated id matters to the
// comparison.
std::set<uint32_t> found(const AppMatchIndex& idx, const Proc& p) {
  std::vector<uint32_t> ids;
  idx.Find(p, ids);
  return {ids.begin(), ids.end()};
}

std::set<uint32_t> brute(const std::vector<AppMatch>& sel, const Proc& p) {
  std::set<uint32_t> out;
  for (uint32_t i = 0; i < sel.size(); ++i) {
    if (sel[i].Matches(p)) out.insert(i);
  }
  return out;
}

Proc proc(std::string path, std::string name) {
  Proc p;
  p.path = std::move(path);
  p.name = std::move(name);
  return p;
}

// The index gives exactly the selectors AppMatch::Matches accepts.
TEST(AppMatchIndexTest, AgreesWithMatchesOnTrickyCases) {
  const std::vector<AppMatch> sel = {
      {"", ""},                                     // every process
      {"/Applications/Safari.app", ""},             // the bundle and inside it
      {"/applications/safari.app/", ""},            // same, other spelling
      {"/Applications/Safari.app/Contents/MacOS/Safari", ""},
      {"/usr/bin/curl", ""},
      {"/usr/bin/../bin//curl", ""},
      {"/usr/*", ""},
      {"*", ""},
      {"/Applications/Outer.app/Contents/Inner.app", ""},
      {"", "curl"},
      {"", "CURL"},
      {"", "Setup.exe"},
      {"", "setup.EXE"},
      {"", ".exe"},
      {"", "Ärger"},
      {"/usr/bin/curl", "ignored-name"},
  };
  // Several of these are near misses: "Safari.apple" begins with the same letters as the bundle
  // without lying inside it, and "SafariXapp" differs only where the dot stands.
  const std::vector<Proc> procs = {
      proc("/Applications/Safari.app/Contents/MacOS/Safari", "Safari"),
      proc("/Applications/Safari.app", ""),
      proc("/Applications/Safari.apple/x", "x"),
      proc("/Applications/SafariXapp", ""),
      proc("/usr/bin/curl", "curl"),
      proc("/USR/BIN/CURL", "Curl"),
      proc("/usr/local/bin/wget", "wget"),
      proc("/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/x", "x"),
      proc("", "setup"),
      proc("", "Setup.exe"),
      proc("", "setup.EXE"),
      proc("", ""),
      proc("", "ärger"),
      proc("relative/curl", "curl"),
  };
  AppMatchIndex idx;
  for (uint32_t i = 0; i < sel.size(); ++i) idx.Add(sel[i], i);
  for (const Proc& p : procs) {
    EXPECT_EQ(found(idx, p), brute(sel, p)) << "path=" << p.path << " name=" << p.name;
  }
  // The first selector has no path and no name and so matches every process. An empty result
  // therefore shows that Clear drops that kind as well.
  idx.Clear();
  EXPECT_TRUE(found(idx, procs[0]).empty());
}

// Random selectors and processes over a small alphabet of path pieces, so
// that bundles, prefixes and names collide often.
TEST(AppMatchIndexTest, AgreesWithMatchesOnRandomInput) {
  // The seed is fixed so that a failure comes back on the next run of the same build.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "B.app", "b.app", "c.APP", "..", ".", "", "x.exe", "Y"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto path = [&] {
    std::string p = rng() % 4 ? "/" : "";
    int n = static_cast<int>(rng() % 5);
    // An empty piece gives doubled or trailing slashes, so "a", "", "Y" becomes "/a//Y". With n at
    // 0 the path is just "/" or empty.
    for (int i = 0; i < n; ++i) p += pick(pieces) + (i + 1 < n ? "/" : "");
    if (rng() % 6 == 0) p += "*";
    return p;
  };
  auto name = [&] { return rng() % 3 ? std::string() : pick(pieces); };
  std::vector<AppMatch> sel;
  // About two in nine selectors get neither path nor name, so matches on everything are mixed in
  // with the narrow ones.
  for (int i = 0; i < 300; ++i) sel.push_back(AppMatch{rng() % 3 ? path() : std::string(), name()});
  AppMatchIndex idx;
  for (uint32_t i = 0; i < sel.size(); ++i) idx.Add(sel[i], i);
  for (int i = 0; i < 2000; ++i) {
    Proc p = proc(rng() % 5 ? path() : std::string(), name());
    ASSERT_EQ(found(idx, p), brute(sel, p)) << "path=" << p.path << " name=" << p.name;
  }
}

}  // namespace
}  // namespace rr::core
