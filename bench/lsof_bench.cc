// parseLsof of a 20,000-socket listing.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "darwin/lsof.h"

namespace {

// Builds a listing in memory, parses it whole on each iteration and reports rows and bytes per
// second. The builder writes a p and c header, then the fields of that process's sockets, and runs
// before the timed loop, so only parseLsof is measured.
std::string makeListing(int sockets) {
  std::string out;
  int perProc = 20;
  for (int i = 0; i < sockets; ++i) {
    // A header opens every 20th socket, so 20000 sockets make 1000 processes with pids 1000 to
    // 1999.
    if (i % perProc == 0) out += fmt::format("p{}\ncProcess {}\n", 1000 + i / perProc, i / perProc);
    int port = 20000 + i % 40000;
    out += fmt::format("f{}\n", 3 + i % perProc);
    switch (i % 4) {
      case 0:
        out += fmt::format("tIPv4\nPTCP\nn192.168.1.23:{}->17.253.{}.{}:443\nTST=ESTABLISHED\nTQR=0\nTQS=0\n", port,
                           i % 250, i % 200 + 1);
        break;
      case 1:
        out += fmt::format("tIPv6\nPUDP\nn*:{}\n", port);
        break;
      case 2:
        // The last group is i in hex: 19998 gives 4e1e, and an i above 65535 would no longer fit
        // it.
        out += fmt::format("tIPv6\nPTCP\nn[2001:db8::23]:{}->[2606:4700::{:x}]:443\nTST=CLOSE_WAIT\nTQR=0\nTQS=0\n",
                           port, i);
        break;
      default:
        out += fmt::format("tIPv4\nPTCP\nn*:{}\nTST=LISTEN\nTQR=0\nTQS=0\n", port);
        break;
    }
  }
  return out;
}

void BM_ParseLsof(benchmark::State& state) {
  const std::string listing = makeListing(20000);
  size_t rows = 0;
  for (auto _ : state) {
    auto got = rr::darwin::parseLsof(listing);
    rows += got.size();
    benchmark::DoNotOptimize(got.data());
  }
  state.counters["sockets/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(listing.size()));
}
BENCHMARK(BM_ParseLsof)->Unit(benchmark::kMillisecond);

}  // namespace
