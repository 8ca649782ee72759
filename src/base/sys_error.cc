/*
 * Builds errors for failed system calls from an operation, a path and an errno value. Each of the
 * two path failures that callers test for wraps its shared sentinel, so they can be told apart
 * without reading the text.
 */
#include "base/sys_error.h"

#include <errno.h>
#include <string.h>

#include <cctype>

namespace rr::base {

const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrNeedAdmin = Error::Sentinel("administrator rights are required");

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string text = strerror_r(err, buf, sizeof buf);
#else
  std::string text = strerror_r(err, buf, sizeof buf) == 0 ? std::string(buf) : "errno " + std::to_string(err);
#endif
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  if (err == ENOENT) return Error::Wrap(std::move(msg), ErrNotExist);
  if (err == EEXIST) return Error::Wrap(std::move(msg), ErrExist);
  return Error::New(std::move(msg));
}

}  // namespace rr::base
