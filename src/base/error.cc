/*
 * Builds failures as shared State nodes and searches the trees they form. A factory fills a fresh
 * State and passes it to the private constructor, after which it is held as const; success is the
 * null pointer, so the accessors test state_ before reading. Coded and Is go depth first, the
 * wrapped cause before the joined errors, and recurse once per level.
 */
#include "base/error.h"

namespace rr::base {

struct Error::State {
  std::string message;
  std::string code;
  std::string hint;
  Error cause;
  std::vector<Error> joined;
};

namespace {
// Allocated once and not freed, so a reference handed out for a success stays valid even while
// other statics are destroyed at exit.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}
const std::vector<Error>& EmptyList() {
  static const std::vector<Error>* empty = new std::vector<Error>();
  return *empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  return Error(std::move(s));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrap(std::string message, Error cause) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  s->cause = std::move(cause);
  return Error(std::move(s));
}

Error Error::WithCode(std::string code, std::string message, std::string hint) {
  auto s = std::make_shared<State>();
  s->message = std::move(message);
  s->code = std::move(code);
  s->hint = std::move(hint);
  return Error(std::move(s));
}

const std::string& Error::message() const { return state_ ? state_->message : EmptyString(); }
const std::string& Error::code() const { return state_ ? state_->code : EmptyString(); }
const std::string& Error::hint() const { return state_ ? state_->hint : EmptyString(); }
Error Error::Unwrap() const { return state_ ? state_->cause : Error(); }
const std::vector<Error>& Error::Joined() const { return state_ ? state_->joined : EmptyList(); }

Error Error::Coded() const {
  if (!state_) return {};
  if (!state_->code.empty()) return *this;
  if (Error c = state_->cause.Coded()) return c;
  for (const Error& e : state_->joined) {
    if (Error c = e.Coded()) return c;
  }
  return {};
}

// The joined list is not copied; it stays reachable through cause, which also lets Is() still find
// the original error.
Error Error::WithHint(std::string hint) const {
  if (!state_) return {};
  auto s = std::make_shared<State>();
  s->message = state_->message;
  s->code = state_->code;
  s->hint = std::move(hint);
  s->cause = *this;
  return Error(std::move(s));
}

bool Is(const Error& err, const Error& target) {
  // Must come before the next test, which would answer false when both are success.
  if (!target) return !err;
  if (!err) return false;
  if (err == target) return true;
  if (Is(err.Unwrap(), target)) return true;
  for (const Error& e : err.Joined()) {
    if (Is(e, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  // Successes go first, so the newlines fall only between failures: "a", success, "b" gives
  // "a\nb", and a list of successes alone ends as success.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return {};
  auto s = std::make_shared<Error::State>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) s->message.push_back('\n');
    s->message += errs[i].message();
  }
  s->joined = std::move(errs);
  return Error(std::move(s));
}

}  // namespace rr::base
