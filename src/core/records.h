// Traffic records shared by the engine and a platform backend, and the two
// interfaces they meet through: the backend reports into a Sink (implemented
// by the engine) and the engine drives the backend through Backend.
//
// Records are plain values: copies share nothing. Member names follow the
// JSON keys (or, for members never written, the same lower-camel style).
// Each serialised record declares its JSON fields once in JsonFields().
//
// Thread safety: the records are plain values (external locking for shared
// mutable copies); the free functions are pure. See Sink and Backend for who
// may call what from where.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/netaddr.h"

namespace rr::core {

// IP protocol number. kAny (0) appears only inside a Block.
enum class Proto : uint8_t { kAny = 0, kTCP = 6, kUDP = 17 };

// "udp" for 17, "tcp" for every other value (0 included).
std::string_view ProtoString(Proto p);
// JSON form: the protocol number. Reading also accepts "tcp" / "udp" / "".
void ToJson(base::json::Writer& w, Proto p);
base::Error FromJson(const base::json::Value& v, Proto& p);

enum class Direction : uint8_t { kOut = 0, kIn = 1 };

// "out" / "in".
std::string_view DirectionString(Direction d);
// JSON form: the text "out" / "in".
void ToJson(base::json::Writer& w, Direction d);
base::Error FromJson(const base::json::Value& v, Direction& d);

// Addresses and prefixes travel as their canonical text; an invalid address
// is written as "".
void ToJson(base::json::Writer& w, const Addr& a);
base::Error FromJson(const base::json::Value& v, Addr& a);
void ToJson(base::json::Writer& w, const AddrPort& a);
base::Error FromJson(const base::json::Value& v, AddrPort& a);
void ToJson(base::json::Writer& w, const Prefix& p);
base::Error FromJson(const base::json::Value& v, Prefix& p);

// Identity of one flow; usable as a map key (ordered or hashed).
struct FlowKey {
  Proto proto = Proto::kTCP;
  AddrPort local;
  AddrPort remote;  // unspecified address when the socket has no peer

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
  friend std::strong_ordering operator<=>(const FlowKey& a, const FlowKey& b) {
    if (auto c = a.proto <=> b.proto; c != 0) return c;
    if (auto c = a.local <=> b.local; c != 0) return c;
    return a.remote <=> b.remote;
  }
  size_t Hash() const {
    return static_cast<size_t>(
        HashCombine(local.Hash() ^ static_cast<uint64_t>(proto), remote.Hash()));
  }
};

// The process that owns a socket.
struct Proc {
  int pid = 0;            // 0 = not resolved
  std::string path;       // executable path; empty when not resolved
  std::string name;       // process name as the system reports it
  std::string user;       // owning user name
  base::Time startTime;   // zero time when not resolved; always written
  std::string service;    // identity a backend may know; never used for matching
  std::string bundle;     // same use as service

  friend bool operator==(const Proc&, const Proc&) = default;

  static constexpr auto JsonFields() {
    using F = Proc;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("pid", &F::pid), j::Field("path", &F::path), j::Field("name", &F::name),
                           j::Field("user", &F::user, j::kOmitEmpty), j::Field("startTime", &F::startTime),
                           j::Field("service", &F::service, j::kOmitEmpty),
                           j::Field("bundle", &F::bundle, j::kOmitEmpty));
  }
};

// One observation of one flow. In-process only.
struct FlowSample {
  FlowKey key;
  Proc proc;
  Direction direction = Direction::kOut;
  std::string state;      // "" = no news; the engine keeps the previous value
  std::string interface;  // not used by the engine
  uint64_t inTotal = 0;   // cumulative, valid only with hasTotals
  uint64_t outTotal = 0;
  uint64_t inDelta = 0;   // since the previous sample, used only without hasTotals
  uint64_t outDelta = 0;
  bool hasTotals = false;
  bool preExisting = false;  // first totals are a baseline, not new traffic
  bool closed = false;       // last sample of this flow
  std::string domain;

  friend bool operator==(const FlowSample&, const FlowSample&) = default;
};

// A question about a new connection that the user must allow or block.
struct AskRequest {
  uint64_t id = 0;          // from 1, unique for the backend's lifetime
  base::Time time;          // zero: the engine fills in the current time
  Proc proc;
  std::string proto;        // "tcp" / "udp"
  std::string direction;    // "in" / "out"
  std::string local;        // endpoint text
  std::string remote;       // endpoint text
  std::string domain;
  bool held = false;

  friend bool operator==(const AskRequest&, const AskRequest&) = default;

  static constexpr auto JsonFields() {
    using F = AskRequest;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("id", &F::id), j::Field("time", &F::time), j::Field("proc", &F::proc),
                           j::Field("proto", &F::proto), j::Field("direction", &F::direction),
                           j::Field("local", &F::local), j::Field("remote", &F::remote),
                           j::Field("domain", &F::domain, j::kOmitEmpty), j::Field("held", &F::held));
  }
};

// A client's answer to an AskRequest.
struct Decision {
  uint64_t id = 0;
  bool allow = false;
  std::string remember;  // "app", "port", "remote"; anything else = one minute
  int minutes = 0;       // 0 = permanent

  friend bool operator==(const Decision&, const Decision&) = default;

  static constexpr auto JsonFields() {
    using F = Decision;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("id", &F::id), j::Field("allow", &F::allow), j::Field("remember", &F::remember),
                           j::Field("minutes", &F::minutes));
  }
};

// What a backend can do.
struct Caps {
  bool monitor = false;
  bool monitorUdp = false;
  bool limitOut = false;
  bool limitIn = false;
  bool limitPerConn = false;
  bool block = false;
  bool blockInbound = false;
  bool ask = false;
  bool askHolds = false;
  bool priorities = false;
  bool killConnection = false;
  bool domainNames = false;
  bool needsAdmin = false;
  std::vector<std::string> notes;
  std::string mechanism;

  friend bool operator==(const Caps&, const Caps&) = default;

  static constexpr auto JsonFields() {
    using F = Caps;
    namespace j = rr::base::json;
    return std::make_tuple(
        j::Field("monitor", &F::monitor), j::Field("monitorUdp", &F::monitorUdp), j::Field("limitOut", &F::limitOut),
        j::Field("limitIn", &F::limitIn), j::Field("limitPerConn", &F::limitPerConn), j::Field("block", &F::block),
        j::Field("blockInbound", &F::blockInbound), j::Field("ask", &F::ask), j::Field("askHolds", &F::askHolds),
        j::Field("priorities", &F::priorities), j::Field("killConnection", &F::killConnection),
        j::Field("domainNames", &F::domainNames), j::Field("needsAdmin", &F::needsAdmin),
        j::Field("notes", &F::notes, j::kOmitEmpty), j::Field("mechanism", &F::mechanism));
  }
};

// Selects an app by executable path (a trailing "*" is a prefix match, a
// ".app" bundle covers everything inside it) or by process name (ignoring
// case). Neither set: the whole machine.
struct AppMatch {
  std::string path;
  std::string name;

  bool IsMachine() const { return path.empty() && name.empty(); }
  // Whether the selector covers the process (only its path and name count).
  // Defined in match.cc.
  bool Matches(const Proc& p) const;

  friend bool operator==(const AppMatch&, const AppMatch&) = default;

  static constexpr auto JsonFields() {
    using F = AppMatch;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("path", &F::path, j::kOmitEmpty), j::Field("name", &F::name, j::kOmitEmpty));
  }
};

// A set of app keys; a key counts only when its value is true.
using AppSet = std::unordered_map<std::string, bool>;

inline bool AppSetHas(const AppSet& s, const std::string& key) {
  auto it = s.find(key);
  return it != s.end() && it->second;
}

// Remote ports From..To inclusive. To 0 means the single port From; reversed
// ends are read swapped.
struct PortRange {
  uint16_t from = 0;
  uint16_t to = 0;

  uint16_t Low() const { return to == 0 ? from : std::min(from, to); }
  uint16_t High() const { return to == 0 ? from : std::max(from, to); }
  bool Contains(uint16_t port) const { return port >= Low() && port <= High(); }

  friend bool operator==(const PortRange&, const PortRange&) = default;

  static constexpr auto JsonFields() {
    using F = PortRange;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("from", &F::from), j::Field("to", &F::to));
  }
};

// One rate limit of a Policy.
struct Limit {
  AppMatch app;        // empty = the whole machine
  uint64_t in = 0;     // bytes per second; 0 = none
  uint64_t out = 0;
  bool perConn = false;
  int priority = 0;

  friend bool operator==(const Limit&, const Limit&) = default;

  static constexpr auto JsonFields() {
    using F = Limit;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("app", &F::app), j::Field("in", &F::in), j::Field("out", &F::out),
                           j::Field("perConn", &F::perConn), j::Field("priority", &F::priority));
  }
};

// One block (or allow) entry; all given conditions must hold.
struct Block {
  AppMatch app;                 // empty = any app
  std::vector<Prefix> remote;   // remote must lie in one of them
  std::vector<PortRange> ports; // remote port must lie in one of them
  Proto proto = Proto::kAny;    // kAny = both
  bool inbound = false;         // false = outbound connections
  std::string zone;             // "lan" / "internet" / ""

  friend bool operator==(const Block&, const Block&) = default;

  static constexpr auto JsonFields() {
    using F = Block;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("app", &F::app), j::Field("remote", &F::remote, j::kOmitEmpty),
                           j::Field("ports", &F::ports, j::kOmitEmpty), j::Field("proto", &F::proto, j::kOmitEmpty),
                           j::Field("inbound", &F::inbound), j::Field("zone", &F::zone, j::kOmitEmpty));
  }
};

// Everything a backend enforces.
struct Policy {
  bool enforce = false;
  std::vector<Limit> limits;
  std::vector<Block> blocks;
  std::vector<Block> allows;
  AppSet askApps;     // never serialised
  bool askAll = false;
  bool defaultDeny = false;
  AppSet knownApps;   // never serialised
  bool blockInternet = false;
  bool blockLan = false;
  bool blockAll = false;
  uint64_t linkUp = 0;
  uint64_t linkDown = 0;

  // Every field, the app sets included.
  friend bool operator==(const Policy&, const Policy&) = default;

  static constexpr auto JsonFields() {
    using F = Policy;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("enforce", &F::enforce), j::Field("limits", &F::limits, j::kNullIfEmpty),
                           j::Field("blocks", &F::blocks, j::kNullIfEmpty),
                           j::Field("allows", &F::allows, j::kNullIfEmpty), j::Field("askAll", &F::askAll),
                           j::Field("defaultDeny", &F::defaultDeny), j::Field("blockInternet", &F::blockInternet),
                           j::Field("blockLan", &F::blockLan), j::Field("blockAll", &F::blockAll),
                           j::Field("linkUp", &F::linkUp, j::kOmitEmpty),
                           j::Field("linkDown", &F::linkDown, j::kOmitEmpty));
  }
};

// The current network as the engine keeps it.
struct NetworkInfo {
  std::string ssid;
  std::string gateway;
  std::string interface;
  std::string kind;
  bool vpn = false;

  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;

  static constexpr auto JsonFields() {
    using F = NetworkInfo;
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("ssid", &F::ssid, j::kOmitEmpty), j::Field("gateway", &F::gateway, j::kOmitEmpty),
                           j::Field("interface", &F::interface, j::kOmitEmpty),
                           j::Field("kind", &F::kind, j::kOmitEmpty), j::Field("vpn", &F::vpn));
  }
};

// Implemented by the engine; called by the backend from its monitoring task,
// concurrently with everything else the engine does, and never while the
// backend holds one of its own locks. Samples and Ask take the engine's state
// lock; Log takes none.
class Sink {
 public:
  virtual ~Sink() = default;
  // A new question; called after the Samples batch of the same observation,
  // once per new request.
  virtual void Ask(const AskRequest& req) = 0;
  // A name resolution the backend observed.
  virtual void DNS(const std::string& domain, const std::vector<Addr>& addrs) = 0;
  // A backend log line; level "debug", "info", "warn" or "error".
  virtual void Log(std::string_view level, std::string_view text) = 0;
  // The samples of one observation.
  virtual void Samples(const std::vector<FlowSample>& batch) = 0;
};

// Implemented by a platform backend (or a wrapper around one). Start comes
// first and exactly once; then Apply, Decide and Kill in any order from
// several threads (the engine serialises Apply); Close last. Caps and Name
// may be called while the engine holds its state lock, so they must never
// call the Sink.
class Backend {
 public:
  virtual ~Backend() = default;
  // Enforce this Policy from now on. The backend copies what it keeps.
  virtual base::Error Apply(const Policy& policy) = 0;
  virtual rr::core::Caps Caps() = 0;
  // Stop monitoring and remove everything installed.
  virtual base::Error Close() = 0;
  // The user answered request `id`; error when no such request is pending.
  virtual base::Error Decide(uint64_t id, bool allow) = 0;
  // Close one connection now; a backend that cannot returns an error.
  virtual base::Error Kill(const FlowKey& key) = 0;
  virtual std::string Name() = 0;
  // Start monitoring and report into `sink` until `ctx` ends. `sink` must
  // outlive the backend's monitoring (until Close returns).
  virtual base::Error Start(const base::ContextPtr& ctx, Sink* sink) = 0;
};

}  // namespace rr::core

template <>
struct std::hash<rr::core::FlowKey> {
  size_t operator()(const rr::core::FlowKey& k) const noexcept { return k.Hash(); }
};
