/*
 * Checks lines of pf.conf text and extracts the few facts callers need from them. A line is cut
 * into tokens by lex, then a Parser walks them left to right and stops at the first error;
 * checkOne joins the two and picks table or rule by the first token. Errors travel as text, with
 * an empty string meaning the line is fine. CheckLine and ParseRule judge a line by itself, while
 * ParseAnchor carries tables and rules from line to line and so can report undefined, repeated or
 * late tables.
 */
#include "pf_grammar.h"

#include <arpa/inet.h>

#include <cstddef>
#include <utility>

namespace rr::sim::pf {

namespace {

// When error is set, list holds just the tokens before the bad character, so error has to be
// tested first.
struct Tokens {
  std::vector<std::string> list;
  std::string error;
};

// These characters keep an address with prefix, a port range such as 80:90 or a flag set such as
// S/SA together as one token. Quotes and "#" are not among them, so a comment after a rule is an
// error.
bool wordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '/' || c == '-';
}

bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Bytes outside printable ASCII are shown in hex to keep the message readable: a carriage return
// becomes "byte 0x0d". The unsigned cast keeps the table index from going negative for bytes of
// 0x80 and above.
std::string describeChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7f) {
    static const char* hex = "0123456789abcdef";
    return std::string("byte 0x") + hex[u >> 4] + hex[u & 15];
  }
  return std::string("'") + c + "'";
}

// Splits a line into words, "{", "}", "!", "," and "<name>" references.
Tokens lex(std::string_view line) {
  Tokens t;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '{' || c == '}' || c == '!' || c == ',') {
      t.list.emplace_back(1, c);
      ++i;
    } else if (c == '<') {
      // The token keeps its angle brackets, which is how the parser tells a table from an address.
      // "<>" gets through here and is refused later by validTableName.
      size_t end = i + 1;
      while (end < line.size() && nameChar(line[end])) ++end;
      if (end >= line.size() || line[end] != '>') {
        t.error = "unterminated or malformed table reference";
        return t;
      }
      t.list.emplace_back(line.substr(i, end + 1 - i));
      i = end + 1;
    } else if (wordChar(c)) {
      // The first character is already known to be a word character, so the token is never empty
      // and the loop always advances.
      size_t end = i;
      while (end < line.size() && wordChar(line[end])) ++end;
      t.list.emplace_back(line.substr(i, end - i));
      i = end;
    } else {
      t.error = "unexpected " + describeChar(c);
      return t;
    }
  }
  return t;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number without leading zeros (other than "0"), within max.
std::optional<long> number(std::string_view s, long max) {
  // The ten-digit limit bounds the value before the arithmetic, so a 64-bit long cannot overflow;
  // the comparison with max comes afterwards. "0" passes, "080" does not.
  if (!allDigits(s) || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  if (v > max) return std::nullopt;
  return v;
}

// 4 or 6 for an address (with an optional "/len" when prefix is allowed),
// 0 when malformed.
int addressFamily(std::string_view word) {
  std::string_view addr = word;
  std::string_view len;
  if (size_t slash = word.find('/'); slash != std::string_view::npos) {
    addr = word.substr(0, slash);
    len = word.substr(slash + 1);
    if (len.empty()) return 0;
  }
  // inet_pton needs a terminated string, which a string_view does not promise. The buffer is sized
  // for IPv6 and its contents are ignored; what counts is which family parses.
  std::string a(addr);
  unsigned char buf[16];
  int family = 0;
  if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
    family = 4;
  } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    family = 6;
  } else {
    return 0;
  }
  if (!len.empty() && !number(len, family == 4 ? 32 : 128)) return 0;
  return family;
}

// The reference must have at least two characters, or the size subtraction wraps around. The lexer
// has already limited the characters inside the brackets, which leaves the length and the first
// character to check.
bool validTableName(std::string_view ref) {
  // ref is "<name>"
  std::string_view name = ref.substr(1, ref.size() - 2);
  if (name.empty() || name.size() > 31) return false;
  return (name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_';
}

// Stricter than a word token: the lexer lets ".", ":", "/", "-" and "_" through, so "en0" passes
// here and "en0.1" does not.
bool validIface(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Something must follow the slash, but the part before it may be empty: "S/SA" and "/SA" pass, "S"
// and "S/" do not. A second slash fails because it is not a flag letter.
bool validFlags(std::string_view w) {
  if (w == "any") return true;
  size_t slash = w.find('/');
  if (slash == std::string_view::npos || slash + 1 >= w.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i == slash) continue;
    if (std::string_view("FSRPAUEW").find(w[i]) == std::string_view::npos) return false;
  }
  return true;
}

// Takes a name in exactly this spelling or a number from 0 to 255.
bool validIcmp6Type(std::string_view w) {
  static const char* const kNames[] = {"unreach",   "toobig",     "timex",      "paramprob",  "echoreq",
                                       "echorep",   "groupqry",   "listqry",    "grouprep",   "listenrep",
                                       "groupterm", "listendone", "routersol",  "routeradv",  "neighbrsol",
                                       "neighbradv", "redir",     "routrrenum", "wrureq",     "wrurep",
                                       "fqdnreq",   "fqdnrep",    "niqry",      "nirep",      "mtraceresp",
                                       "mtrace"};
  for (const char* n : kNames) {
    if (w == n) return true;
  }
  return number(w, 255).has_value();
}

// A cursor over the tokens that only moves forward. A method that fails leaves it wherever the
// error was found, so a Parser is not reusable after a failure.
class Parser {
 public:
  explicit Parser(std::vector<std::string> toks) : t_(std::move(toks)) {}

  bool done() const { return i_ >= t_.size(); }
  const std::string& peek() const {
    // Static, because peek returns a reference that must stay valid when there is no token left.
    static const std::string kEnd;
    return done() ? kEnd : t_[i_];
  }
  // Consumes the token only on a match, which lets callers try optional words one after another.
  bool accept(std::string_view w) {
    if (!done() && t_[i_] == w) {
      ++i_;
      return true;
    }
    return false;
  }
  // Returns an empty string at the end instead of failing. The checks applied to the result refuse
  // an empty word, so a missing operand turns into an ordinary error.
  std::string next() { return done() ? std::string() : t_[i_++]; }

  std::optional<Rule> rule(std::string* why);
  bool table(std::string* name, std::vector<std::string>* entries, std::string* why);

 private:
  // Returns false so that a bool method can report and leave in one statement; rule() follows it
  // with a comma and nullopt for the same purpose. A null why drops the message.
  bool fail(std::string* why, std::string msg) {
    if (why) *why = std::move(msg);
    return false;
  }
  bool ifaces(std::string* why);
  bool protos(std::vector<std::string>* out, std::string* why);
  bool host(Rule* r, int af, std::string* why);
  bool ports(std::string* why);
  bool portItem(const std::string& w, std::string* why);

  std::vector<std::string> t_;
  size_t i_ = 0;
};

bool Parser::ifaces(std::string* why) {
  // Negation takes a single name: in "on ! { en0 }" the brace is read as the name and refused.
  if (accept("!")) {
    std::string n = next();
    if (!validIface(n)) return fail(why, "bad interface name after \"on !\": \"" + n + "\"");
    return true;
  }
  if (accept("{")) {
    int count = 0;
    while (!accept("}")) {
      if (done()) return fail(why, "unterminated interface list");
      // Commas are skipped wherever they stand, so "{ en0, en1 }" and "{ en0 en1 }" are equal. The
      // count covers names alone, which makes "{ , }" an empty list.
      if (accept(",")) continue;
      std::string n = next();
      if (!validIface(n)) return fail(why, "bad interface name in list: \"" + n + "\"");
      ++count;
    }
    if (count == 0) return fail(why, "empty interface list");
    return true;
  }
  std::string n = next();
  if (!validIface(n)) return fail(why, "bad interface name after \"on\": \"" + n + "\"");
  return true;
}

// The protocols are collected, not just checked, because rule() needs them to decide whether
// ports, flags and icmp6-type are allowed.
bool Parser::protos(std::vector<std::string>* out, std::string* why) {
  auto one = [&](const std::string& p) {
    if (p != "tcp" && p != "udp" && p != "icmp" && p != "ipv6-icmp") return fail(why, "unknown protocol \"" + p + "\"");
    out->push_back(p);
    return true;
  };
  if (accept("{")) {
    while (!accept("}")) {
      if (done()) return fail(why, "unterminated protocol list");
      if (accept(",")) continue;
      if (!one(next())) return false;
    }
    // Relies on the caller passing in an empty vector.
    if (out->empty()) return fail(why, "empty protocol list");
    return true;
  }
  return one(next());
}

// An af of 0 means the rule named no family, so either one is accepted. "any" and table references
// are not compared with af.
bool Parser::host(Rule* r, int af, std::string* why) {
  bool negated = accept("!");
  std::string w = next();
  if (w.empty()) return fail(why, "missing address");
  if (w == "any") {
    if (negated) return fail(why, "\"! any\" is not an address");
    return true;
  }
  if (w[0] == '<') {
    if (!validTableName(w)) return fail(why, "bad table name " + w);
    // Stored without the brackets, the form ParseAnchor uses as the key of its tables.
    r->tables.push_back(w.substr(1, w.size() - 2));
    return true;
  }
  int fam = addressFamily(w);
  if (fam == 0) return fail(why, "bad address \"" + w + "\"");
  if (af != 0 && fam != af) return fail(why, "address \"" + w + "\" is not of the rule's address family");
  return true;
}

bool Parser::portItem(const std::string& w, std::string* why) {
  size_t colon = w.find(':');
  if (colon == std::string::npos) {
    if (!number(w, 65535)) return fail(why, "bad port \"" + w + "\"");
    return true;
  }
  // Splitting at the first colon makes "1:2:3" fail, since "2:3" is not a number; ":80" fails on
  // its empty lower end. "80:80" is a valid range.
  auto lo = number(std::string_view(w).substr(0, colon), 65535);
  auto hi = number(std::string_view(w).substr(colon + 1), 65535);
  if (!lo || !hi) return fail(why, "bad port range \"" + w + "\"");
  if (*lo > *hi) return fail(why, "port range \"" + w + "\" runs backwards");
  return true;
}

bool Parser::ports(std::string* why) {
  if (accept("{")) {
    int count = 0;
    while (!accept("}")) {
      if (done()) return fail(why, "unterminated port list");
      if (accept(",")) continue;
      if (!portItem(next(), why)) return false;
      ++count;
    }
    if (count == 0) return fail(why, "empty port list");
    return true;
  }
  std::string w = next();
  if (w.empty()) return fail(why, "missing port");
  return portItem(w, why);
}

// The clauses before the options have a fixed order, and a word out of place surfaces at the next
// required one: "pass quick in all" fails with "expected "all" or "from", found "in"".
std::optional<Rule> Parser::rule(std::string* why) {
  Rule r;
  std::string action = next();
  if (action == "pass" || action == "dummynet") {
    r.action = action;
  } else if (action == "block") {
    r.action = action;
    // At most one of the two words is taken, and neither is recorded; the action stays "block".
    if (!accept("drop")) accept("return");
  } else {
    fail(why, "unknown action \"" + action + "\"");
    return std::nullopt;
  }
  if (accept("in")) {
    r.dir = "in";
  } else if (accept("out")) {
    r.dir = "out";
  }
  accept("log");
  accept("quick");
  if (accept("on") && !ifaces(why)) return std::nullopt;
  int af = 0;
  if (accept("inet")) {
    af = 4;
  } else if (accept("inet6")) {
    af = 6;
  }
  std::vector<std::string> protoList;
  if (accept("proto") && !protos(&protoList, why)) return std::nullopt;
  bool portsUsed = false;
  if (accept("all")) {
    // no addresses
  } else if (accept("from")) {
    if (!host(&r, af, why)) return std::nullopt;
    if (accept("port")) {
      if (!ports(why)) return std::nullopt;
      portsUsed = true;
    }
    if (!accept("to")) {
      fail(why, "expected \"to\" after the source, found \"" + peek() + "\"");
      return std::nullopt;
    }
    if (!host(&r, af, why)) return std::nullopt;
    if (accept("port")) {
      if (!ports(why)) return std::nullopt;
      portsUsed = true;
    }
  } else {
    fail(why, "expected \"all\" or \"from\", found \"" + peek() + "\"");
    return std::nullopt;
  }
  // Covers ports on either side, and each listed protocol has to allow them: "proto { tcp icmp }"
  // with a port is refused.
  if (portsUsed) {
    if (protoList.empty()) {
      fail(why, "port only applies to tcp/udp (no proto given)");
      return std::nullopt;
    }
    for (const std::string& p : protoList) {
      if (p != "tcp" && p != "udp") {
        fail(why, "port only applies to tcp/udp");
        return std::nullopt;
      }
    }
  }
  bool flags = false, state = false, icmp6 = false;
  // Options may come in any order. Each has a flag against repeats, except pipe, where the stored
  // value itself serves.
  while (!done()) {
    std::string w = next();
    if (w == "flags") {
      if (flags) return fail(why, "flags given twice"), std::nullopt;
      flags = true;
      std::string f = next();
      if (!validFlags(f)) return fail(why, "bad flags \"" + f + "\""), std::nullopt;
      // The list must hold exactly one entry, so flags with "proto { tcp udp }" are refused.
      if (protoList.size() != 1 || protoList[0] != "tcp") return fail(why, "flags only apply to tcp"), std::nullopt;
    } else if (w == "no" || w == "keep") {
      if (state) return fail(why, "state option given twice"), std::nullopt;
      state = true;
      if (!accept("state")) return fail(why, "expected \"state\" after \"" + w + "\""), std::nullopt;
      if (r.action != "pass") return fail(why, "state options only apply to pass rules"), std::nullopt;
    } else if (w == "pipe") {
      if (r.pipe) return fail(why, "pipe given twice"), std::nullopt;
      std::string n = next();
      auto v = number(n, 65535);
      // number() lets 0 through, so it is ruled out here; the 65535 limit makes the later cast to
      // int lossless.
      if (!v || *v == 0) return fail(why, "bad pipe number \"" + n + "\""), std::nullopt;
      if (r.action != "dummynet") return fail(why, "pipe only applies to dummynet rules"), std::nullopt;
      r.pipe = static_cast<int>(*v);
    } else if (w == "icmp6-type") {
      if (icmp6) return fail(why, "icmp6-type given twice"), std::nullopt;
      icmp6 = true;
      if (protoList.size() != 1 || protoList[0] != "ipv6-icmp") {
        return fail(why, "icmp6-type only applies to proto ipv6-icmp"), std::nullopt;
      }
      if (af == 4) return fail(why, "icmp6-type does not apply to inet"), std::nullopt;
      if (accept("{")) {
        int count = 0;
        while (!accept("}")) {
          if (done()) return fail(why, "unterminated icmp6-type list"), std::nullopt;
          if (accept(",")) continue;
          std::string ty = next();
          if (!validIcmp6Type(ty)) return fail(why, "unknown icmp6-type \"" + ty + "\""), std::nullopt;
          ++count;
        }
        if (count == 0) return fail(why, "empty icmp6-type list"), std::nullopt;
      } else {
        std::string ty = next();
        if (!validIcmp6Type(ty)) return fail(why, "unknown icmp6-type \"" + ty + "\""), std::nullopt;
      }
    } else {
      fail(why, "unexpected \"" + w + "\"");
      return std::nullopt;
    }
  }
  // Can be decided only after the loop, as the pipe may be the last option.
  if (r.action == "dummynet" && !r.pipe) {
    fail(why, "dummynet rule without a pipe");
    return std::nullopt;
  }
  return r;
}

bool Parser::table(std::string* name, std::vector<std::string>* entries, std::string* why) {
  next();  // "table"
  std::string ref = next();
  // The size and bracket tests come before validTableName, since this token may be empty or a
  // plain word.
  if (ref.size() < 2 || ref[0] != '<' || !validTableName(ref)) return fail(why, "bad table name \"" + ref + "\"");
  *name = ref.substr(1, ref.size() - 2);
  // The attributes are taken in any order and may repeat; none is recorded.
  while (accept("const") || accept("persist") || accept("counters")) {
  }
  if (!accept("{")) return fail(why, "expected \"{\" in table definition, found \"" + peek() + "\"");
  for (;;) {
    if (done()) return fail(why, "unterminated table entries");
    if (accept("}")) break;
    if (accept(",")) continue;
    bool neg = accept("!");
    std::string w = next();
    // Entries are literal addresses: "any" and table references fail here.
    if (addressFamily(w) == 0) return fail(why, "bad table entry \"" + w + "\"");
    entries->push_back((neg ? "!" : "") + w);
  }
  // rule() needs no such test because its option loop runs until the tokens end.
  if (!done()) return fail(why, "unexpected \"" + peek() + "\" after the table entries");
  return true;
}

bool isBlankOrComment(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  return i == std::string_view::npos || line[i] == '#';
}

// "" when fine; otherwise why. Fills either the table or the rule.
std::string checkOne(std::string_view line, bool* isTable, std::string* tname, std::vector<std::string>* entries,
                     Rule* rule) {
  *isTable = false;
  Tokens t = lex(line);
  if (!t.error.empty()) return t.error;
  if (t.list.empty()) return "empty line";
  Parser p(std::move(t.list));
  std::string why;
  if (p.peek() == "table") {
    *isTable = true;
    if (!p.table(tname, entries, &why)) return why;
    return "";
  }
  auto r = p.rule(&why);
  if (!r) return why;
  *rule = std::move(*r);
  // Set after the move, which replaces the whole Rule and would wipe the text.
  rule->text = std::string(line);
  return "";
}

}  // namespace

// Rules sharing a pipe give one entry, and the result is in ascending order.
std::set<int> Ruleset::pipes() const {
  std::set<int> out;
  for (const Rule& r : rules) {
    if (r.pipe) out.insert(*r.pipe);
  }
  return out;
}

std::string CheckLine(std::string_view line) {
  if (isBlankOrComment(line)) return "";
  bool isTable = false;
  std::string name;
  std::vector<std::string> entries;
  Rule r;
  return checkOne(line, &isTable, &name, &entries, &r);
}

std::optional<Rule> ParseRule(std::string_view line, std::string* why) {
  if (isBlankOrComment(line)) {
    if (why) *why = "not a rule";
    return std::nullopt;
  }
  bool isTable = false;
  std::string name;
  std::vector<std::string> entries;
  Rule r;
  std::string err = checkOne(line, &isTable, &name, &entries, &r);
  // Only a well-formed table line gets this message; a malformed one keeps its own error.
  if (err.empty() && isTable) err = "not a rule";
  if (!err.empty()) {
    if (why) *why = err;
    return std::nullopt;
  }
  return r;
}

// A bad line is recorded and parsing goes on, so one call reports problems from the whole text.
Ruleset ParseAnchor(std::string_view text) {
  Ruleset rs;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A final line break puts pos at the end and adds no extra line: "a\nb\n" is two lines.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank and comment lines are skipped, so the numbers match the text as given.
    ++lineNo;
    if (isBlankOrComment(line)) continue;
    bool isTable = false;
    std::string name;
    std::vector<std::string> entries;
    Rule r;
    std::string err = checkOne(line, &isTable, &name, &entries, &r);
    if (!err.empty()) {
      rs.problems.push_back({lineNo, err});
      continue;
    }
    if (isTable) {
      // A malformed rule was never added to rules, so it does not count as the first one. A table
      // refused here stays unregistered, and rules naming it are then reported too.
      if (!rs.rules.empty()) {
        rs.problems.push_back({lineNo, "table <" + name + "> defined after the first rule"});
      } else if (rs.tables.count(name)) {
        rs.problems.push_back({lineNo, "table <" + name + "> defined twice"});
      } else {
        rs.tables[name] = std::move(entries);
      }
      continue;
    }
    // References can be resolved at once because tables must precede rules. The rule is kept even
    // when a table is missing, so its pipe still shows up in pipes().
    for (const std::string& t : r.tables) {
      if (!rs.tables.count(t)) rs.problems.push_back({lineNo, "table <" + t + "> is not defined"});
    }
    rs.rules.push_back(std::move(r));
  }
  return rs;
}

std::string Describe(const Ruleset& rs) {
  std::string out;
  for (const Problem& p : rs.problems) {
    if (!out.empty()) out += "\n";
    out += "line " + std::to_string(p.line) + ": " + p.message;
  }
  return out;
}

}  // namespace rr::sim::pf
