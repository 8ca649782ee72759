// The flow tracker: turns a backend's observations (socket rows, with
// cumulative byte counters from a streaming source such as nettop, or
// without counters from a listing such as lsof) into one FlowSample per
// connection per observation carrying the bytes moved since the previous
// one, and a last sample when a connection is gone.
//
// Counter rules: the first counter-carrying observation of a run is a
// baseline (sockets already open report nothing); a counter that goes down
// is a restarted socket (its full value is new traffic) unless one of the
// process's sockets with that key went away (then nothing is reported); a
// socket handed from one process to another keeps its counting baseline.
// A flow missing from two consecutive observations is closed.
//
// Thread safety: none. The tracker lives under the backend's state lock;
// every call must hold it. Flow pointers handed out by update() stay valid
// until the next update(), and so does the result update() returns.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "core/records.h"
#include "monitor/sock_row.h"

namespace rr::monitor {

// Uses of one local port, combined bitwise.
using PortUse = uint8_t;
inline constexpr PortUse useListen = 1;       // a listening TCP socket
inline constexpr PortUse useUnconnected = 2;  // a UDP socket without a peer
inline constexpr PortUse useConnected = 4;    // any other socket

// One process's view of one flow.
struct Member {
  core::Proc proc;
  int rows = 0;         // rows of this process that carried the key last time
  uint64_t rawIn = 0;   // summed cumulative counters last seen
  uint64_t rawOut = 0;
  bool hasRaw = false;  // rawIn/rawOut are valid
};

// One connection or socket.
struct Flow {
  core::FlowKey key;
  int pid = 0;        // process of the key's first row in the latest observation
  std::string name;
  core::Proc proc;
  std::map<int, Member> members;  // every process that showed this socket
  core::Direction dir = core::Direction::kOut;  // fixed at creation
  std::string state;
  std::string iface;
  bool listen = false;       // TCP in state "listen"
  bool unconnected = false;  // UDP without a peer
  uint64_t lastIn = 0;       // bytes moved in the latest observation
  uint64_t lastOut = 0;
  int misses = 0;            // consecutive observations without this flow
  bool preexisting = false;  // existed before the engine started watching
  bool askChecked = false;   // the ask logic is done with this flow

  uint64_t seenIn = 0;     // the update that last saw this flow
  uint64_t groupedIn = 0;  // the update whose grouping placed this flow at groupIdx
  size_t groupIdx = 0;
};

// What one observation carries.
struct UpdateFlags {
  bool counters = false;  // rows carry cumulative byte counters (nettop)
  bool newRun = false;    // first sample of a new counting run (nettop restarted), or after polling without counters
  bool initial = false;   // the start-up listing (lsof)
};

struct UpdateResult {
  std::vector<core::FlowSample> samples;  // present flows, then closed ones
  std::vector<Flow*> unchecked;  // present, neither preexisting nor askChecked
  std::vector<Flow*> created;
  bool changed = false;  // the port-to-process picture changed
};

// One process's local ports, for the packet filter rules.
struct ProcSockets {
  core::Proc proc;
  std::string key;  // appKey of the process
  std::map<uint16_t, PortUse> tcp;
  std::map<uint16_t, PortUse> udp;
};

// Orders flow keys by protocol number, then local endpoint, then remote
// endpoint; endpoints by address (invalid first, IPv4 before IPv6, then by
// value) and then port. Negative, zero or positive.
int compareAddrPort(const core::AddrPort& a, const core::AddrPort& b);
int compareKeys(const core::FlowKey& a, const core::FlowKey& b);

// The flows by key. Nodes stay put (Flow pointers survive other flows
// coming and going); the index over them is flat, so the per-row lookup
// probes one array before it touches a node.
using FlowMap = absl::node_hash_map<core::FlowKey, Flow, std::hash<core::FlowKey>>;

class Tracker {
 public:
  static constexpr int kCloseAfter = 2;
  // Resolves a process id and the tool's name for it to a Proc, written into
  // `out` (assigning into an existing Proc reuses its storage).
  using LookupFunc = std::function<void(int pid, std::string_view name, core::Proc& out)>;

  Tracker() = default;
  Tracker(const Tracker&) = delete;  // the flow index points into flows_
  Tracker& operator=(const Tracker&) = delete;

  // The result belongs to the tracker and is overwritten by the next call,
  // which reuses its storage; a caller may move the samples out.
  UpdateResult& update(const std::vector<SockRow>& rows, UpdateFlags flags, const LookupFunc& lookup);

  // The bytes to report for a member now showing `rows` rows with the summed
  // counters in/out; records the counters when `counters` is set.
  static std::pair<uint64_t, uint64_t> delta(Member& m, int rows, uint64_t in, uint64_t out, bool counters,
                                             bool baseline);

  // One entry per process id that is a member of a current flow, by id.
  std::vector<ProcSockets> procSockets() const;

  const FlowMap& flows() const { return flows_; }
  Flow* find(const core::FlowKey& key);

 private:
  struct MemberRows {
    int pid = 0;
    std::string_view name;
    int rows = 0;
    uint64_t in = 0;
    uint64_t out = 0;
  };
  struct KeyRows {
    const SockRow* first = nullptr;
    Flow* flow = nullptr;  // the existing flow, if there was one
    std::vector<MemberRows> members;
  };

  // What one update carries from step to step.
  struct Pass {
    bool counters = false;     // the rows carry cumulative counters
    bool baseline = false;     // this observation only records them
    bool preexisting = false;  // new flows existed before the watching began
    const LookupFunc* lookup = nullptr;
    // The previous member's process, asked of the lookup once per run.
    bool lastValid = false;
    int lastPid = 0;
    std::string_view lastName;
  };

  // The steps of update(), in order.
  void beginUpdate();
  size_t groupRows(const std::vector<SockRow>& rows);
  void observeKey(const KeyRows& kr, Pass& pass);
  Flow* createFlow(const SockRow& first, bool preexisting);
  std::pair<uint64_t, uint64_t> updateMembers(Flow& f, const KeyRows& kr, Pass& pass);
  void resolveProc(Member& m, const MemberRows& mr, Pass& pass);
  void refreshFlow(Flow& f, const SockRow& first, uint64_t in, uint64_t out);
  void writePresentSample(Flow& f);
  void closeMissing(size_t present);
  void endUpdate(UpdateFlags flags, size_t used);
  core::FlowSample& nextSample();

  FlowMap flows_;
  UpdateResult result_;
  int closeAfter_ = kCloseAfter;
  bool baseline_ = false;
  bool started_ = false;
  uint64_t generation_ = 0;
  size_t nSamples_ = 0;  // samples written by the update in progress

  // Scratch reused between updates.
  absl::flat_hash_map<core::FlowKey, size_t, std::hash<core::FlowKey>> index_;  // new keys only
  std::vector<KeyRows> keys_;
  std::bitset<65536> listening_;
  std::vector<uint16_t> listeningList_;
  std::vector<int> stale_;
  core::Proc lastProc_;
};

}  // namespace rr::monitor
