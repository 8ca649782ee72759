/*
 * Lays out text by terminal cells rather than bytes. Cells counts and OffsetOf cuts at the same
 * code point borders, Fit and FitRight build exact widths on them, and Table and Wrap build on
 * those. Bar and Sparkline turn numbers into rows of glyphs, with an ASCII form for terminals
 * without UTF-8. Nothing here keeps state between calls.
 */
#include "ctl/format.h"

#include <algorithm>
#include <cmath>

namespace rr::ctl {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx, so the bytes that fail this test number the
// code points.
bool IsCont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset after the first `n` code points of `s`.
size_t OffsetOf(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    // Step over the lead byte, then its continuation bytes, so a cut does not split a character.
    i++;
    while (i < s.size() && IsCont(s[i])) i++;
    n--;
  }
  return i;
}

// Indexed by the eighths filled: 0 is empty, 8 the full block.
const char* const kEighths[] = {"", "\u258f", "\u258e", "\u258d", "\u258c", "\u258b", "\u258a", "\u2589", "\u2588"};
const char* const kLevels[] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
const char kAsciiLevels[] = "_.-:=+*#";

}  // namespace

size_t Cells(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if (!IsCont(c)) n++;
  }
  return n;
}

std::string Fit(std::string_view s, size_t width) {
  const size_t cells = Cells(s);
  if (cells <= width) return std::string(s) + std::string(width - cells, ' ');
  if (width == 0) return {};
  // One cell is kept for the mark: "abcdef" at width 4 gives "abc~".
  std::string out(s.substr(0, OffsetOf(s, width - 1)));
  out += "~";
  return out;
}

std::string FitRight(std::string_view s, size_t width) {
  const size_t cells = Cells(s);
  if (cells <= width) return std::string(width - cells, ' ') + std::string(s);
  return Fit(s, width);
}

std::string Table::Render() const {
  // The headers fix the number of columns: further cells in a row are ignored, and missing ones
  // print as blanks.
  std::vector<size_t> w(headers_.size(), 0);
  for (size_t i = 0; i < headers_.size(); i++) w[i] = Cells(headers_[i]);
  for (const auto& r : rows_) {
    for (size_t i = 0; i < r.size() && i < w.size(); i++) w[i] = std::max(w[i], Cells(r[i]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < w.size(); i++) {
      const std::string& c = i < cells.size() ? cells[i] : std::string();
      if (i > 0) out += "  ";
      const bool right = std::find(right_.begin(), right_.end(), i) != right_.end();
      out += right ? FitRight(c, w[i]) : Fit(c, w[i]);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line(headers_);
  for (const auto& r : rows_) out += line(r);
  return out;
}

std::vector<std::string> Wrap(std::string_view text, size_t width, size_t max_lines) {
  std::vector<std::string> lines;
  if (width == 0 || max_lines == 0) return lines;
  std::string cur;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && text[i] == ' ') i++;
    if (i >= text.size()) break;
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    const std::string_view word = text.substr(i, j - i);
    i = j;
    if (!cur.empty() && Cells(cur) + 1 + Cells(word) <= width) {
      cur += ' ';
      cur += word;
      continue;
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    cur = Cells(word) > width ? Fit(word, width) : std::string(word);
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  if (lines.size() > max_lines) {
    lines.resize(max_lines);
    std::string& last = lines.back();
    // The mark is appended if a cell is free; otherwise Fit puts it in place of the last
    // character.
    last = Cells(last) + 1 <= width ? last + "~" : Fit(last + "~", width);
  }
  return lines;
}

std::string Bar(double value, double max, size_t width, bool unicode) {
  if (width == 0) return {};
  double frac = (max > 0 && value > 0) ? std::min(1.0, value / max) : 0.0;
  std::string out;
  if (unicode) {
    // Width 10 at 0.33 gives 26.4, rounded to 26 eighths: three full blocks, one of two eighths
    // and six blanks.
    size_t eighths = static_cast<size_t>(std::lround(frac * static_cast<double>(width * 8)));
    if (frac > 0 && eighths == 0) eighths = 1;  // something moves: show it
    size_t cells = 0;
    while (eighths >= 8) {
      out += kEighths[8];
      eighths -= 8;
      cells++;
    }
    if (eighths > 0) {
      out += kEighths[eighths];
      cells++;
    }
    out += std::string(width - cells, ' ');
  } else {
    size_t full = static_cast<size_t>(std::lround(frac * static_cast<double>(width)));
    if (frac > 0 && full == 0) full = 1;
    out = std::string(full, '#') + std::string(width - full, ' ');
  }
  return out;
}

std::string Sparkline(const std::vector<double>& values, size_t width, bool unicode) {
  const size_t n = std::min(values.size(), width);
  const auto first = values.end() - static_cast<std::ptrdiff_t>(n);
  double max = 0;
  for (auto it = first; it != values.end(); ++it) max = std::max(max, *it);
  std::string out(width - n, ' ');
  for (auto it = first; it != values.end(); ++it) {
    int level = 0;
    // Rounded up so small values stay visible: 3 of 10 gives 2.4, then 3, then index 2. Zero and
    // negative values use level 0.
    if (max > 0 && *it > 0) level = std::clamp(static_cast<int>(std::ceil(*it / max * 8)) - 1, 0, 7);
    if (unicode) out += kLevels[level];
    else out += kAsciiLevels[level];
  }
  return out;
}

std::string ShortTime(std::string_view t) {
  // The first 19 bytes hold date and time to the second; text of another shape is returned
  // unchanged.
  if (t.size() < 19 || t[10] != 'T') return std::string(t);
  std::string out(t.substr(0, 19));
  out[10] = ' ';
  return out;
}

}  // namespace rr::ctl
