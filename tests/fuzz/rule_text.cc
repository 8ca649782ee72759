// The text forms inside rules: port lists, remote lists (networks, ranges,
// domains), schedule times, app selectors against processes, and the
// address and network texts below them.
//
// Input: fields separated by tab: port list, remote list (both split at
// line feeds into list elements), schedule bound, selector path, selector
// name, process path, process name.
#include <algorithm>
#include <string>
#include <vector>

#include "core/app_index.h"
#include "core/match.h"
#include "core/netaddr.h"
#include "core/settings.h"
#include "fuzz/fuzz_util.h"
#include "monitor/apps.h"

namespace {

std::vector<std::string> listOf(std::string_view text) {
  std::vector<std::string> out;
  rr::fuzz::Input in(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  while (!in.empty()) out.emplace_back(in.until('\n'));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rr::fuzz::Input in(data, size);
  std::string_view ports = in.until('\t');
  std::string_view remotes = in.until('\t');
  std::string_view hm = in.until('\t');
  rr::core::AppMatch sel{std::string(in.until('\t')), std::string(in.until('\t'))};
  rr::core::Proc proc;
  proc.path = std::string(in.until('\t'));
  proc.name = std::string(in.rest());

  if (auto pr = rr::core::ParsePorts(listOf(ports)); pr.ok()) {
    for (const auto& r : *pr) FUZZ_CHECK(r.Low() <= r.High());
  }

  auto remote = rr::core::ParseRemote(listOf(remotes));
  if (remote.ok()) {
    for (const auto& p : remote->prefixes) {
      FUZZ_CHECK(p.IsValid());
      FUZZ_CHECK(p == p.Masked());  // stored masked
    }
    for (const auto& d : remote->domains) FUZZ_CHECK(!d.empty());
  }
  for (const auto& item : listOf(remotes)) {
    if (auto a = rr::core::ParseAddr(item)) {
      auto back = rr::core::ParseAddr(a->String());
      FUZZ_CHECK(back && *back == *a);
    }
    if (auto p = rr::core::ParsePrefix(item)) {
      if (p->IsValid()) FUZZ_CHECK(p->Contains(p->Masked().Address()));
    }
    (void)rr::core::ParseAddrPort(item);
  }

  // Hours 0..24 and minutes 0..59 each: "24:30" reads as 1470.
  if (auto m = rr::core::parseHM(hm)) FUZZ_CHECK(*m >= 0 && *m <= 24 * 60 + 59);
  rr::core::TimeWindow w{{0, 3, 6}, std::string(hm), "12:00"};
  (void)w.Active(rr::base::Time::Date(2024, 1, 16, 12, 0, 0));

  // The index answers exactly what the selector answers.
  bool direct = sel.Matches(proc);
  rr::core::AppMatchIndex idx;
  idx.Add(sel, 7);
  std::vector<uint32_t> found;
  idx.Find(proc, found);
  FUZZ_CHECK(direct == (std::find(found.begin(), found.end(), 7u) != found.end()));
  (void)rr::monitor::matchApp(sel, proc);

  std::string key = rr::core::AppKey(proc.path, proc.name);
  FUZZ_CHECK(!key.empty());
  std::string norm = rr::core::normPath(proc.path);
  FUZZ_CHECK(rr::core::normPath(norm) == norm);
  (void)rr::core::AppDisplayName(proc.path, proc.name);
  (void)rr::core::normPathKey(proc.name);
  return 0;
}
