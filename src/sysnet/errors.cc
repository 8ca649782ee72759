/*
 * Turns a failed command into an error that callers can test by kind. CommandError::Text builds
 * the readable message, Is searches the output and the error text for known phrases, and ToError
 * combines both: Text becomes the message, and the sentinels that Is accepts are joined to the
 * underlying error. The phrase tables are the only link between a tool's wording and those
 * sentinels.
 */
#include "sysnet/errors.h"

#include <array>

#include "base/text.h"
#include "sysnet/text.h"

namespace rr::sysnet {

const base::Error ErrNoUserSession =
    base::Error::Sentinel("sysnet: must run as the logged-in user in their desktop session");
const base::Error ErrNotFound = base::Error::Sentinel("sysnet: not found");
const base::Error ErrNotSupported = base::Error::Sentinel("sysnet: not supported on this system");

namespace {

constexpr size_t kMaxCommandLine = 240;
constexpr size_t kMaxOutput = 300;

// Entries must be in lower case: containsAny lowers the searched text but not the phrases.
constexpr std::array<std::string_view, 19> kPermissionPhrases = {
    "requires admin",
    "admin privileges",
    "administrator privileges",
    "must be run as root",
    "must be root",
    "must be superuser",
    "permission denied",
    "operation not permitted",
    "access is denied",
    "access denied",
    "0x80070005",
    "permissiondenied",
    "requires elevation",
    "not privileged",
    "interactive authentication required",
    "authorization was denied",
    "errauthorizationdenied",
    "-60005",
    "not authorized",
};

constexpr std::array<std::string_view, 4> kNoSessionPhrases = {
    "no user interaction was possible",
    "user interaction is not allowed",
    "cannot autolaunch d-bus without x11",
    "using the 'memory' gsettings backend",
};

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  std::string lower = base::ToLower(text);
  for (std::string_view p : phrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

// The limit counts bytes and leaves out the added ellipsis, so a cut text is slightly longer than
// max.
std::string cut(std::string s, size_t max) {
  if (s.size() <= max) return s;
  s.resize(max);
  s += "\u2026";
  return s;
}

}  // namespace

bool looksLikePermissionDenied(std::string_view text) { return containsAny(text, kPermissionPhrases); }
bool looksLikeNoUserSession(std::string_view text) { return containsAny(text, kNoSessionPhrases); }

std::string CommandError::Text() const {
  std::string text = cut(commandLine(path, args), kMaxCommandLine);
  text += ": ";
  text += err.message();
  std::string out = cut(oneLine(output), kMaxOutput);
  // When the error was itself taken from the output, this keeps the same words from appearing
  // twice.
  if (!out.empty() && err.message().find(out) == std::string::npos) {
    text += ": ";
    text += out;
  }
  return text;
}

bool CommandError::Is(const base::Error& target) const {
  if (target != base::ErrNeedAdmin && target != ErrNoUserSession) return false;
  // The newline keeps a phrase from matching across the seam between output and error text.
  std::string text = output;
  if (err) {
    text += '\n';
    text += err.message();
  }
  if (target == base::ErrNeedAdmin) return looksLikePermissionDenied(text);
  return looksLikeNoUserSession(text);
}

base::Error CommandError::ToError() const {
  std::vector<base::Error> causes{err};
  if (Is(base::ErrNeedAdmin)) causes.push_back(base::ErrNeedAdmin);
  if (Is(ErrNoUserSession)) causes.push_back(ErrNoUserSession);
  // With no sentinel to add, the underlying error is wrapped directly, without a join.
  base::Error cause = causes.size() == 1 ? err : base::Join(std::move(causes));
  return base::Error::Wrap(Text(), std::move(cause));
}

}  // namespace rr::sysnet
