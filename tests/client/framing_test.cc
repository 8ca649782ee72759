/*
 * Checks how a stream of byte chunks is cut into lines, whatever the chunk borders. Chunks go in
 * through Feed, and Next is called until it has no complete line left; the rest waits for the next
 * chunk. A second table sets a small limit and checks when a line is refused.
 */
#include "client/framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rr::client {
namespace {

// Feeds `chunks` one after another and collects every line handed out.
std::vector<std::string> Lines(LineSplitter& s, const std::vector<std::string>& chunks, std::string* error) {
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    s.Feed(c);
    for (;;) {
      // Next has three outcomes: an error, no value when the line is not complete yet, or a line.
      // An empty line is a value, so it does not end the loop.
      auto n = s.Next();
      if (!n.ok()) {
        *error = n.error().message();
        return out;
      }
      if (!*n) break;
      out.push_back(**n);
    }
  }
  return out;
}

TEST(LineSplitter, SplitsJoinsAndStrips) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    size_t partial;
  };
  // The last number is the count of bytes held after the last line feed: a, line feed, bc leaves
  // 2. All carriage returns right before the line feed are dropped, not just one.
  const Case cases[] = {
      {"one line", {"{\"a\":1}\n"}, {"{\"a\":1}"}, 0},
      {"two in one chunk", {"a\nb\n"}, {"a", "b"}, 0},
      {"a line across chunks", {"ab", "c", "d\n"}, {"abcd"}, 0},
      {"carriage returns before the feed", {"abc\r\r\n"}, {"abc"}, 0},
      {"an empty line", {"\n"}, {""}, 0},
      {"an unfinished last line stays", {"a\nbc"}, {"a"}, 2},
      {"a byte at a time", {"x", "y", "\n", "z"}, {"xy"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s;
    std::string err;
    EXPECT_EQ(Lines(s, c.chunks, &err), c.lines);
    EXPECT_EQ(err, "");
    EXPECT_EQ(s.Partial(), c.partial);
  }
}

TEST(LineSplitter, RefusesLinesOverTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fails;
  };
  // An unfinished line over the limit is refused at once, so an endless line cannot fill the
  // memory. Carriage returns count before they are dropped: eight letters and one return make 9
  // bytes, over the limit of 8.
  const Case cases[] = {
      {"exactly the limit", {std::string(8, 'a') + "\n"}, false},
      {"one byte over, complete", {std::string(9, 'a') + "\n"}, true},
      {"one byte over, still coming", {std::string(9, 'a')}, true},
      {"over the limit across chunks", {"aaaaa", "aaaaa"}, true},
      {"carriage returns count", {std::string(8, 'a') + "\r\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s(8);
    std::string err;
    Lines(s, c.chunks, &err);
    EXPECT_EQ(!err.empty(), c.fails) << err;
    if (c.fails) {
      EXPECT_EQ(err, "the engine sent a line longer than 8 bytes");
    }
  }
}

}  // namespace
}  // namespace rr::client
