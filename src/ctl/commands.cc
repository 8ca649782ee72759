/*
 * Carries out one parsed Invocation over an open client session and prints the answer. Runner::Run
 * picks a method by the command's name; the usual path through it is to call the engine, hand back
 * any error, print the raw answer under --json, and otherwise decode it and render a Table.
 * Commands that take an app first resolve the user's words against the engine's current snapshot,
 * after a short wait if the engine has only just started. Output is written only once nothing more
 * can fail, so a command that returns an error has printed nothing to the output stream.
 * RunCommand turns such an error into a message and an exit status.
 */
#include "ctl/commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "client/apps.h"
#include "client/units.h"
#include "ctl/format.h"

namespace rr::ctl {
namespace {

using client::FormatBytes;
using client::FormatRate;
using json = base::json::Value;

// For values picked out of an answer or assembled here; a complete answer is printed from its raw
// text instead.
std::string Text(const json& v) {
  base::json::Writer w;
  base::json::WriteValue(w, v);
  return w.take();
}

// An ambiguous app name counts as a usage error, since the user has to word the command
// differently; other codes give the general failure status.
int Fail(std::ostream& err, const base::Error& e) {
  err << "rarorere-ctl: " << e.message() << "\n";
  const std::string& code = e.Coded().code();
  return code == client::kAmbiguous || code == kUsage ? kUsageError : kFailed;
}

std::string Marks(const client::App& a) {
  std::string m;
  if (a.blocked) m += "blocked ";
  if (a.limited) m += "limited ";
  if (a.ignored) m += "ignored ";
  // Each mark brings its own trailing space, so blocked and ignored together give "blocked
  // ignored" once the last one is dropped. The test matters because pop_back on an empty string is
  // undefined.
  if (!m.empty()) m.pop_back();
  return m;
}

// Serves a single command. It keeps references to the invocation, the session and the stream, so
// all three must outlive it.
class Runner {
 public:
  Runner(const Invocation& inv, client::Session& s, std::ostream& out) : inv_(inv), s_(s), c_(*s.client), out_(out) {}

  base::Error Run() {
    const std::string& cmd = inv_.command;
    if (cmd == "status") return Status();
    if (cmd == "apps") return Apps();
    if (cmd == "connections") return Connections();
    if (cmd == "rules") return Rules();
    if (cmd == "block" || cmd == "allow") return AddRule(cmd, 0, 0);
    if (cmd == "limit") {
      // Unwrapping without a check relies on ParseArgs having accepted the same text. A direction
      // that was not given becomes 0, which the rules table shows as a blank.
      const uint64_t in = inv_.in ? *client::ParseRate(*inv_.in) : 0;
      const uint64_t out = inv_.out ? *client::ParseRate(*inv_.out) : 0;
      return AddRule("limit", in, out);
    }
    if (cmd == "unrule") return Unrule();
    if (cmd == "history") return History();
    if (cmd == "log") return Log();
    if (cmd == "ask") return inv_.args.empty() ? AskList() : AskDecide();
    // "top" and "help" pass ParseArgs but have no branch above, so a caller must deal with them
    // before it gets here.
    return base::Error::WithCode(std::string(kUsage), "unknown command " + cmd);
  }

 private:
  // Prints the raw answer with --json; true when it did.
  bool PrintedJson(const client::Reply& r) {
    // Callers ask this before decoding, so with --json an answer is shown even if it would not fit
    // the client's structs.
    if (!inv_.json) return false;
    out_ << r.raw << "\n";
    return true;
  }

  base::Result<client::Reply> Call(std::string_view method, std::string_view params = {}) {
    return c_.Call(method, params);
  }

  base::Error Status() {
    auto st = Call("status.get");
    if (!st.ok()) return st.error();
    if (PrintedJson(*st)) return {};
    // The greeting is needed only for the table, so it is fetched after the JSON branch; --json
    // prints the status answer alone.
    auto hello = c_.GetHello();
    if (!hello.ok()) return hello.error();
    auto s = client::DecodeReply<client::Status>(st);
    if (!s.ok()) return s.error();
    const auto& n = s->network;
    // Built up from whatever is known: interface "en0" with no network name, no gateway and a VPN
    // reads "en0 (VPN)". If nothing is known the text stays empty and the table says "unknown".
    std::string net = n.ssid.empty() ? n.iface : fmt::format("Wi-Fi \"{}\" on {}", n.ssid, n.iface);
    if (!n.gateway.empty()) net += " via " + n.gateway;
    if (n.vpn) net += " (VPN)";
    // The blank headings only set the number of columns; their row is cut off again before
    // printing.
    Table t({"", ""});
    t.Add({"engine", fmt::format("{} {} (pid {}, {} mode{})", hello->name, hello->version, hello->pid, hello->mode,
                                 hello->privileged ? ", privileged" : "")});
    t.Add({"reached", s_.service ? "the service's socket" : s_.note});
    t.Add({"backend", s->backend});
    t.Add({"enforcing", s->enforce ? "yes" : "no"});
    t.Add({"profile", s->profile});
    t.Add({"network", net.empty() ? "unknown" : net});
    t.Add({"rate", fmt::format("in {}  out {}", FormatRate(s->rateIn), FormatRate(s->rateOut))});
    t.Add({"counted", fmt::format("in {}  out {}", FormatBytes(s->totalIn), FormatBytes(s->totalOut))});
    t.Add({"apps", fmt::format("{} ({} connections)", s->apps, s->flows)});
    t.Add({"questions", std::to_string(s->pending)});
    if (s->waitingRules > 0) t.Add({"waiting rules", std::to_string(s->waitingRules)});
    if (!s->configError.empty()) t.Add({"settings", s->configError});
    std::string text = t.Render();
    // Skips everything up to and including the first line break. Without a line break, npos + 1
    // wraps to 0 and the text is printed whole.
    out_ << text.substr(text.find('\n') + 1);  // no header row
    return {};
  }

  base::Error Apps() {
    WarmUp();
    auto r = Call("monitor.snapshot");
    if (!r.ok()) return r.error();
    if (PrintedJson(*r)) return {};
    auto snap = client::DecodeReply<client::Snapshot>(r);
    if (!snap.ok()) return snap.error();
    // The second list holds the numeric columns, counted from 0, so it has to be adjusted whenever
    // a column is added or moved.
    Table t({"APP", "IN/s", "OUT/s", "TODAY IN", "TODAY OUT", "FLOWS", "RULES", "KEY"}, {1, 2, 3, 4, 5});
    for (const auto& a : snap->apps) {
      t.Add({a.name, FormatRate(a.rateIn), FormatRate(a.rateOut), FormatBytes(a.todayIn), FormatBytes(a.todayOut),
             std::to_string(a.flows), Marks(a), a.key});
    }
    out_ << t.Render();
    return {};
  }

  // An engine we just started has seen nothing yet: give it the moment it
  // takes to list the apps (at most 2.5 s; its first tick is after 1 s).
  void WarmUp() {
    // A running service has already collected its apps and needs no wait. The flag makes further
    // calls free: "connections APP" gets here through Resolve and then once more directly.
    if (s_.service || warm_) return;
    warm_ = true;
    // One fixed deadline bounds the whole wait: each pass below waits only for the time that
    // remains, so a stream of other events cannot prolong it.
    const auto deadline = client::Clock::now() + std::chrono::milliseconds(2500);
    int ticks = 0;
    while (client::Clock::now() < deadline && ticks < 3) {
      auto ev = c_.conn().NextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - client::Clock::now()));
      // Running out of events is not treated as an error; the command simply goes on to its own
      // call.
      if (!ev) break;
      if (ev->name != "tick") continue;
      ticks++;
      client::Tick t;
      // FromValue returns an error that is true on failure, hence the negation. A tick that cannot
      // be decoded, or that reports no apps, still counts towards the three.
      if (!base::json::FromValue(ev->data, t) && t.apps > 0) break;
    }
  }

  // The app the command names among those the engine lists.
  base::Result<client::App> Resolve(const std::string& query) {
    // Done here so that an app is not reported as unknown merely because a fresh engine has not
    // listed it yet. Callers tell kNoSuchApp from other errors, so the code from FindApp has to
    // reach them unchanged.
    WarmUp();
    auto snap = c_.GetSnapshot(false);
    if (!snap.ok()) return snap.error();
    return client::FindApp(snap->apps, query);
  }

  base::Error Connections() {
    // Stays empty when no app is named, which both filters below take as "show all".
    std::string key;
    if (!inv_.args.empty()) {
      auto app = Resolve(inv_.args[0]);
      if (!app.ok()) return app.error();
      key = app->key;
    }
    // Needed for the form without an app; otherwise Resolve has already waited and this returns at
    // once.
    WarmUp();
    auto r = Call("monitor.snapshot", R"({"flows":true})");
    if (!r.ok()) return r.error();
    // PrintedJson does not fit here, because the app filter must apply to JSON output too. The
    // flows are copied from the undecoded answer, so members the client's structs do not know
    // survive, and an answer without a flow list prints an empty array.
    if (inv_.json) {
      json flows = json::array();
      if (r->value.is_object() && r->value.contains("flows") && r->value["flows"].is_array()) {
        for (const auto& f : r->value["flows"]) {
          // A flow with no "app" member compares as an empty name, so it is left out once an app
          // has been named.
          if (key.empty() || (f.is_object() && f.value("app", std::string()) == key)) flows.push_back(f);
        }
      }
      out_ << Text(flows) << "\n";
      return {};
    }
    auto snap = client::DecodeReply<client::Snapshot>(r);
    if (!snap.ok()) return snap.error();
    Table t({"APP", "PROTO", "DIR", "LOCAL", "REMOTE", "DOMAIN", "STATE", "IN/s", "OUT/s", "IN", "OUT"},
            {7, 8, 9, 10});
    for (const auto& f : snap->flows) {
      if (!key.empty() && f.app != key) continue;
      t.Add({f.app, f.proto, f.direction, f.local, f.remote, f.domain, f.closed ? "closed" : f.state,
             FormatRate(f.rateIn), FormatRate(f.rateOut), FormatBytes(f.in), FormatBytes(f.out)});
    }
    out_ << t.Render();
    return {};
  }

  base::Error Rules() {
    auto r = Call("config.get");
    if (!r.ok()) return r.error();
    if (inv_.json) {
      // Prints just the rule list rather than the whole configuration, and "null" if the answer
      // has no such member.
      out_ << (r->value.is_object() && r->value.contains("rules") ? Text(r->value["rules"]) : "null") << "\n";
      return {};
    }
    auto cfg = client::DecodeReply<client::Config>(r);
    if (!cfg.ok()) return cfg.error();
    // The states are an extra: if this call fails, the error is dropped and the rules are still
    // listed with an empty STATE column.
    auto st = c_.GetRuleStatuses();
    std::map<std::string, std::string> state;
    if (st.ok()) {
      for (const auto& s : *st) state[s.id] = s.state + (s.message.empty() ? "" : ": " + s.message);
    }
    Table t({"ID", "KIND", "APP", "IN", "OUT", "ON", "STATE", "NAME"});
    for (const auto& rule : cfg->rules) {
      std::string app = !rule.app.path.empty() ? rule.app.path : (!rule.app.name.empty() ? rule.app.name : "(all)");
      // A zero rate is left blank rather than shown as a speed. Looking up the state of a rule
      // that has none inserts an empty string, which gives an empty cell.
      t.Add({rule.id, rule.kind, app, rule.in ? FormatRate(static_cast<double>(rule.in)) : "",
             rule.out ? FormatRate(static_cast<double>(rule.out)) : "", rule.enabled ? "yes" : "no", state[rule.id],
             rule.name});
    }
    out_ << t.Render();
    return {};
  }

  base::Error AddRule(const std::string& kind, uint64_t in, uint64_t out) {
    // The table in args.cc demands exactly one argument for block, allow and limit, so the index
    // is valid.
    const std::string& query = inv_.args[0];
    client::AppMatch target;
    auto app = Resolve(query);
    if (app.ok()) {
      target = client::RuleTarget(*app);
    } else if (app.error().code() == client::kNoSuchApp) {
      target = client::RuleTarget(query);  // an app that has not been seen yet
    } else {
      // Only "no such app" falls back to the user's own words. An ambiguous name stops here,
      // because a rule must not be added for an app the user may not have meant.
      return app.error();
    }
    auto r = Call("rules.add", client::Client::AddRuleParams(kind, target, in, out));
    if (!r.ok()) return r.error();
    if (PrintedJson(*r)) return {};
    auto rule = client::DecodeReply<client::Rule>(r);
    if (!rule.ok()) return rule.error();
    out_ << fmt::format("added rule {}: {}\n", rule->id, rule->name);
    return {};
  }

  base::Error Unrule() {
    const std::string& id = inv_.args[0];
    auto cfg = c_.GetConfig();
    if (!cfg.ok()) return cfg.error();
    // Looking the id up first lets a mistyped one be named in the message, with no removal request
    // sent.
    const bool known = std::any_of(cfg->rules.begin(), cfg->rules.end(), [&](const auto& r) { return r.id == id; });
    if (!known) return base::Errorf("there is no rule {}", id);
    auto r = Call("rules.remove", client::Client::RemoveParams({id}));
    if (!r.ok()) return r.error();
    if (PrintedJson(*r)) return {};
    out_ << "removed rule " << id << "\n";
    return {};
  }

  base::Error History() {
    std::string key;
    if (!inv_.args.empty()) {
      auto app = Resolve(inv_.args[0]);
      if (app.ok()) {
        key = app->key;
      } else if (app.error().code() == client::kNoSuchApp) {
        // Not running now: history still knows it by its key.
        const std::string& q = inv_.args[0];
        // Rebuilds a key from the words: text with a '/' or a leading "name:" is only lower-cased,
        // and other text gets the prefix, so "MyApp" becomes "name:myapp" and "/Opt/MyApp" becomes
        // "/opt/myapp".
        key = q.find('/') != std::string::npos || base::HasPrefix(q, "name:") ? base::ToLower(q)
                                                                               : "name:" + base::ToLower(q);
      } else {
        return app.error();
      }
    }
    // The default range is applied here because ParseArgs leaves the option unset, and it does not
    // check the range's value either.
    auto r = Call("history.query", client::Client::HistoryParams(inv_.range.value_or("today"), key));
    if (!r.ok()) return r.error();
    if (PrintedJson(*r)) return {};
    auto h = client::DecodeReply<client::History>(r);
    if (!h.ok()) return h.error();
    out_ << fmt::format("from {} to {}, by {}\n", ShortTime(h->from), ShortTime(h->to), h->step);
    // Without an app the table has one line per app with its totals; with one it follows that app
    // through time.
    if (key.empty()) {
      Table t({"APP", "IN", "OUT", "KEY"}, {1, 2});
      for (const auto& a : h->apps) t.Add({a.name, FormatBytes(a.in), FormatBytes(a.out), a.key});
      out_ << t.Render();
    } else {
      Table t({"FROM", "IN", "OUT"}, {1, 2});
      for (const auto& p : h->series) {
        // Intervals without traffic are skipped, so neighbouring rows need not be adjacent in
        // time.
        if (p.in == 0 && p.out == 0) continue;
        t.Add({ShortTime(Rfc3339(p.t)), FormatBytes(p.in), FormatBytes(p.out)});
      }
      out_ << t.Render();
    }
    return {};
  }

  // Brings a time in milliseconds into the text form ShortTime is given elsewhere. Integer
  // division drops the fraction, so 1500 becomes second 1. Encoding yields a quoted JSON string,
  // and the substr takes off both quotes; if encoding fails, the plain millisecond number is
  // returned.
  static std::string Rfc3339(int64_t ms) {
    auto text = base::json::Encode(base::Time::FromUnix(ms / 1000));
    return text.ok() && text->size() > 2 ? text->substr(1, text->size() - 2) : std::to_string(ms);
  }

  base::Error Log() {
    std::string q;
    // The words are joined again with single spaces, so a query means the same whether the shell
    // passed it as one word or several.
    for (const auto& w : inv_.args) q += (q.empty() ? "" : " ") + w;
    auto r = Call("log.query", client::Client::LogParams(q, 0));
    if (!r.ok()) return r.error();
    if (PrintedJson(*r)) return {};
    auto events = client::DecodeReply<std::vector<client::ConnEvent>>(r);
    if (!events.ok()) return events.error();
    Table t({"TIME", "EVENT", "APP", "PROTO", "DIR", "REMOTE", "DOMAIN", "IN", "OUT"}, {7, 8});
    for (const auto& e : *events) {
      // Zero byte counts are left blank here, unlike in the connections table, which prints them.
      t.Add({ShortTime(e.time), e.event, e.app, e.proto, e.direction, e.remote, e.domain,
             e.in ? FormatBytes(e.in) : "", e.out ? FormatBytes(e.out) : ""});
    }
    out_ << t.Render();
    return {};
  }

  base::Error AskList() {
    auto r = Call("ask.pending");
    if (!r.ok()) return r.error();
    if (PrintedJson(*r)) return {};
    auto qs = client::DecodeReply<std::vector<client::AskRequest>>(r);
    if (!qs.ok()) return qs.error();
    Table t({"ID", "TIME", "APP", "PID", "PROTO", "DIR", "REMOTE", "DOMAIN"}, {0, 3});
    for (const auto& q : *qs) {
      t.Add({std::to_string(q.id), ShortTime(q.time), q.proc.path.empty() ? q.proc.name : q.proc.path,
             std::to_string(q.proc.pid), q.proto, q.direction, q.remote, q.domain});
    }
    out_ << t.Render();
    return {};
  }

  base::Error AskDecide() {
    const bool allow = inv_.args[0] == "allow";
    // ParseArgs let through only one to nineteen digits, so the conversion cannot throw.
    const uint64_t id = std::stoull(inv_.args[1]);
    auto r = Call("ask.decide", client::Client::DecideParams(id, allow));
    if (!r.ok()) return r.error();
    if (PrintedJson(*r)) return {};
    out_ << fmt::format("{} question {}\n", allow ? "allowed" : "denied", id);
    return {};
  }

  const Invocation& inv_;
  client::Session& s_;
  client::Client& c_;
  std::ostream& out_;
  // Set by the first WarmUp that has to wait, so one command waits at most once.
  bool warm_ = false;
};

}  // namespace

int RunCommand(const Invocation& inv, client::Session& s, std::ostream& out, std::ostream& err) {
  Runner r(inv, s, out);
  // The error tests true when something failed; the message then goes to the error stream, and its
  // code decides the status.
  if (base::Error e = r.Run()) return Fail(err, e);
  out.flush();
  return kOk;
}

}  // namespace rr::ctl
