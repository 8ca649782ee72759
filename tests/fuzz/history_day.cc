// History day files "<history>/YYYY-MM-DD.json": whatever a file decodes to
// re-encodes to a file that decodes without complaint to an equal day; the
// partial readers of the queries take any text; file names and times parse
// consistently.
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "history/codec.h"
#include "fuzz/fuzz_util.h"

namespace dayfile = rr::history::dayfile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  rr::history::DayFile day;
  (void)dayfile::DecodeDay(text, day);
  auto enc = rr::base::json::Encode(day);
  FUZZ_CHECK(enc.ok());
  rr::history::DayFile again;
  rr::base::Error err = dayfile::DecodeDay(*enc, again);
  FUZZ_CHECK(!err);
  auto enc2 = rr::base::json::Encode(again);
  FUZZ_CHECK(enc2.ok());
  FUZZ_CHECK(*enc2 == *enc);

  std::vector<std::unordered_map<std::string, rr::history::Bytes>> hours;
  std::map<std::string, std::string> names;
  (void)dayfile::DecodeHours(text, hours, names);
  FUZZ_CHECK(hours.size() == 24);
  std::vector<rr::history::ConnAgg> conns;
  (void)dayfile::DecodeConns(text, conns);

  if (auto d = dayfile::ParseDate(text)) {
    FUZZ_CHECK(dayfile::ParseDate(dayfile::DateText(*d)) == d);
  }
  (void)dayfile::ParseTime(text);
  std::string clean = dayfile::SanitizeUtf8(text);
  FUZZ_CHECK(dayfile::SanitizeUtf8(clean) == clean);
  return 0;
}
