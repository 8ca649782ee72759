// Errors from failing system calls, in the usual "op path: reason" shape
// with a lower-case reason ("open /x/y: no such file or directory"), and the
// error of an operation the system refuses for lack of rights.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rr::base {

// Wrapped by errors about a path that does not exist (test with Is()).
extern const Error ErrNotExist;
// Wrapped by errors about a path that exists where a new one was wanted.
extern const Error ErrExist;

// "administrator rights are required": what an operation returns (or wraps)
// when it needs rights this process does not have, such as changing the
// system's services, or a tool refusing for lack of rights. Recognised with
// Is, also when wrapped or joined.
extern const Error ErrNeedAdmin;

// The text of errno value `err`, first letter in lower case.
std::string ErrnoText(int err);

// "op path: reason" (or "op: reason" when path is empty). ENOENT errors wrap
// ErrNotExist, EEXIST errors ErrExist.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace rr::base
