// UDP payload bytes per local endpoint, counted from the packets themselves:
// UDP keeps no per-socket byte counters the kernel would list, so a packet
// socket of the engine's own (AF_PACKET, every interface of this network
// namespace, both directions) with a classic BPF filter that keeps UDP
// packets only and at most their first 96 bytes (the IP and UDP headers,
// never payload) feeds a reader task that adds each datagram's payload
// length (the UDP length less its 8-byte header) to its endpoint.
//
// The socket lives only as long as the counter: nothing is installed on the
// system, so nothing is left behind even when the engine is killed. It
// needs CAP_NET_RAW (root); Open fails without it.
//
// A socket with a peer (connected) is matched by its local port and its
// remote endpoint; one without by its local port alone (all its peers).
// Sockets sharing a local port (SO_REUSEPORT) are each credited with the
// port's traffic. Fragments after the first carry no UDP header and are
// skipped: the first one's UDP length already counts the whole datagram.
// Packets the kernel drops from a full receive queue are not counted
// (dropped() says how many).
//
// Thread safety: every member may be called from any thread; the counts are
// under a leaf lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/netaddr.h"

namespace rr::linuxmon {

struct UdpBytes {
  uint64_t in = 0;
  uint64_t out = 0;
};

// Decodes one packet that starts at its IP header; false when it is not a
// countable UDP datagram. `outgoing` says which end is local.
bool DecodeUdp(const uint8_t* p, size_t len, bool outgoing, core::AddrPort& local, core::AddrPort& remote,
               uint32_t& payload);

class UdpCounter {
 public:
  // Opens the packet socket and starts the reader task.
  static base::Result<std::unique_ptr<UdpCounter>> Open();
  ~UdpCounter();  // stops the reader and closes the socket
  UdpCounter(const UdpCounter&) = delete;
  UdpCounter& operator=(const UdpCounter&) = delete;

  // Cumulative payload bytes since Open for a socket with this local and
  // remote endpoint (remote port 0: no peer).
  UdpBytes ForSocket(const core::AddrPort& local, const core::AddrPort& remote) const;
  // Adds one decoded datagram (the reader's step; tests feed it directly).
  void Add(const core::AddrPort& local, const core::AddrPort& remote, uint32_t payload, bool outgoing);
  uint64_t dropped() const;
  // Forgets the counts of endpoints that none of the sockets in `live`
  // (local port, remote endpoint; remote port 0 for a socket without a
  // peer) names and that saw no datagram since the previous call, so the
  // tables stay as large as the sockets in use and the last moment's peers.
  // Called once a sample with the sockets the kernel listed.
  void Retain(const std::vector<std::pair<uint16_t, core::AddrPort>>& live);

  UdpCounter() = default;

 private:
  void readLoop();

  int fd_ = -1;
  int stopFd_ = -1;  // eventfd that wakes the reader to stop
  std::thread reader_;

  // Lock order: a leaf.
  mutable base::Mutex mu_;
  struct Count {
    UdpBytes bytes;
    bool touched = false;  // a datagram since the last Retain
  };
  std::unordered_map<uint16_t, Count> byPort_ GUARDED_BY(mu_);
  std::map<std::tuple<uint16_t, core::AddrPort>, Count> byPeer_ GUARDED_BY(mu_);
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace rr::linuxmon
