// Errors from failing system calls, in the usual "op path: reason" shape
// with a lower-case reason ("open /x/y: no such file or directory").
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rr::base {

// Wrapped by errors about a path that does not exist (test with Is()).
extern const Error ErrNotExist;

// The text of errno value `err`, first letter in lower case.
std::string ErrnoText(int err);

// "op path: reason" (or "op: reason" when path is empty). ENOENT errors wrap
// ErrNotExist.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace rr::base
