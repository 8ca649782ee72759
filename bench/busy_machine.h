// The busy machine the enforcement benchmarks of both platforms render:
// its policy and its processes' sockets.
#pragma once

#include <string>
#include <vector>

#include "core/records.h"
#include "monitor/apps.h"
#include "monitor/tracker.h"

namespace rr::benchdata {

inline core::Proc benchProc(int i) {
  core::Proc p;
  p.pid = 1000 + i;
  p.name = "App" + std::to_string(i);
  p.path = i % 2 == 0 ? "/Applications/App" + std::to_string(i) + ".app/Contents/MacOS/App" + std::to_string(i)
                      : "/usr/local/bin/tool" + std::to_string(i);
  p.user = "alice";
  return p;
}

inline core::Prefix benchPrefix(int a, int b, int c) {
  return core::Prefix(core::Addr::From4({static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), 0}),
                      24);
}

// scale 1: 500 processes with 10 sockets each (5,000 sockets), 1,000 block
// entries (half with app selectors, a quarter with a table of 16 prefixes),
// 200 allow entries, 500 limits and a machine limit, default deny.
struct BusyMachine {
  core::Policy policy;
  std::vector<monitor::ProcSockets> procs;
  int self = 999;
};

inline BusyMachine busyMachine(int scale) {
  BusyMachine in;
  const int procs = 500 * scale;
  core::Policy& p = in.policy;
  p.enforce = true;
  p.defaultDeny = true;
  for (int i = 0; i < procs; ++i) {
    monitor::ProcSockets ps;
    ps.proc = benchProc(i);
    ps.key = monitor::appKey(ps.proc);
    // Eight outgoing TCP connections and a UDP reply socket on ephemeral
    // ports; every tenth process also listens on a TCP service port, the
    // others hold a connected UDP socket; every twentieth serves UDP too.
    const int base = 49152 + i * 10;
    for (int j = 0; j < 8; ++j) ps.tcp[static_cast<uint16_t>(base + j)] = monitor::useConnected;
    ps.udp[static_cast<uint16_t>(base + 8)] = monitor::useUnconnected;
    if (i % 10 == 0) {
      ps.tcp[static_cast<uint16_t>(3000 + i)] = monitor::useListen;
    } else {
      ps.udp[static_cast<uint16_t>(base + 9)] = monitor::useConnected;
    }
    if (i % 20 == 0) ps.udp[static_cast<uint16_t>(5000 + i)] = monitor::useUnconnected;
    in.procs.push_back(std::move(ps));
  }
  for (int i = 0; i < 100 * scale; ++i) p.knownApps[monitor::appKey(benchProc(i * 5))] = true;
  for (int b = 0; b < 1000 * scale; ++b) {
    core::Block e;
    if (b % 2 == 0) e.app.path = benchProc((b / 2) % procs).path;
    if (b % 4 == 1) {
      for (int j = 0; j < 16; ++j) e.remote.push_back(benchPrefix(203, b % 256, j));
    }
    if (b % 3 == 0) e.inbound = true;
    if (b % 5 == 0) e.ports = {{443, 0}, {8000, 8080}};
    if (b % 7 == 0) e.proto = core::Proto::kTCP;
    if (b % 11 == 0) e.zone = "internet";
    p.blocks.push_back(std::move(e));
  }
  for (int a = 0; a < 200 * scale; ++a) {
    core::Block e;
    e.app.name = "App" + std::to_string((a * 3) % procs);
    e.remote = {benchPrefix(198, a % 256, 1)};
    e.ports = {{443, 0}};
    p.allows.push_back(std::move(e));
  }
  for (int l = 0; l < 500 * scale; ++l) {
    core::Limit lim;
    lim.app.path = benchProc(l % procs).path;
    lim.in = 100000 + static_cast<uint64_t>(l);
    lim.out = 50000 + static_cast<uint64_t>(l);
    lim.perConn = l % 4 == 0;
    p.limits.push_back(std::move(lim));
  }
  core::Limit machine;
  machine.in = 10000000;
  machine.out = 5000000;
  p.limits.push_back(machine);
  return in;
}

}  // namespace rr::benchdata
