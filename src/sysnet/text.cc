/*
 * Splits and interprets command output, puts commands and messages on one line, and prepares the
 * environment tools run in. lines, trim and keyValue return views into the caller's text, which
 * must outlive them. parseSCDict feeds trimmed lines to a stack of open blocks and has scArray,
 * with the help of atoi, turn blocks keyed by index into arrays. Unusable input gives nullopt from
 * keyValue and atoi, and an error from parseSCDict. commandEnv stands apart from the parsing and
 * rewrites locale variables.
 */
#include "sysnet/text.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/text.h"

namespace rr::sysnet {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// Bytes from 0x80 up belong to UTF-8 characters, so a key may begin with a non-ASCII letter.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view envName(std::string_view kv) { return kv.substr(0, kv.find('=')); }
std::string_view envValue(std::string_view kv) {
  size_t eq = kv.find('=');
  return eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1);
}

}  // namespace

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  while (!out.empty() && trim(out.back()).empty()) out.pop_back();
  return out;
}

std::optional<KeyValue> keyValue(std::string_view line) {
  line = trim(line);
  if (line.empty() || !isLetter(line.front())) return std::nullopt;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ':') continue;
    if (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t') {
      return KeyValue{trim(line.substr(0, i)), trim(line.substr(i + 1))};
    }
    if (line[i + 1] == ':') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int64_t> atoi(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') {
    // from_chars takes no plus sign, so it is removed here; "+-5" must then be refused, or it
    // would read as -5.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string oneLine(std::string_view text) {
  text = trim(text);
  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  // Blanks are held back until something follows them, so a run shrinks to one: "a \n  b" becomes
  // "a | b".
  auto space = [&] { pendingSpace = !out.empty(); };
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      // " | ": the blanks around the bar merge with any white space beside it.
      space();
      if (pendingSpace) out += ' ';
      out += '|';
      pendingSpace = true;
      continue;
    }
    if (isBlank(c)) {
      space();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

std::string quoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\"'") == std::string_view::npos) return std::string(arg);
  return base::Quote(arg);
}

std::string commandLine(std::string_view path, const std::vector<std::string>& args) {
  std::string out = quoteArg(path);
  for (const std::string& a : args) {
    out += ' ';
    out += quoteArg(a);
  }
  return out;
}

// Judges by wording alone and returns the first line that matches; an empty result means that none
// of these wordings appeared.
std::string networksetupError(std::string_view output) {
  for (std::string_view raw : lines(output)) {
    std::string_view line = trim(raw);
    if (base::HasPrefix(line, "** Error") || base::HasPrefix(line, "Error:") ||
        line.find("AuthorizationCreate() failed") != std::string_view::npos ||
        base::HasSuffix(line, "is not a recognized network service.") ||
        line.find("requires admin privileges") != std::string_view::npos) {
      return std::string(line);
    }
  }
  return {};
}

base::json::Value scArray(const base::json::Value& frame) {
  base::json::Value out = base::json::Value::array();
  if (!frame.is_object()) return out;
  std::vector<std::pair<int64_t, const base::json::Value*>> items;
  for (auto it = frame.begin(); it != frame.end(); ++it) {
    if (auto n = atoi(it.key())) items.emplace_back(*n, &it.value());
  }
  // Ordering by number puts "10" after "2", which text order would not. Gaps in the numbering
  // close up, since just the sequence is kept.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [n, v] : items) out.push_back(*v);
  return out;
}

base::Result<base::json::Value> parseSCDict(std::string_view text) {
  struct Frame {
    std::string key;
    bool array = false;
    base::json::Value entries = base::json::Value::object();
  };
  std::vector<Frame> open;
  std::optional<base::json::Value> result;
  for (std::string_view raw : lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    if (line == "}") {
      if (open.empty()) return base::Error::New("sysnet: unbalanced } in property list");
      Frame f = std::move(open.back());
      open.pop_back();
      base::json::Value v = f.array ? scArray(f.entries) : std::move(f.entries);
      // A finished block goes into its parent under the key saved when it opened. With no parent
      // left it becomes the answer, provided it is a dictionary and the first one; reading goes
      // on, so an unmatched } further down still fails the parse.
      if (!open.empty()) {
        open.back().entries[f.key] = std::move(v);
      } else if (!f.array && !result) {
        result = std::move(v);
      }
      continue;
    }
    // The first " : " splits the line, so "SSID : A : B" keeps "A : B" as its value.
    size_t sep = line.find(" : ");
    if (line.back() == '{') {
      if (open.size() >= kMaxSCDepth) {
        return base::Errorf("sysnet: property list nested deeper than {} levels", kMaxSCDepth);
      }
      Frame f;
      std::string_view marker = line;
      if (sep != std::string_view::npos) {
        f.key = std::string(trim(line.substr(0, sep)));
        marker = trim(line.substr(sep + 3));
      }
      f.array = base::HasPrefix(marker, "<array>");
      open.push_back(std::move(f));
      continue;
    }
    if (sep != std::string_view::npos && !open.empty()) {
      open.back().entries[std::string(trim(line.substr(0, sep)))] = std::string(trim(line.substr(sep + 3)));
    }
  }
  // Also reached when the outermost dictionary is never closed, because its closing brace is what
  // sets result.
  if (!result) {
    std::string shown = oneLine(text);
    if (shown.size() > 120) {
      shown.resize(120);
      shown += "\u2026";
    }
    return base::Errorf("sysnet: no property list in {}", base::Quote(shown));
  }
  return std::move(*result);
}

// LC_ALL would override LC_MESSAGES, so it is taken out and its value handed to LANG and LC_CTYPE
// where these are unset or empty. {LC_ALL=de_DE.UTF-8, PATH=/bin} becomes {PATH=/bin,
// LANG=de_DE.UTF-8, LC_CTYPE=de_DE.UTF-8, LC_MESSAGES=C}, which changes the language of messages
// and keeps the character encoding.
std::vector<std::string> commandEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size() + 3);
  std::string all;
  bool haveLang = false, haveCtype = false;
  for (const std::string& kv : env) {
    std::string_view name = envName(kv);
    if (name == "LC_ALL") {
      all = std::string(envValue(kv));
      continue;
    }
    if (name == "LC_MESSAGES") continue;
    if (name == "LANG") haveLang = !envValue(kv).empty();
    if (name == "LC_CTYPE") haveCtype = !envValue(kv).empty();
    out.push_back(kv);
  }
  // An empty LANG or LC_CTYPE gives way to LC_ALL's value (the first entry
  // of a name is the one a program sees, so the empty one goes).
  auto replace = [&](std::string_view name) {
    std::erase_if(out, [&](const std::string& kv) { return envName(kv) == name; });
    out.push_back(std::string(name) + "=" + all);
  };
  if (!all.empty()) {
    if (!haveLang) replace("LANG");
    if (!haveCtype) replace("LC_CTYPE");
  }
  out.push_back("LC_MESSAGES=C");
  return out;
}

}  // namespace rr::sysnet
