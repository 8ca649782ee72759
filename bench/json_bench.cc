// JSON encoding and decoding of a list of typical records, against plain
// nlohmann::json on the same data.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

namespace j = rr::base::json;
using rr::base::Time;

// Measures a field-table JSON codec against nlohmann::json on identical records. Each struct lists
// its keys and member pointers once, and the codec uses that list to write and to read. A
// generator fills the records, and a hand-written conversion builds the equivalent tree for the
// nlohmann side. Both parsers get the text that the codec encoded, and a shared helper turns
// iterations and text size into throughput.
struct BenchProc {
  int pid = 0;
  std::string path;
  std::string name;
  std::string user;
  Time start;
  static constexpr auto JsonFields() {
    using F = BenchProc;
    // The keys here must match those in ToTree, or the two sides would no longer handle the same
    // data. ToTree always writes the user, so the omit option makes no difference only while the
    // generator fills it in.
    return std::make_tuple(j::Field("pid", &F::pid), j::Field("path", &F::path), j::Field("name", &F::name),
                           j::Field("user", &F::user, j::kOmitEmpty), j::Field("startTime", &F::start));
  }
};

// Mixes strings, integers, a double, a flag, times, a nested record and an array, so that one
// record exercises many kinds of value.
struct BenchFlow {
  std::string id;
  std::string app;
  std::string proto;
  std::string local;
  std::string remote;
  std::string state;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  double rate = 0;
  bool blocked = false;
  Time opened;
  BenchProc proc;
  std::vector<int> ports;
  static constexpr auto JsonFields() {
    using F = BenchFlow;
    return std::make_tuple(j::Field("id", &F::id), j::Field("app", &F::app), j::Field("proto", &F::proto),
                           j::Field("local", &F::local), j::Field("remote", &F::remote),
                           j::Field("state", &F::state, j::kOmitEmpty), j::Field("inBytes", &F::in_bytes),
                           j::Field("outBytes", &F::out_bytes), j::Field("rate", &F::rate),
                           j::Field("blocked", &F::blocked), j::Field("opened", &F::opened),
                           j::Field("proc", &F::proc), j::Field("ports", &F::ports));
  }
};

// The values depend only on the index, so each benchmark that calls this with the same count works
// on equal records.
std::vector<BenchFlow> MakeFlows(size_t n) {
  std::vector<BenchFlow> flows;
  flows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    BenchFlow f;
    f.id = "f" + std::to_string(i + 1);
    f.app = "/applications/safari.app";
    f.proto = i % 3 == 0 ? "udp" : "tcp";
    f.local = "192.168.1.20:" + std::to_string(50000 + i);
    f.remote = "[2a00:1450:4001:82b::200e]:443";
    f.state = "Established";
    f.in_bytes = 123456789 + i * 7919;
    f.out_bytes = 98765 + i;
    // Dividing by 7 gives mostly long fractions, such as 1536.392857... for i = 1, so number
    // formatting is not measured on short values alone.
    f.rate = 1536.25 + static_cast<double>(i) / 7;
    f.blocked = i % 5 == 0;
    f.opened = Time::Date(2024, 3, 5, 7, 8, 9, static_cast<int>(i * 1000), 3600);
    f.proc = BenchProc{static_cast<int>(400 + i), "/Applications/Safari.app/Contents/MacOS/Safari", "Safari",
                       "alice", Time::Date(2024, 3, 5, 6, 0, 0, 0, 3600)};
    f.ports = {443, 80, static_cast<int>(i)};
    flows.push_back(std::move(f));
  }
  return flows;
}

// Times are turned into text here, so that cost counts in BM_NlohmannBuildAndDump but not in
// BM_NlohmannDump. The default nlohmann object sorts its keys, so the member order differs from
// the codec's output although the content corresponds.
nlohmann::json ToTree(const BenchFlow& f) {
  nlohmann::json p = {{"pid", f.proc.pid},
                      {"path", f.proc.path},
                      {"name", f.proc.name},
                      {"user", f.proc.user},
                      {"startTime", f.proc.start.ToRFC3339()}};
  return nlohmann::json{{"id", f.id},         {"app", f.app},
                        {"proto", f.proto},   {"local", f.local},
                        {"remote", f.remote}, {"state", f.state},
                        {"inBytes", f.in_bytes}, {"outBytes", f.out_bytes},
                        {"rate", f.rate},     {"blocked", f.blocked},
                        {"opened", f.opened.ToRFC3339()}, {"proc", std::move(p)},
                        {"ports", f.ports}};
}

constexpr size_t kRecords = 1000;

// Takes the text size of a single iteration and must be called after the loop, when the iteration
// count is final.
void Report(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Encode(benchmark::State& state) {
  auto flows = MakeFlows(kRecords);
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = j::Encode(flows);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  Report(state, bytes);
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  std::string text = *j::Encode(MakeFlows(kRecords));
  for (auto _ : state) {
    // A new vector per iteration makes the decoder allocate every record again, and its
    // destruction is timed too.
    std::vector<BenchFlow> flows;
    rr::base::Error err = j::Decode(text, flows);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(flows);
  }
  Report(state, text.size());
}
BENCHMARK(BM_Decode);

// Covers the whole way from structs to text, the counterpart of BM_Encode.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  auto flows = MakeFlows(kRecords);
  size_t bytes = 0;
  for (auto _ : state) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& f : flows) arr.push_back(ToTree(f));
    std::string out = arr.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  Report(state, bytes);
}
BENCHMARK(BM_NlohmannBuildAndDump);

// The tree is built before the loop, so the gap to BM_NlohmannBuildAndDump is roughly the cost of
// building it.
void BM_NlohmannDump(benchmark::State& state) {
  auto flows = MakeFlows(kRecords);
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& f : flows) arr.push_back(ToTree(f));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = arr.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  Report(state, bytes);
}
BENCHMARK(BM_NlohmannDump);

void BM_NlohmannParse(benchmark::State& state) {
  std::string text = *j::Encode(MakeFlows(kRecords));
  for (auto _ : state) {
    // Yields a generic tree with times left as strings, so it does less than BM_Decode, which
    // fills typed records from the same text.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  Report(state, text.size());
}
BENCHMARK(BM_NlohmannParse);

// One typical request line through the raw member scanner.
void BM_ScanObjectRequest(benchmark::State& state) {
  // The two raw literals join into one object with three top-level members, the last of them a
  // nested object.
  std::string line = R"({"id":1234,"method":"rules.add","params":{"app":"/applications/safari.app",)"
                     R"("kind":"limit","down":1048576,"up":0,"note":"evening cap"}})";
  for (auto _ : state) {
    auto members = j::ScanObject(line);
    benchmark::DoNotOptimize(members);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScanObjectRequest);

}  // namespace
