// What a packet filter's rules name, shared by every platform's: the
// processes of a socket list an app selector names (by lower-case name, by
// normalised path, by a path prefix ending in "*", or by a ".app" bundle
// folder anywhere on the path), and which local ports of their sockets a
// rule takes.
//
// Thread safety: ProcSelector is one rendering's working state; use it from
// one thread. SelectPorts is pure.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/records.h"
#include "monitor/tracker.h"

namespace rr::monitor {

// Which local ports of a process's sockets a rule takes.
enum class PortSelection : uint8_t {
  kAll = 0,           // every port
  kOutgoing = 1,      // TCP without a listener; every UDP port
  kServing = 2,       // TCP listeners; unconnected UDP
  kBlockInbound = 3,  // TCP listeners; unconnected UDP below 49152, or
                      // above when the process also listens on it by TCP
};

// The distinct local ports of the protocol's sockets (UDP for kUDP, TCP
// otherwise) that the selection takes, ascending.
std::vector<uint16_t> SelectPorts(const std::vector<ProcSockets>& procs, core::Proto proto, PortSelection sel);
std::vector<uint16_t> SelectPorts(const std::vector<const ProcSockets*>& procs, core::Proto proto,
                                  PortSelection sel);

class ProcSelector {
 public:
  struct Info {
    std::string normPath;  // normalised executable path, "" without one
    std::string name;      // lower-case process name
    bool known = false;    // in the given known apps
  };

  // `procs` must outlive the selector.
  ProcSelector(const std::vector<ProcSockets>& procs, const core::AppSet& knownApps);

  const Info& info(size_t i) const { return info_[i]; }
  // The processes the selector names, in input order; none for the machine
  // (an empty selector). The reference stays valid for the selector's
  // lifetime.
  const std::vector<const ProcSockets*>& matching(const core::AppMatch& app);

 private:
  const std::vector<ProcSockets>& procs_;
  std::vector<Info> info_;
  // Process indexes by lower-case name, by normalised path, and by every
  // ".app" bundle folder on the path, ascending.
  std::unordered_map<std::string, std::vector<size_t>> byName_;
  std::unordered_map<std::string, std::vector<size_t>> byPath_;
  std::unordered_map<std::string, std::vector<size_t>> byBundle_;
  std::unordered_map<std::string, std::vector<const ProcSockets*>> matchCache_;
};

}  // namespace rr::monitor
