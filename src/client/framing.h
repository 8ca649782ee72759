// Splitting the engine's output into lines: one JSON object per line, each
// ended by a line feed, with any carriage returns before it dropped.
//
// Thread safety: a LineSplitter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rr::client {

// The longest line the client accepts from the engine (its own limit for
// authenticated connections).
inline constexpr size_t kMaxLineBytes = size_t{32} << 20;

class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = kMaxLineBytes) : max_(max_line) {}

  // Appends bytes read from the transport.
  void Feed(std::string_view bytes) { buf_.append(bytes); }

  // The next complete line without its line feed and trailing carriage
  // returns; nothing when no complete line is buffered. Fails once a line
  // (complete or not) is longer than the limit; the splitter is then spent.
  base::Result<std::optional<std::string>> Next();

  // Bytes of an unfinished line (what was left when the input ended).
  size_t Partial() const { return buf_.size() - off_; }

 private:
  std::string buf_;
  size_t off_ = 0;
  size_t max_;
};

}  // namespace rr::client
