/*
 * Turns the words of the command line into an Invocation, or into an error with the code kUsage.
 * One pass separates options from positional words; the first positional word becomes the command
 * and the rest its arguments. The command is then looked up in a table of argument counts, and
 * checks that a count cannot express follow. Runner in commands.cc builds on these checks: it
 * indexes the arguments and unwraps parsed rates without testing them again, so loosening a check
 * here means adding one there.
 */
#include "ctl/args.h"

#include <fmt/format.h>

#include "base/text.h"
#include "client/units.h"

namespace rr::ctl {
namespace {

base::Error Usage(std::string msg) { return base::Error::WithCode(std::string(kUsage), std::move(msg)); }

// Bounds on the positional words after the command, both inclusive; options are not counted. The
// shape is only quoted in the error message.
struct Arity {
  std::string_view command;
  size_t min, max;
  std::string_view shape;
};

// A range can be wider than what is finally accepted: "ask" with one word and "log" with none pass
// here and are refused at the end of ParseArgs. "help" has no entry because it returns before the
// lookup.
constexpr Arity kCommands[] = {
    {"top", 0, 0, "top"},
    {"status", 0, 0, "status"},
    {"apps", 0, 0, "apps"},
    {"connections", 0, 1, "connections [APP]"},
    {"rules", 0, 0, "rules"},
    {"block", 1, 1, "block APP"},
    {"allow", 1, 1, "allow APP"},
    {"limit", 1, 1, "limit APP [--in RATE] [--out RATE]"},
    {"unrule", 1, 1, "unrule ID"},
    {"history", 0, 1, "history [APP] [--range R]"},
    {"log", 0, 1000, "log QUERY"},
    {"ask", 0, 2, "ask [allow|deny ID]"},
};

}  // namespace

std::string UsageText() {
  return "usage: rarorere-ctl [--json] [--socket PATH] [--engine PATH] [--data DIR] COMMAND\n"
         "\n"
         "commands:\n"
         "  top                                 live view of every app (q quits)\n"
         "  status                              the engine, how we reach it, the machine's traffic\n"
         "  apps                                apps with their rates and today's totals\n"
         "  connections [APP]                   open connections, of one app or all\n"
         "  rules                               the rules and their state\n"
         "  block APP, allow APP                add a rule that blocks or allows the app\n"
         "  limit APP [--in RATE] [--out RATE]  add a speed limit\n"
         "  unrule ID                           remove a rule\n"
         "  history [APP] [--range R]           usage over hour, 6h, 24h, today (default), 7d, 30d,\n"
         "                                      month, year or all\n"
         "  log QUERY                           the connection log: words, event:KIND, app:NAME\n"
         "  ask                                 questions waiting for an answer\n"
         "  ask allow ID, ask deny ID           answer one for good\n"
         "\n"
         "APP is an app key, a path or a name. RATE is bytes per second: 500, 1.5k, 2M, 1G\n"
         "(powers of 1000) or 64Ki, 2Mi (powers of 1024).\n"
         "Without --socket the service is used when this user can read its token;\n"
         "otherwise rarorere-ctl starts its own engine, which only watches.\n"
         "Exit status: 0 done, 1 the engine failed or could not be reached, 2 usage.\n";
}

base::Result<Invocation> ParseArgs(const std::vector<std::string>& words) {
  Invocation inv;
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "--json") {
      inv.json = true;
      continue;
    }
    // Help ends parsing at once, so later words are not looked at, while a mistake before it is
    // still reported: "-h --bogus" gives help, "--bogus -h" a usage error.
    if (w == "-h" || w == "--help") {
      inv.command = "help";
      return inv;
    }
    // Whatever follows "--" is positional, which is how an argument that itself begins with "--"
    // can be given. The + 1 leaves out the separator.
    if (w == "--") {
      rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    // Only a double dash marks an option here; a word such as "-x" falls through to the positional
    // words.
    if (base::HasPrefix(w, "--")) {
      std::string name = w, value;
      bool has_value = false;
      // Splitting at the first '=' keeps later ones in the value: "--data=a=b" gives the name
      // "--data" and the value "a=b".
      const size_t eq = w.find('=');
      if (eq != std::string::npos) {
        name = w.substr(0, eq);
        value = w.substr(eq + 1);
        has_value = true;
      }
      // Exactly one of the two pointers is set for a known option. The optional fields remember
      // whether they were given at all, which the checks after the loop depend on.
      std::string* plain = nullptr;
      std::optional<std::string>* opt = nullptr;
      if (name == "--socket") plain = &inv.socket;
      else if (name == "--engine") plain = &inv.engine;
      else if (name == "--data") plain = &inv.data;
      else if (name == "--in") opt = &inv.in;
      else if (name == "--out") opt = &inv.out;
      else if (name == "--range") opt = &inv.range;
      else return Usage(fmt::format("unknown option {}", name));
      if (!has_value) {
        // The following word is taken as the value whatever it looks like, and the increment keeps
        // it from being read again as a word of its own.
        if (i + 1 >= words.size()) return Usage(fmt::format("{} needs a value", name));
        value = words[++i];
      }
      // Covers both "--socket=" and an empty next word, so an empty socket, engine or data field
      // can only mean that the option was absent.
      if (value.empty()) return Usage(fmt::format("{} needs a value", name));
      // A repeated option overwrites the earlier value, so the last one wins.
      if (plain != nullptr) *plain = value;
      else *opt = value;
      continue;
    }
    rest.push_back(w);
  }
  if (rest.empty()) return Usage("no command given");
  inv.command = rest[0];
  inv.args.assign(rest.begin() + 1, rest.end());
  if (inv.command == "help") return inv;
  const Arity* a = nullptr;
  for (const auto& c : kCommands) {
    if (c.command == inv.command) a = &c;
  }
  if (a == nullptr) return Usage(fmt::format("unknown command {}", base::Quote(inv.command)));
  if (inv.args.size() < a->min || inv.args.size() > a->max) {
    return Usage(fmt::format("{} takes: rarorere-ctl {}", inv.command, a->shape));
  }
  if ((inv.in || inv.out) && inv.command != "limit") return Usage("--in and --out belong to limit");
  if (inv.range && inv.command != "history") return Usage("--range belongs to history");
  if (inv.command == "limit") {
    if (!inv.in && !inv.out) return Usage("limit needs --in RATE, --out RATE or both");
    // The rates are parsed here only to reject bad ones early; the Invocation keeps the text, and
    // Runner::Run parses it again and unwraps the result unchecked.
    for (const auto* r : {&inv.in, &inv.out}) {
      if (!*r) continue;
      auto v = client::ParseRate(**r);
      if (!v.ok()) return Usage(v.error().message());
    }
  }
  if (inv.command == "log" && inv.args.empty()) return Usage("log takes: rarorere-ctl log QUERY");
  if (inv.command == "ask" && !inv.args.empty()) {
    if (inv.args.size() != 2 || (inv.args[0] != "allow" && inv.args[0] != "deny")) {
      return Usage("ask takes: rarorere-ctl ask [allow|deny ID]");
    }
    const std::string& id = inv.args[1];
    // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the std::stoull in Runner::AskDecide can neither overflow nor meet
    // a character it cannot read.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 19) {
      return Usage(fmt::format("{} is not a question number", base::Quote(id)));
    }
  }
  if (inv.command == "top" && inv.json) return Usage("top has no --json form");
  return inv;
}

}  // namespace rr::ctl
