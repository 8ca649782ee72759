// The engine's answers and events as the client reads them. Only the members
// the client shows are declared; the rest are ignored on reading. Times stay
// in the engine's RFC 3339 text.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace rr::client {

namespace j = base::json;

// JsonFields ties JSON keys to members through member pointers, and every record below follows the
// same pattern. A new member needs its own j::Field entry, or the table knows nothing of it.
struct Hello {
  std::string name, version, mode, os;
  // Numbers and flags carry initialisers because a plain local variable would otherwise hold
  // indeterminate values; the strings start empty by themselves.
  int64_t pid = 0;
  bool privileged = false;
  // Static, so the table can be had from the type alone; its member pointers then apply to
  // whichever object is at hand.
  static constexpr auto JsonFields() {
    using F = Hello;
    return std::make_tuple(j::Field("name", &F::name), j::Field("version", &F::version), j::Field("mode", &F::mode),
                           j::Field("os", &F::os), j::Field("pid", &F::pid), j::Field("privileged", &F::privileged));
  }
};

// Status holds one of these by value, so this type has to be complete before Status is declared.
struct NetworkInfo {
  std::string ssid, gateway, iface, kind;
  bool vpn = false;
  static constexpr auto JsonFields() {
    using F = NetworkInfo;
    // The key "interface" differs from the member iface. The literal is the engine's spelling and
    // must stay, while the member can be renamed freely.
    return std::make_tuple(j::Field("ssid", &F::ssid), j::Field("gateway", &F::gateway),
                           j::Field("interface", &F::iface), j::Field("kind", &F::kind), j::Field("vpn", &F::vpn));
  }
};

// Here flows and apps are single numbers, while Snapshot uses the same two keys for arrays, so
// neither record can stand in for the other.
struct Status {
  std::string backend, profile, since, configError;
  // Nothing in the record ties these flags together: blockAll can be true while blockLan is false,
  // so code has to test each flag it depends on.
  bool enforce = false, askAll = false, defaultDeny = false, blockInternet = false, blockLan = false, blockAll = false;
  // Rates may hold fractions, totals are whole. Moving a total into a double loses low digits
  // above 2^53: 9007199254740993 becomes 9007199254740992.
  double rateIn = 0, rateOut = 0;
  uint64_t totalIn = 0, totalOut = 0;
  // Signed, so a difference between two readings can go below zero: 3 - 5 is -2, where the
  // unsigned totals would wrap to a huge number.
  int64_t flows = 0, apps = 0, pending = 0, waitingRules = 0;
  NetworkInfo network;
  static constexpr auto JsonFields() {
    using F = Status;
    // Pairs are matched by key, not by position, so the order may differ from the declarations.
    // Pairing "rateIn" with &F::rateOut would still compile, as both are doubles.
    return std::make_tuple(
        j::Field("backend", &F::backend), j::Field("profile", &F::profile), j::Field("since", &F::since),
        j::Field("configError", &F::configError), j::Field("enforce", &F::enforce), j::Field("askAll", &F::askAll),
        j::Field("defaultDeny", &F::defaultDeny), j::Field("blockInternet", &F::blockInternet),
        j::Field("blockLan", &F::blockLan), j::Field("blockAll", &F::blockAll), j::Field("rateIn", &F::rateIn),
        j::Field("rateOut", &F::rateOut), j::Field("totalIn", &F::totalIn), j::Field("totalOut", &F::totalOut),
        j::Field("flows", &F::flows), j::Field("apps", &F::apps), j::Field("pending", &F::pending),
        j::Field("waitingRules", &F::waitingRules), j::Field("network", &F::network));
  }
};

// One app as the engine lists it.
struct App {
  std::string key, name, path;
  // A list, since one app may have several processes; it can also be empty, so check before taking
  // the first element.
  std::vector<int64_t> pids;
  int64_t flows = 0;
  double rateIn = 0, rateOut = 0;
  // Zero is also the initial value, so a zero limitIn alone does not show whether the member was
  // ever filled in; limited is a flag of its own.
  uint64_t in = 0, out = 0, todayIn = 0, todayOut = 0, limitIn = 0, limitOut = 0;
  bool limited = false, blocked = false, ignored = false;
  static constexpr auto JsonFields() {
    using F = App;
    return std::make_tuple(j::Field("key", &F::key), j::Field("name", &F::name), j::Field("path", &F::path),
                           j::Field("pids", &F::pids), j::Field("flows", &F::flows), j::Field("rateIn", &F::rateIn),
                           j::Field("rateOut", &F::rateOut), j::Field("in", &F::in), j::Field("out", &F::out),
                           j::Field("todayIn", &F::todayIn), j::Field("todayOut", &F::todayOut),
                           j::Field("limitIn", &F::limitIn), j::Field("limitOut", &F::limitOut),
                           j::Field("limited", &F::limited), j::Field("blocked", &F::blocked),
                           j::Field("ignored", &F::ignored));
  }
};

// One connection.
struct Flow {
  // Direction and state stay text instead of enums, so a word this client does not know can still
  // be stored. Code that branches on them needs a fallback case.
  std::string id, app, proto, local, remote, domain, zone, direction, state;
  int64_t pid = 0;
  uint64_t in = 0, out = 0;
  double rateIn = 0, rateOut = 0;
  // The flag travels with the record, so being in a list of flows does not by itself mean that a
  // connection is still open.
  bool closed = false;
  static constexpr auto JsonFields() {
    using F = Flow;
    return std::make_tuple(j::Field("id", &F::id), j::Field("app", &F::app), j::Field("proto", &F::proto),
                           j::Field("local", &F::local), j::Field("remote", &F::remote),
                           j::Field("domain", &F::domain), j::Field("zone", &F::zone),
                           j::Field("direction", &F::direction), j::Field("state", &F::state),
                           j::Field("pid", &F::pid), j::Field("in", &F::in), j::Field("out", &F::out),
                           j::Field("rateIn", &F::rateIn), j::Field("rateOut", &F::rateOut),
                           j::Field("closed", &F::closed));
  }
};

// Apps and flows arrive as two flat lists. A flow refers to its app by text, so joining them takes
// a lookup that must cope with no match.
struct Snapshot {
  std::vector<App> apps;
  std::vector<Flow> flows;
  double rateIn = 0, rateOut = 0;
  uint64_t totalIn = 0, totalOut = 0;
  static constexpr auto JsonFields() {
    using F = Snapshot;
    return std::make_tuple(j::Field("apps", &F::apps), j::Field("flows", &F::flows), j::Field("rateIn", &F::rateIn),
                           j::Field("rateOut", &F::rateOut), j::Field("totalIn", &F::totalIn),
                           j::Field("totalOut", &F::totalOut));
  }
};

// Its numbers and profile have the same names and types as in Status and can be copied across one
// by one. The flags, waitingRules and network are absent here and must come from a Status.
struct Tick {
  double rateIn = 0, rateOut = 0;
  uint64_t totalIn = 0, totalOut = 0;
  int64_t flows = 0, apps = 0, pending = 0;
  std::string profile, time;
  static constexpr auto JsonFields() {
    using F = Tick;
    return std::make_tuple(j::Field("rateIn", &F::rateIn), j::Field("rateOut", &F::rateOut),
                           j::Field("totalIn", &F::totalIn), j::Field("totalOut", &F::totalOut),
                           j::Field("flows", &F::flows), j::Field("apps", &F::apps), j::Field("pending", &F::pending),
                           j::Field("profile", &F::profile), j::Field("time", &F::time));
  }
};

struct AppMatch {
  std::string path, name;
  static constexpr auto JsonFields() {
    using F = AppMatch;
    // These are the only fields here marked kOmitEmpty. Whoever adds a criterion has to decide
    // whether its empty value should be written out or left away.
    return std::make_tuple(j::Field("path", &F::path, j::kOmitEmpty), j::Field("name", &F::name, j::kOmitEmpty));
  }
};

// The id is text, the same type as RuleStatus::id and QuotaState::ruleId, so the three compare
// without conversion.
struct Rule {
  std::string id, name, kind, direction, proto, zone, source, until;
  bool enabled = false, perConn = false;
  AppMatch app;
  uint64_t in = 0, out = 0;
  // An empty list looks the same as one that was never filled in, so code cannot tell the two
  // apart from the record.
  std::vector<std::string> remote, ports, profiles;
  static constexpr auto JsonFields() {
    using F = Rule;
    return std::make_tuple(j::Field("id", &F::id), j::Field("name", &F::name), j::Field("enabled", &F::enabled),
                           j::Field("kind", &F::kind), j::Field("app", &F::app), j::Field("direction", &F::direction),
                           j::Field("in", &F::in), j::Field("out", &F::out), j::Field("perConn", &F::perConn),
                           j::Field("remote", &F::remote), j::Field("ports", &F::ports),
                           j::Field("proto", &F::proto), j::Field("zone", &F::zone),
                           j::Field("profiles", &F::profiles), j::Field("until", &F::until),
                           j::Field("source", &F::source));
  }
};

// Only two members are declared, so writing a Config back as a whole would drop whatever else the
// engine's text contained.
struct Config {
  std::vector<Rule> rules;
  std::string profile;
  static constexpr auto JsonFields() {
    using F = Config;
    return std::make_tuple(j::Field("rules", &F::rules), j::Field("profile", &F::profile));
  }
};

struct RuleStatus {
  std::string id, state, message;
  // A list of texts, unlike the plain number Status::waitingRules.
  std::vector<std::string> waiting;
  static constexpr auto JsonFields() {
    using F = RuleStatus;
    return std::make_tuple(j::Field("id", &F::id), j::Field("state", &F::state), j::Field("message", &F::message),
                           j::Field("waiting", &F::waiting));
  }
};

struct Proc {
  int64_t pid = 0;
  std::string path, name, user;
  static constexpr auto JsonFields() {
    using F = Proc;
    return std::make_tuple(j::Field("pid", &F::pid), j::Field("path", &F::path), j::Field("name", &F::name),
                           j::Field("user", &F::user));
  }
};

// The id is a 64-bit number, unlike the text ids of flows and rules. The process is a nested
// object, so its path and name sit one level down.
struct AskRequest {
  uint64_t id = 0;
  std::string time, proto, direction, local, remote, domain;
  Proc proc;
  static constexpr auto JsonFields() {
    using F = AskRequest;
    return std::make_tuple(j::Field("id", &F::id), j::Field("time", &F::time), j::Field("proc", &F::proc),
                           j::Field("proto", &F::proto), j::Field("direction", &F::direction),
                           j::Field("local", &F::local), j::Field("remote", &F::remote),
                           j::Field("domain", &F::domain));
  }
};

// Unlike AskRequest, the process is flattened into app and pid, so code that shows both records
// needs separate access paths.
struct ConnEvent {
  uint64_t id = 0, in = 0, out = 0;
  int64_t pid = 0;
  std::string time, event, app, proto, direction, local, remote, domain, rule;
  double duration = 0;
  static constexpr auto JsonFields() {
    using F = ConnEvent;
    return std::make_tuple(j::Field("id", &F::id), j::Field("time", &F::time), j::Field("event", &F::event),
                           j::Field("app", &F::app), j::Field("pid", &F::pid), j::Field("proto", &F::proto),
                           j::Field("direction", &F::direction), j::Field("local", &F::local),
                           j::Field("remote", &F::remote), j::Field("domain", &F::domain), j::Field("in", &F::in),
                           j::Field("out", &F::out), j::Field("duration", &F::duration), j::Field("rule", &F::rule));
  }
};

struct Point {
  int64_t t = 0;
  uint64_t in = 0, out = 0;
  static constexpr auto JsonFields() {
    using F = Point;
    return std::make_tuple(j::Field("t", &F::t), j::Field("in", &F::in), j::Field("out", &F::out));
  }
};

// A subset of App with the same names and types, without rates, limits or flags.
struct AppTotal {
  std::string key, name;
  uint64_t in = 0, out = 0;
  static constexpr auto JsonFields() {
    using F = AppTotal;
    return std::make_tuple(j::Field("key", &F::key), j::Field("name", &F::name), j::Field("in", &F::in),
                           j::Field("out", &F::out));
  }
};

// The two lists are independent: series holds points and apps holds totals, so no index links an
// entry of one to the other.
struct History {
  std::string from, to, step;
  std::vector<Point> series;
  std::vector<AppTotal> apps;
  static constexpr auto JsonFields() {
    using F = History;
    return std::make_tuple(j::Field("from", &F::from), j::Field("to", &F::to), j::Field("step", &F::step),
                           j::Field("series", &F::series), j::Field("apps", &F::apps));
  }
};

struct QuotaState {
  std::string ruleId;
  bool reached = false;
  static constexpr auto JsonFields() {
    using F = QuotaState;
    return std::make_tuple(j::Field("ruleId", &F::ruleId), j::Field("reached", &F::reached));
  }
};

}  // namespace rr::client
