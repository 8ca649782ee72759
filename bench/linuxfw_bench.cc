// The Linux enforcer on a busy machine (busy_machine.h: 5,000 sockets,
// 1,000 blocks, 200 allows, 500 limits, default deny): rendering the table,
// an unchanged reconciliation (runs nothing), and, as root in a network
// namespace of the benchmark's own, the time from the decision that one
// app's ports changed to the kernel holding the new set.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "busy_machine.h"
#include "linuxfw/enforce.h"
#include "linuxmon/backend.h"

namespace rr::linuxfw {
namespace {

FwInput busyInput(int scale) {
  benchdata::BusyMachine m = benchdata::busyMachine(scale);
  FwInput in;
  in.policy = std::move(m.policy);
  in.procs = std::move(m.procs);
  in.self = m.self;
  in.exempt = &linuxmon::linuxExemptions();
  return in;
}

class CountingNft : public Nft {
 public:
  base::Error Run(std::string_view) override {
    ++runs;
    return {};
  }
  base::Result<std::string> List(std::string_view, bool) override { return std::string(); }
  int runs = 0;
};

void BM_RenderTableBusyMachine(benchmark::State& state) {
  const FwInput in = busyInput(static_cast<int>(state.range(0)));
  size_t bytes = 0, elements = 0;
  for (auto _ : state) {
    Ruleset r = render(in);
    std::string text = r.batch();
    bytes = text.size();
    elements = 0;
    for (const NftSet& s : r.sets) elements += s.elements.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["batch_bytes"] = static_cast<double>(bytes);
  state.counters["set_elements"] = static_cast<double>(elements);
}
BENCHMARK(BM_RenderTableBusyMachine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_UnchangedReconcile(benchmark::State& state) {
  const FwInput in = busyInput(1);
  CountingNft nft;
  Enforcer enf(nft, "", nullptr);
  if (enf.reconcile(in) || nft.runs != 1) state.SkipWithError("the first load did not run one batch");
  for (auto _ : state) benchmark::DoNotOptimize(enf.reconcile(in));
  if (nft.runs != 1) state.SkipWithError("an unchanged reconciliation ran a batch");
  state.counters["batches_after_first"] = static_cast<double>(nft.runs - 1);
}
BENCHMARK(BM_UnchangedReconcile)->Unit(benchmark::kMillisecond);

// One app's new connection: render, diff and the element update through
// libnftables until the kernel's commit returns; the busy table loaded.
void BM_PortChangeToKernel(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (a network namespace and nftables)");
    return;
  }
  static const bool own = ::unshare(CLONE_NEWNET) == 0;  // never the machine's own rules
  if (!own) {
    state.SkipWithError("cannot make a network namespace");
    return;
  }
  base::Result<std::unique_ptr<Nft>> nft = OpenNft();
  if (!nft.ok()) {
    state.SkipWithError(nft.error().message().c_str());
    return;
  }
  FwInput in = busyInput(1);
  Enforcer enf(**nft, "", nullptr);
  if (base::Error err = enf.reconcile(in)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  // The first process is an app a block names (its path is the first
  // block's selector).
  auto& tcp = in.procs[0].tcp;
  uint16_t port = 20000;
  const int before = enf.batches();
  for (auto _ : state) {
    tcp[port++] = monitor::useConnected;
    if (base::Error err = enf.reconcile(in)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.counters["batches_per_change"] =
      static_cast<double>(enf.batches() - before) / static_cast<double>(state.iterations());
  (void)enf.cleanup();
}
BENCHMARK(BM_PortChangeToKernel)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace rr::linuxfw
