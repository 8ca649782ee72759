/*
 * Next cuts lines out of the buffer that Feed fills, advancing off_ instead of erasing, so a burst
 * of lines moves no leftover bytes.
 */
#include "client/framing.h"

namespace rr::client {

base::Result<std::optional<std::string>> LineSplitter::Next() {
  const size_t nl = buf_.find('\n', off_);
  const size_t len = (nl == std::string::npos ? buf_.size() : nl) - off_;
  // The limit counts carriage returns too, since they are trimmed only afterwards.
  if (len > max_) return base::Errorf("the engine sent a line longer than {} bytes", max_);
  if (nl == std::string::npos) {
    // Keep the buffer small: drop what was handed out already.
    if (off_ > 0) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    return std::optional<std::string>();
  }
  // For "ab\r\n", nl is 3 and end drops to 2, giving "ab".
  size_t end = nl;
  while (end > off_ && (buf_[end - 1] == '\r' || buf_[end - 1] == '\n')) end--;
  std::string line = buf_.substr(off_, end - off_);
  off_ = nl + 1;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace rr::client
