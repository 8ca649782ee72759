/*
 * Keeps recent connection events in a ring and searches them by words, ID and count. Add stamps
 * each event with a rising ID and stores lower-cased copies of the app and domain beside it, which
 * Query later compares with its lower-cased filter. Query parses the filter before taking the
 * lock, walks back from the newest slot and turns the result round at the end. The ring position,
 * the wrap flag and the last ID change together under one lock.
 */
#include "core/connlog.h"

#include <algorithm>

#include "base/mutex.h"

namespace rr::core {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes the lower-cased form of `in` into `out`, reusing its capacity.
void AssignLower(std::string& out, std::string_view in) {
  out.assign(in);
  for (char& c : out) c = LowerAscii(c);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// One parsed filter word.
struct Term {
  enum Kind { kEvent, kApp, kAny } kind;
  std::string_view text;  // the part to compare (after "event:"/"app:", or the whole word)
};

bool Matches(const std::vector<Term>& terms, const ConnEvent& ev, std::string_view appLower,
             std::string_view domainLower) {
  for (const Term& t : terms) {
    switch (t.kind) {
      case Term::kEvent:
        // The filter was lower-cased but the kind is compared as stored, so only kinds stored in
        // lower case can match.
        if (ev.event != t.text) return false;
        break;
      case Term::kApp:
        if (!Contains(appLower, t.text)) return false;
        break;
      case Term::kAny:
        if (!Contains(appLower, t.text) && !Contains(ev.remote, t.text) &&
            !Contains(domainLower, t.text)) {
          return false;
        }
        break;
    }
  }
  return true;
}

}  // namespace

// At least one slot is kept, because the ring arithmetic divides by the size.
ConnLog::ConnLog(size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

uint64_t ConnLog::Add(const ConnEvent& event) {
  base::MutexLock lock(mu_);
  Slot& slot = ring_[next_];
  slot.event = event;
  // The ID is set after the copy, which would otherwise overwrite it with the caller's.
  slot.event.id = ++seq_;
  AssignLower(slot.appLower, event.app);
  AssignLower(slot.domainLower, event.domain);
  next_ = (next_ + 1) % ring_.size();
  if (next_ == 0) full_ = true;
  return seq_;
}

size_t ConnLog::Size() const {
  base::MutexLock lock(mu_);
  return full_ ? ring_.size() : next_;
}

std::vector<ConnEvent> ConnLog::Query(std::string_view filter, uint64_t after, int limit) const {
  std::string lowered;
  AssignLower(lowered, filter);
  std::vector<Term> terms;
  for (size_t i = 0; i < lowered.size();) {
    while (i < lowered.size() && IsSpace(lowered[i])) ++i;
    size_t start = i;
    while (i < lowered.size() && !IsSpace(lowered[i])) ++i;
    if (i == start) break;
    // The terms are views into `lowered`, which must stay unchanged until the scan is over.
    std::string_view word(lowered.data() + start, i - start);
    size_t colon = word.find(':');
    if (colon != std::string_view::npos && word.substr(0, colon) == "event") {
      terms.push_back({Term::kEvent, word.substr(colon + 1)});
    } else if (colon != std::string_view::npos && word.substr(0, colon) == "app") {
      // A bare "app:" leaves an empty text, which every app name contains.
      terms.push_back({Term::kApp, word.substr(colon + 1)});
    } else {
      terms.push_back({Term::kAny, word});
    }
  }

  const size_t want = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;
  std::vector<ConnEvent> out;
  {
    base::MutexLock lock(mu_);
    const size_t cap = ring_.size();
    const size_t count = full_ ? cap : next_;
    // Walk newest to oldest so a limit stops the scan early; IDs only grow
    // towards the newest slot, so the walk also stops at the first ID not
    // above `after`.
    for (size_t k = 0; k < count && out.size() < want; ++k) {
      // Adding `cap` before subtracting keeps the unsigned sum from wrapping: with 5 slots and
      // next_ at 2, k = 0 reads slot 1 and k = 2 reads slot 4.
      const Slot& slot = ring_[(next_ + cap - 1 - k) % cap];
      if (slot.event.id == 0 || slot.event.id <= after) break;
      if (Matches(terms, slot.event, slot.appLower, slot.domainLower)) {
        out.push_back(slot.event);
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace rr::core
