// The user's settings: Config and the records inside it (Rule, Profile,
// Quota, TimeWindow), with their defaults and JSON forms. Reading and saving
// the settings file is settings_file.h.
//
// All records are plain values: a copy shares nothing with the original (the
// optional Quota, its Alerts, the optional Until and every TimeWindow are
// copied with it), so cloneConfig/cloneRule are plain copies.
//
// Thread safety: plain values; callers lock shared instances themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/records.h"

namespace rr::core {

inline constexpr const char* kDefaultProfileID = "default";
inline constexpr const char* kDefaultProfileName = "Normal";

// A weekly window: on the given weekdays (0 = Sunday .. 6; empty = every
// day) from "H:MM" to "H:MM". A window whose end is before its start runs
// across midnight into the next day.
struct TimeWindow {
  std::vector<int> days;
  std::string from;
  std::string to;

  // Whether the instant lies in the window, judged by the instant's own wall
  // clock (its UTC offset). An unparsable bound, or equal bounds, make the
  // window cover its whole days. Defined in match.cc.
  bool Active(const base::Time& t) const;
  // Appends the minutes of the day (0..1440) at which Active changes besides
  // midnight: none for a window that covers whole days. In match.cc.
  void EdgeMinutes(std::vector<int>& out) const;

  friend bool operator==(const TimeWindow&, const TimeWindow&) = default;

  static constexpr auto JsonFields() {
    using F = TimeWindow;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("days", &F::days, j::kNullIfEmpty), j::Field("from", &F::from),
                           j::Field("to", &F::to));
  }
};

// Data allowance of a "quota" rule. Defaults are filled in by rule
// validation, not here: a Quota read from a file keeps what the file says.
struct Quota {
  uint64_t bytes = 0;       // allowance per period
  std::string period;       // "day", "week", "month"
  int startDay = 0;         // day of month 1..28, or weekday 0..6
  std::string direction;    // "in", "out", "both"
  std::string action;       // "notify", "block", "throttle", "profile"
  uint64_t throttleTo = 0;  // bytes per second after the allowance is used
  std::string profile;      // profile to switch to for "profile"
  std::vector<int> alerts;  // percentages that raise an alert

  friend bool operator==(const Quota&, const Quota&) = default;

  static constexpr auto JsonFields() {
    using F = Quota;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("bytes", &F::bytes), j::Field("period", &F::period),
                           j::Field("startDay", &F::startDay), j::Field("direction", &F::direction),
                           j::Field("action", &F::action), j::Field("throttleTo", &F::throttleTo),
                           j::Field("profile", &F::profile), j::Field("alerts", &F::alerts, j::kNullIfEmpty));
  }
};

struct Rule {
  std::string id;         // "r<unix seconds>-<seq>", assigned by the engine
  std::string name;
  bool enabled = false;
  std::string kind;       // "limit", "block", "allow", "ask", "quota", "ignore", "priority"
  AppMatch app;           // empty = whole machine / any app
  std::string direction;  // "in", "out", "both"
  uint64_t in = 0;        // bytes per second
  uint64_t out = 0;
  bool perConn = false;
  int priority = 0;
  std::vector<std::string> remote;  // see ParseRemote
  std::vector<std::string> ports;   // see ParsePorts
  std::string proto;                // "tcp", "udp", "" = both
  std::string zone;                 // "lan", "internet", ""
  std::optional<rr::core::Quota> quota;
  std::vector<std::string> profiles;  // empty = all profiles
  std::vector<TimeWindow> schedule;   // empty = always
  std::optional<base::Time> until;    // the rule ends (and is deleted) then
  std::string notes;
  std::string source;  // "ask" for rules recording an ask answer
  base::Time created;
  base::Time updated;

  friend bool operator==(const Rule&, const Rule&) = default;

  static constexpr auto JsonFields() {
    using F = Rule;
    namespace j = rr::base::json;
    return std::make_tuple(
        j::Field("id", &F::id), j::Field("name", &F::name), j::Field("enabled", &F::enabled),
        j::Field("kind", &F::kind), j::Field("app", &F::app), j::Field("direction", &F::direction),
        j::Field("in", &F::in), j::Field("out", &F::out), j::Field("perConn", &F::perConn),
        j::Field("priority", &F::priority), j::Field("remote", &F::remote, j::kOmitEmpty),
        j::Field("ports", &F::ports, j::kOmitEmpty), j::Field("proto", &F::proto, j::kOmitEmpty),
        j::Field("zone", &F::zone, j::kOmitEmpty), j::Field("quota", &F::quota, j::kOmitEmpty),
        j::Field("profiles", &F::profiles, j::kOmitEmpty), j::Field("schedule", &F::schedule, j::kOmitEmpty),
        j::Field("until", &F::until, j::kOmitEmpty), j::Field("notes", &F::notes, j::kOmitEmpty),
        j::Field("source", &F::source, j::kOmitEmpty), j::Field("created", &F::created),
        j::Field("updated", &F::updated));
  }
};

struct Profile {
  std::string id;  // "default" is the Normal profile, which always exists
  std::string name;
  std::vector<std::string> ssids;
  std::vector<std::string> gateways;
  std::vector<TimeWindow> schedule;
  bool vpn = false;

  friend bool operator==(const Profile&, const Profile&) = default;

  static constexpr auto JsonFields() {
    using F = Profile;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("id", &F::id), j::Field("name", &F::name),
                           j::Field("ssids", &F::ssids, j::kOmitEmpty),
                           j::Field("gateways", &F::gateways, j::kOmitEmpty),
                           j::Field("schedule", &F::schedule, j::kOmitEmpty), j::Field("vpn", &F::vpn, j::kOmitEmpty));
  }
};

// The profile "default" named "Normal".
Profile DefaultProfile();

struct Config {
  bool enforce = true;
  bool askAll = false;
  bool defaultDeny = false;
  bool blockInternet = false;
  bool blockLan = false;
  bool blockAll = false;
  std::vector<Rule> rules;
  std::vector<rr::core::Profile> profiles{DefaultProfile()};
  std::string profile = kDefaultProfileID;  // chosen by hand
  bool autoProfile = true;
  std::vector<std::string> knownApps;
  std::string units = "bytes";  // client display preference, not interpreted
  int keepDays = 400;
  uint64_t linkUp = 0;    // bytes per second, 0 = not set
  uint64_t linkDown = 0;

  friend bool operator==(const Config&, const Config&) = default;

  static constexpr auto JsonFields() {
    using F = Config;
    namespace j = rr::base::json;
    return std::make_tuple(
        j::Field("enforce", &F::enforce), j::Field("askAll", &F::askAll), j::Field("defaultDeny", &F::defaultDeny),
        j::Field("blockInternet", &F::blockInternet), j::Field("blockLan", &F::blockLan),
        j::Field("blockAll", &F::blockAll), j::Field("rules", &F::rules, j::kNullIfEmpty),
        j::Field("profiles", &F::profiles, j::kNullIfEmpty), j::Field("profile", &F::profile),
        j::Field("autoProfile", &F::autoProfile), j::Field("knownApps", &F::knownApps, j::kNullIfEmpty),
        j::Field("units", &F::units), j::Field("keepDays", &F::keepDays), j::Field("linkUp", &F::linkUp),
        j::Field("linkDown", &F::linkDown));
  }
};

// The settings with every default: enforcing, profile "default" (the one
// profile "default"/"Normal"), automatic profiles, units "bytes", 400 days.
inline Config DefaultConfig() { return Config{}; }

// Deep copies (plain copies: the records own all their parts).
inline Config cloneConfig(const Config& c) { return c; }
inline Rule cloneRule(const Rule& r) { return r; }

// Puts the profile "default"/"Normal" in a list that has no profile at all.
// Reports whether it added it.
bool EnsureDefaultProfile(Config& c);

}  // namespace rr::core
