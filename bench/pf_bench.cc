// Enforcement rendering on a busy Mac: the whole anchor, the pipe plan when
// nothing changed, and the ask decision over a burst of new flows.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "darwin/exempt.h"
#include "darwin/pf_anchor.h"
#include "darwin/pipes.h"
#include "monitor/apps.h"
#include "monitor/ask.h"

namespace rr::darwin {
namespace {

using monitor::appKey;
using monitor::AskState;
using monitor::Flow;
using monitor::ProcSockets;
using monitor::useConnected;
using monitor::useListen;
using monitor::useUnconnected;

core::Proc benchProc(int i) {
  core::Proc p;
  p.pid = 1000 + i;
  p.name = "App" + std::to_string(i);
  p.path = i % 2 == 0 ? "/Applications/App" + std::to_string(i) + ".app/Contents/MacOS/App" + std::to_string(i)
                      : "/usr/local/bin/tool" + std::to_string(i);
  p.user = "alice";
  return p;
}

core::Prefix benchPrefix(int a, int b, int c) {
  return core::Prefix(core::Addr::From4({static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), 0}),
                      24);
}

// scale 1: 500 processes with 10 sockets each, 1,000 block entries (half
// with app selectors, a quarter with a table of 16 prefixes), 200 allow
// entries, 500 limits with configured pipes, default deny.
AnchorInput busyMac(int scale) {
  AnchorInput in;
  const int procs = 500 * scale;
  in.self = 999;
  in.ifaces = {"en0", "en1"};
  core::Policy& p = in.policy;
  p.enforce = true;
  p.defaultDeny = true;
  for (int i = 0; i < procs; ++i) {
    ProcSockets ps;
    ps.proc = benchProc(i);
    ps.key = appKey(ps.proc);
    // Eight outgoing TCP connections and a UDP reply socket on ephemeral
    // ports; every tenth process also listens on a TCP service port, the
    // others hold a connected UDP socket; every twentieth serves UDP too.
    const int base = 49152 + i * 10;
    for (int j = 0; j < 8; ++j) ps.tcp[static_cast<uint16_t>(base + j)] = useConnected;
    ps.udp[static_cast<uint16_t>(base + 8)] = useUnconnected;
    if (i % 10 == 0) {
      ps.tcp[static_cast<uint16_t>(3000 + i)] = useListen;
    } else {
      ps.udp[static_cast<uint16_t>(base + 9)] = useConnected;
    }
    if (i % 20 == 0) ps.udp[static_cast<uint16_t>(5000 + i)] = useUnconnected;
    in.procs.push_back(std::move(ps));
  }
  for (int i = 0; i < 100 * scale; ++i) p.knownApps[appKey(benchProc(i * 5))] = true;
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

  PipeTable table(PipeTable::kBase, PipeTable::kCount * scale);
  for (const PipeOp& op : table.plan(wantedPipes(p)).ops) table.record(op.num, op.key, op.conf);
  in.pipes = table.configured();
  return in;
}

void BM_RenderAnchorBusyMac(benchmark::State& state) {
  const AnchorInput in = busyMac(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    Anchor a = renderAnchor(in);
    bytes = a.text.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  size_t sockets = 0;
  for (const ProcSockets& ps : in.procs) sockets += ps.tcp.size() + ps.udp.size();
  state.counters["sockets"] = static_cast<double>(sockets);
}
BENCHMARK(BM_RenderAnchorBusyMac)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PlanUnchangedPipes(benchmark::State& state) {
  core::Policy p;
  p.enforce = true;
  for (int i = 0; i < 2048; ++i) {
    core::Limit l;
    l.app.path = benchProc(i).path;
    l.in = 100000 + static_cast<uint64_t>(i);
    l.out = 50000 + static_cast<uint64_t>(i);
    p.limits.push_back(std::move(l));
  }
  const std::vector<PipeWant> wanted = wantedPipes(p);
  PipeTable table;
  for (const PipeOp& op : table.plan(wanted).ops) table.record(op.num, op.key, op.conf);
  if (wanted.size() != 4096 || !table.plan(wanted).ops.empty()) state.SkipWithError("set-up is not 4096 unchanged pipes");
  for (auto _ : state) {
    PipePlan plan = table.plan(wanted);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanUnchangedPipes)->Unit(benchmark::kMicrosecond);

// 5,000 new flows of 500 processes under "ask all" and 1,000 entries (500
// blocks naming half the apps by other ports, 500 allows by address).
void BM_EvaluateNewFlows(benchmark::State& state) {
  core::Policy p;
  p.enforce = true;
  p.askAll = true;
  for (int i = 0; i < 500; ++i) {
    core::Block b;
    b.app.path = benchProc(i * 2).path;
    b.ports = {{25, 0}};
    p.blocks.push_back(std::move(b));
    core::Block a;
    a.remote = {benchPrefix(198, i % 256, i / 256)};
    p.allows.push_back(std::move(a));
  }
  std::deque<Flow> flows;
  std::vector<Flow*> candidates;
  for (int i = 0; i < 5000; ++i) {
    Flow f;
    core::Proc proc = benchProc(i % 500);
    f.key.proto = core::Proto::kTCP;
    f.key.local = core::AddrPort(core::Addr::From4({10, 0, 0, 2}), static_cast<uint16_t>(30000 + i));
    f.key.remote = core::AddrPort(core::Addr::From4({93, 184, static_cast<uint8_t>(i % 256), 34}), 443);
    f.pid = proc.pid;
    f.name = proc.name;
    f.proc = std::move(proc);
    flows.push_back(std::move(f));
    candidates.push_back(&flows.back());
  }
  const base::Time now = base::Time::Date(2026, 1, 15, 12, 0, 0);
  size_t asked = 0;
  for (auto _ : state) {
    for (Flow* f : candidates) f->askChecked = false;
    AskState ask(macExemptions());
    std::vector<core::AskRequest> reqs = ask.evaluate(candidates, 999, now, p);
    asked = reqs.size();
    benchmark::DoNotOptimize(reqs);
  }
  state.counters["questions"] = static_cast<double>(asked);
}
BENCHMARK(BM_EvaluateNewFlows)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rr::darwin
