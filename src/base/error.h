// Errors as values.
//
// An Error is either success (default-constructed) or a failure carrying a
// message, an optional machine-readable code and hint, and optionally the
// errors it wraps or joins. Copies share one immutable state, so copying is
// cheap and an Error compares by identity: sentinels made once with
// Error::Sentinel are recognised through any number of wraps and joins by Is().
//
// Thread safety: Error and Result are immutable values; const access from many
// threads is safe.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace rr::base {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A plain failure with the given message.
  static Error New(std::string message);
  // A failure meant to be compared against with Is(); create once, keep in a
  // global or static and hand out copies.
  static Error Sentinel(std::string message);
  // A failure whose text is `message` (the full text, cause included if
  // wanted) and through which Is() sees `cause`. Wrapping success yields a
  // plain error with the message.
  static Error Wrap(std::string message, Error cause);
  // A failure carrying a machine-readable code such as "BAD_PARAMS" and an
  // optional human suggestion.
  static Error WithCode(std::string code, std::string message, std::string hint = {});

  // True when this is a failure (like Go's err != nil).
  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The text; empty for success.
  const std::string& message() const;
  // This error's own code and hint (empty when none). Codes of wrapped
  // errors are found with Coded().
  const std::string& code() const;
  const std::string& hint() const;

  // The first error in the chain (this one, then what it wraps, then what it
  // joins, depth first) that carries a code; success when there is none.
  Error Coded() const;
  // A copy of this error with `hint` attached (wraps this one).
  Error WithHint(std::string hint) const;

  // The directly wrapped error (success when none).
  Error Unwrap() const;
  // The errors joined by Join (empty otherwise).
  const std::vector<Error>& Joined() const;

  // Same failure object (identity), or both success.
  bool operator==(const Error& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  friend Error Join(std::vector<Error> errs);
  std::shared_ptr<const State> state_;
};

// Reports whether `target` is `err` or is reachable from it through wraps and
// joins. Is(err, Error{}) is true only when err is success.
bool Is(const Error& err, const Error& target);

// Joins failures into one whose message has one line per failure; success
// entries are dropped; no failures at all yields success.
Error Join(std::vector<Error> errs);

// Error::New(fmt::format(f, args...)).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Error::Wrap(fmt::format(f, args...), cause): the shape of Go's "%w".
template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), std::move(cause));
}

// Holds either a value or a failure.
template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                                     !std::is_same_v<std::remove_cvref_t<U>, Result>>>
  Result(U&& v) : value_(std::in_place, std::forward<U>(v)) {}  // NOLINT: implicit
  // A failure. Constructing from success is a programming error and is
  // turned into a failure saying so.
  Result(Error e) : error_(std::move(e)) {  // NOLINT: implicit
    if (!error_) error_ = Error::New("internal error: result built from success without a value");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  // Access the value; throws std::logic_error carrying the failure's message
  // when there is none.
  T& value() & { check(); return *value_; }
  const T& value() const& { check(); return *value_; }
  T&& value() && { check(); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check() const {
    if (!value_) throw std::logic_error("value of a failed result: " + error_.message());
  }
  std::optional<T> value_;
  Error error_;
};

}  // namespace rr::base

// fmt support: an Error prints its message, success prints "<nil>".
template <>
struct fmt::formatter<rr::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const rr::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : std::string_view("<nil>"), ctx);
  }
};
