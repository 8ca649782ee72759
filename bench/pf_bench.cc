// Enforcement rendering on a busy Mac: the whole anchor, the pipe plan when
// nothing changed, and the ask decision over a burst of new flows.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "busy_machine.h"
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

using benchdata::benchPrefix;
using benchdata::benchProc;

// The busy machine (busy_machine.h) with its interfaces and configured pipes.
AnchorInput busyMac(int scale) {
  benchdata::BusyMachine m = benchdata::busyMachine(scale);
  AnchorInput in;
  in.self = m.self;
  in.ifaces = {"en0", "en1"};
  in.policy = std::move(m.policy);
  in.procs = std::move(m.procs);
  const core::Policy& p = in.policy;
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
