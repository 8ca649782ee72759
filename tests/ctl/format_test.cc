/*
 * Checks the text building blocks of the terminal output: padding, tables, wrapping, bars,
 * sparklines and short times. Widths are counted in screen cells rather than bytes throughout,
 * because accented letters and block characters take several bytes in UTF-8 but one cell here.
 */
#include "ctl/format.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::ctl {
namespace {

TEST(Fit, CountsCellsNotBytes) {
  struct Case {
    std::string in;
    size_t width;
    std::string fit, right;
  };
  // Text that is too long keeps width minus one cells and ends in "~": "abcdef" at 4 becomes
  // "abc~". Both functions cut at the end, so they differ only in the side that gets the padding.
  // Width 0 leaves no room even for the mark and gives an empty text.
  const Case cases[] = {
      {"abc", 5, "abc  ", "  abc"},
      {"abc", 3, "abc", "abc"},
      {"abcdef", 4, "abc~", "abc~"},
      {"h\u00e9h\u00e9", 4, "h\u00e9h\u00e9", "h\u00e9h\u00e9"},
      {"h\u00e9h\u00e9h", 3, "h\u00e9~", "h\u00e9~"},
      {"\u2588\u2588", 3, "\u2588\u2588 ", " \u2588\u2588"},
      {"x", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fit(c.in, c.width), c.fit) << c.in;
    EXPECT_EQ(FitRight(c.in, c.width), c.right) << c.in;
    EXPECT_EQ(Cells(Fit(c.in, c.width)), c.width) << c.in;
  }
}

TEST(Table, AlignsColumnsAndNumbersToTheRight) {
  // The second argument lists the columns to align right, counted from 0, so only IN is. Both of
  // the first two columns are six cells wide, from "Safari" and "1.2 MB", with two blanks between
  // columns. Blanks at the end of a line are dropped, as the curl row shows.
  Table t({"APP", "IN", "KEY"}, {1});
  t.Add({"Safari", "1.2 MB", "/applications/safari.app"});
  t.Add({"curl", "12 B", ""});
  t.Add({"\u00e9t\u00e9", "3 kB"});  // a short row, and letters of two bytes
  EXPECT_EQ(t.Render(),
            "APP         IN  KEY\n"
            "Safari  1.2 MB  /applications/safari.app\n"
            "curl      12 B\n"
            "\u00e9t\u00e9       3 kB\n");
  EXPECT_EQ(Table({"A", "B"}).Render(), "A  B\n");
}

TEST(Wrap, BreaksAtBlanksWithinTheLimits) {
  struct Case {
    const char* text;
    size_t width, max;
    std::vector<std::string> want;
  };
  // When text remains after the last permitted line, that line ends in "~". "a b c d e f" at 3
  // cells and 2 lines would have "c d" second, which is full, so its last cell gives way: "c ~".
  // "status 4;" still has room, so the mark is appended. A word wider than the line is cut, not
  // continued on the next.
  const Case cases[] = {
      {"the engine went away", 10, 3, {"the engine", "went away"}},
      {"the engine went away", 20, 3, {"the engine went away"}},
      {"a b c d e f", 3, 2, {"a b", "c ~"}},
      {"exited with status 4; its last words", 12, 2, {"exited with", "status 4;~"}},
      {"averyveryverylongword x", 5, 3, {"aver~", "x"}},
      {"", 10, 3, {}},
      {"   ", 10, 3, {}},
      {"x", 0, 3, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Wrap(c.text, c.width, c.max), c.want) << c.text;
    for (const auto& l : Wrap(c.text, c.width, c.max)) EXPECT_LE(Cells(l), c.width) << l;
  }
}

TEST(Bar, FillsInProportion) {
  struct Case {
    double value, max;
    size_t width;
    bool unicode;
    std::string want;
  };
  // With unicode the last cell is drawn in eighths: 3 of 16 over 2 cells is 0.375 of a cell, the
  // three-eighths block. In ASCII only whole cells exist, so 0.01 of 10 is raised to one "#". A
  // maximum of 0 gives blanks instead of a division.
  const Case cases[] = {
      {0, 10, 4, false, "    "},
      {10, 10, 4, false, "####"},
      {5, 10, 4, false, "##  "},
      {0.01, 10, 4, false, "#   "},  // any traffic shows
      {20, 10, 4, false, "####"},   // never past the end
      {1, 0, 3, false, "   "},
      {10, 10, 2, true, "\u2588\u2588"},
      {5, 10, 2, true, "\u2588 "},
      {1, 16, 2, true, "\u258f "},
      {3, 16, 2, true, "\u258d "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Bar(c.value, c.max, c.width, c.unicode), c.want) << c.value << "/" << c.max;
  }
}

TEST(Sparkline, ScalesToTheMaximumAndRightAligns) {
  // The largest value gets the top sign and 0 the lowest. Small values may share the lowest sign,
  // as 0 and 1 do against a maximum of 8.
  EXPECT_EQ(Sparkline({0, 1, 2, 4, 8}, 5, false), "__.:#");
  EXPECT_EQ(Sparkline({8, 8}, 4, false), "  ##");
  EXPECT_EQ(Sparkline({1, 2, 3, 4, 5, 6}, 3, false), "+*#");  // only the last width values
  EXPECT_EQ(Sparkline({0, 8}, 2, true), "\u2581\u2588");
  EXPECT_EQ(Sparkline({}, 3, true), "   ");
  EXPECT_EQ(Cells(Sparkline(std::vector<double>(60, 1.0), 60, true)), 60u);
}

TEST(ShortTime, DropsZoneAndFraction) {
  // The offset is cut off, not applied: 12:33:05 at +01:00 stays 12:33:05. Text that is not in
  // this form comes back unchanged.
  EXPECT_EQ(ShortTime("2026-12-16T12:33:05.123456+01:00"), "2026-12-16 12:33:05");
  EXPECT_EQ(ShortTime("2026-12-16T12:33:05Z"), "2026-12-16 12:33:05");
  EXPECT_EQ(ShortTime("yesterday"), "yesterday");
}

}  // namespace
}  // namespace rr::ctl
