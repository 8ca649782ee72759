// The host layer's errors: the fixed error values callers test for with
// base::Is, and CommandError, the details of a command that failed.
//
// A CommandError is turned into a base::Error with ToError(); through that
// error base::Is finds the underlying error and, when the command's output
// or error text says so, base::ErrNeedAdmin or ErrNoUserSession:
//
//   base::CommandResult r = host.run(ctx, "/usr/sbin/networksetup", {...});
//   if (base::Is(r.error, base::ErrNeedAdmin)) ... ask for rights ...
//
// Thread safety: the error values are immutable; CommandError is a plain
// value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sys_error.h"

namespace rr::sysnet {

// "sysnet: must run as the logged-in user in their desktop session"
extern const base::Error ErrNoUserSession;
// "sysnet: not found"
extern const base::Error ErrNotFound;
// "sysnet: not supported on this system"
extern const base::Error ErrNotSupported;

// A command that failed: what was run, what it printed on standard output
// and why it failed.
struct CommandError {
  std::string path;
  std::vector<std::string> args;
  std::string output;
  base::Error err;

  // The command line (cut after 240 bytes), ": " and the error's text, then
  // ": " and the output on one line (cut after 300 bytes) unless the error
  // text already holds it.
  std::string Text() const;
  base::Error Unwrap() const { return err; }
  // True for base::ErrNeedAdmin when the output or the error's text reads
  // like a permission refusal, and for ErrNoUserSession when it reads like a
  // missing desktop session; false for anything else.
  bool Is(const base::Error& target) const;
  // A base::Error with Text() as its message through which base::Is finds
  // `err` and every fixed value Is() accepts.
  base::Error ToError() const;
};

// Whether a command's text reads like a refusal for lack of rights, or like
// a command that needs a user's desktop session.
bool looksLikePermissionDenied(std::string_view text);
bool looksLikeNoUserSession(std::string_view text);

}  // namespace rr::sysnet
