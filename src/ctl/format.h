// Text layout shared by the commands and the live view: aligned tables,
// fitting text to a width (in terminal cells), bars and sparklines.
//
// Widths count code points: every character the engine names apps with is
// taken to be one cell wide.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rr::ctl {

// Cells `s` takes (UTF-8 code points).
size_t Cells(std::string_view s);
// `s` cut or padded with blanks to exactly `width` cells; a cut ends in "~".
std::string Fit(std::string_view s, size_t width);
// The same, padded on the left (numbers).
std::string FitRight(std::string_view s, size_t width);

// A table printed with its columns aligned, two blanks apart; columns whose
// header is in `right` are aligned to the right. Trailing blanks are dropped.
class Table {
 public:
  Table(std::vector<std::string> headers, std::vector<size_t> right = {})
      : headers_(std::move(headers)), right_(std::move(right)) {}
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  size_t size() const { return rows_.size(); }
  std::string Render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<size_t> right_;
  std::vector<std::vector<std::string>> rows_;
};

// `text` broken at blanks into lines of at most `width` cells (a word
// longer than that is cut); at most `max_lines`, the last one ending in "~"
// when text was left over.
std::vector<std::string> Wrap(std::string_view text, size_t width, size_t max_lines);

// A bar of `width` cells filled in proportion value/max (eighths of a cell
// with block characters when `unicode`, else whole cells of '#').
std::string Bar(double value, double max, size_t width, bool unicode);
// The last `width` values as a line of levels, scaled to their maximum;
// missing values on the left are blanks.
std::string Sparkline(const std::vector<double>& values, size_t width, bool unicode);

// "2026-12-16T12:33:05.123+01:00" -> "2026-12-16 12:33:05".
std::string ShortTime(std::string_view rfc3339);

}  // namespace rr::ctl
