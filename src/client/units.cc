/*
 * Turns typed rates into whole bytes per second and byte counts back into short text. ParseRate
 * reads digits, an optional fraction and a unit, multiplies, rounds and checks the range.
 * FormatRate rounds a fractional rate and leaves the choice of unit to FormatBytes. Nothing is
 * kept between calls.
 */
#include "client/units.h"

#include <cmath>

#include <fmt/format.h>

namespace rr::client {

base::Result<uint64_t> ParseRate(std::string_view text) {
  auto bad = [&] {
    return base::Errorf("{:?} is not a rate: write bytes per second, like 500, 1.5k, 2M or 64Ki", std::string(text));
  };
  size_t i = 0;
  double whole = 0;
  bool digits = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + (text[i] - '0');
    digits = true;
    i++;
  }
  if (i < text.size() && text[i] == '.') {
    i++;
    double scale = 0.1;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      whole += (text[i] - '0') * scale;
      scale /= 10;
      digits = true;
      i++;
    }
  }
  if (!digits) return bad();
  std::string_view unit = text.substr(i);
  double mult = 1;
  if (unit.empty()) mult = 1;
  else if (unit == "k" || unit == "K") mult = 1e3;
  else if (unit == "M") mult = 1e6;
  else if (unit == "G") mult = 1e9;
  else if (unit == "Ki" || unit == "KI") mult = 1024.0;
  else if (unit == "Mi") mult = 1024.0 * 1024;
  else if (unit == "Gi") mult = 1024.0 * 1024 * 1024;
  else return bad();
  // Rounding comes before the range checks, so "0.5" becomes 1 and passes while "0.4" becomes 0
  // and is refused.
  const double v = std::round(whole * mult);
  if (v < 1) return base::Errorf("{:?} is less than one byte per second", std::string(text));
  // The bound stays below 2^64 (about 1.845e19), because converting a larger double to uint64_t is
  // undefined.
  if (v >= 1.8e19) return base::Errorf("{:?} is too large", std::string(text));
  return static_cast<uint64_t>(v);
}

std::string FormatBytes(uint64_t n) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (n < 1000) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  int u = 0;
  // The limit is 999.5, not 1000, because the printed value is rounded: 999500 goes on to "1.0 MB"
  // instead of stopping at "1000 kB".
  while (v >= 999.5 && u < 6) {
    v /= 1000;
    u++;
  }
  if (v >= 99.95) return fmt::format("{:.0f} {}", v, kUnits[u]);
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string FormatRate(double bytes_per_second) {
  // Written as a negation so that NaN, which fails the comparison, also gives "0 B/s".
  if (!(bytes_per_second > 0)) return "0 B/s";
  return FormatBytes(static_cast<uint64_t>(std::llround(bytes_per_second))) + "/s";
}

}  // namespace rr::client
