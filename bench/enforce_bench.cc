// A reconciliation whose rendering and pipes are unchanged: it renders the
// anchor, finds it equal to the loaded one and runs no tool. The policy has
// 50 app limits, 20 blocks and a whole-machine limit; 500 processes hold
// 5,000 sockets. "tools" counts the tool runs per iteration (0 expected).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "darwin/enforce.h"
#include "darwin/fake_pf.h"

namespace {

using namespace rr::darwin;
using rr::monitor::ProcSockets;
using rr::monitor::useConnected;
using rr::monitor::useListen;

// Times repeats of one reconcile call whose input never changes. The policy, the wanted pipes and
// the process table are built once, and a first untimed call on the same Enforcer leaves it
// holding the state that later calls compare with. The fake tool runner records its calls, so the
// count taken after that first call is the baseline for the tools counter.
rr::core::Policy makePolicy() {
  rr::core::Policy p;
  p.enforce = true;
  for (int i = 0; i < 50; ++i) {
    rr::core::Limit l;
    l.app.path = fmt::format("/Applications/App{}.app/Contents/MacOS/App{}", i, i);
    l.in = 100000 + static_cast<uint64_t>(i) * 1000;
    l.out = 50000;
    p.limits.push_back(l);
  }
  // The app is left empty here, unlike in the fifty entries above, and only the in side is set.
  rr::core::Limit machine;
  machine.in = 10000000;
  p.limits.push_back(machine);
  for (int i = 50; i < 70; ++i) {
    rr::core::Block b;
    b.app.path = fmt::format("/Applications/App{}.app/Contents/MacOS/App{}", i, i);
    p.blocks.push_back(b);
  }
  return p;
}

AnchorInput makeInput(const rr::core::Policy& p) {
  AnchorInput in;
  in.policy = p;
  for (int i = 0; i < 500; ++i) {
    ProcSockets ps;
    ps.proc.pid = 1000 + i;
    // Five processes share each of 100 apps: apps 0 to 49 match the limits, 50 to 69 the blocks,
    // and 70 to 99 neither.
    ps.proc.path = fmt::format("/Applications/App{}.app/Contents/MacOS/App{}", i % 100, i % 100);
    ps.proc.name = fmt::format("App{}", i % 100);
    ps.key = fmt::format("/applications/app{}.app", i % 100);
    for (int s = 0; s < 10; ++s) {
      // Ports never repeat across processes: process 499 with s = 9 gets 24999, which still fits
      // in 16 bits.
      uint16_t port = static_cast<uint16_t>(20000 + i * 10 + s);
      (s % 3 == 0 ? ps.udp : ps.tcp)[port] = s == 1 ? useListen : useConnected;
    }
    in.procs.push_back(ps);
  }
  in.self = 1;
  in.ifaces = {"en0", "en1"};
  return in;
}

void BM_ReconcileUnchanged(benchmark::State& state) {
  rr::darwin::testing::FakePf pf;
  Enforcer enf(pf, "com.apple/250.VornLimiter", "", nullptr, PipeTable());
  const rr::core::Policy policy = makePolicy();
  const std::vector<PipeWant> wanted = wantedPipes(policy);
  const AnchorInput input = makeInput(policy);
  // Without this call the first timed iteration would include the initial load.
  if (rr::base::Error err = enf.reconcile(rr::base::Background(), wanted, input)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  const size_t before = pf.calls().size();
  for (auto _ : state) {
    rr::base::Error err = enf.reconcile(rr::base::Background(), wanted, input);
    benchmark::DoNotOptimize(err);
  }
  state.counters["tools"] = static_cast<double>(pf.calls().size() - before) / static_cast<double>(state.iterations());
  state.counters["anchor_bytes"] = static_cast<double>(enf.loaded().size());
  state.counters["pipes"] = static_cast<double>(enf.pipes().numbers().size());
}
BENCHMARK(BM_ReconcileUnchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
