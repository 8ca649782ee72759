// Text helpers shared by the parsers of tool output, and the environment the
// tools run with.
//
// Tool output is read line by line; "key: value" lines are split by keyValue
// and the indented property lists printed by the configuration tools
// ("<dictionary> {" ... "}") are read by parseSCDict into a JSON value:
// objects for dictionaries, arrays for "<array>" frames, strings for values.
//
// Thread safety: every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"

namespace rr::sysnet {

// The lines of a tool's output: "\r\n" read as "\n", trailing lines that are
// empty or blank dropped.
std::vector<std::string_view> lines(std::string_view text);

struct KeyValue {
  std::string_view key;
  std::string_view value;
};
// Splits "  key: value" at the first ":" followed by a blank, a tab or the
// end of the line; both parts trimmed. Nothing when the trimmed line is
// empty, does not start with a letter, or has "::" before such a colon.
std::optional<KeyValue> keyValue(std::string_view line);

// The decimal integer in the trimmed text (an optional sign), or nothing.
std::optional<int64_t> atoi(std::string_view text);

// The text on one line: trimmed, "\r" removed, each line break shown as
// " | ", every run of white space one blank.
std::string oneLine(std::string_view text);

// The argument as a shell user would read it: unchanged when it is not empty
// and holds no blank, tab, line break or quote; otherwise double-quoted with
// backslash escapes.
std::string quoteArg(std::string_view arg);
// The program and its arguments, each quoted as by quoteArg, joined by one
// blank.
std::string commandLine(std::string_view path, const std::vector<std::string>& args);

// An error reading "<formatted text>: <err's text>" through which base::Is
// still finds err.
template <class... Args>
base::Error wrapf(const base::Error& err, fmt::format_string<Args...> f, Args&&... args) {
  return base::Error::Wrap(fmt::format(f, std::forward<Args>(args)...) + ": " + err.message(), err);
}

// The first line of networksetup's output that reports a failure (the tool
// exits with status 0 even then); empty when there is none.
std::string networksetupError(std::string_view output);

// Frames nested deeper than this make parseSCDict fail.
inline constexpr size_t kMaxSCDepth = 256;

// Reads the property-list text of the configuration tools: the first
// outermost dictionary, as a JSON object. Fails on an unbalanced "}", on
// nesting deeper than kMaxSCDepth, and when the text holds no dictionary.
base::Result<base::json::Value> parseSCDict(std::string_view text);

// The entries of an array frame (an object keyed "0", "1", ...) as an
// array in the numeric order of the keys; keys that are not numbers are
// dropped. Anything but an object gives an empty array.
base::json::Value scArray(const base::json::Value& frame);

// The environment a tool runs with: `env` ("K=V" entries) without LC_ALL and
// LC_MESSAGES, LANG and LC_CTYPE taken from a non-empty LC_ALL where they
// are missing or empty, and "LC_MESSAGES=C" so messages come in English.
std::vector<std::string> commandEnv(const std::vector<std::string>& env);

}  // namespace rr::sysnet
