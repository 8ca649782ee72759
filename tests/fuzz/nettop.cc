// nettop's logging output, read through the tool runner's line splitter in
// chunks of fuzzer-chosen sizes. The rows of the completed samples must not
// depend on how the output was cut into reads: every chunking gives the
// rows that feeding the lines one by one gives.
//
// Input: one byte N (0..7), N bytes of chunk sizes (used in turn), then the
// output text.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "darwin/nettop.h"
#include "darwin/runner.h"
#include "fuzz/fuzz_util.h"

namespace {

using rr::darwin::NettopParser;
using rr::monitor::SockRow;

// Hands out the text in reads of the given sizes (cycling; 0 counts as 1).
class ChunkStream : public rr::base::ByteStream {
 public:
  ChunkStream(std::string_view text, std::vector<size_t> sizes) : text_(text), sizes_(std::move(sizes)) {}
  rr::base::Result<size_t> Read(char* buf, size_t n) override {
    if (text_.empty()) return size_t{0};
    size_t want = sizes_.empty() ? text_.size() : std::max<size_t>(1, sizes_[next_++ % sizes_.size()]);
    size_t k = std::min({want, n, text_.size()});
    std::memcpy(buf, text_.data(), k);
    text_.remove_prefix(k);
    return k;
  }
  rr::base::Error Close() override { return {}; }

 private:
  std::string_view text_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

struct Run {
  std::vector<std::vector<SockRow>> samples;
  int headers = 0;
};

void take(NettopParser& p, std::string_view line, Run& run) {
  if (auto* s = p.Feed(line)) {
    // Moving the rows out is allowed and must leave the parser sound.
    run.samples.push_back(std::move(s->rows));
  }
}

// The lines as the splitter defines them, fed one by one.
Run byLines(std::string_view text) {
  NettopParser p;
  Run run;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      take(p, text, run);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take(p, line, run);
    text.remove_prefix(nl + 1);
  }
  run.headers = p.headers();
  return run;
}

Run byChunks(std::string_view text, std::vector<size_t> sizes) {
  ChunkStream in(text, std::move(sizes));
  rr::darwin::LineReader reader(in);
  NettopParser p;
  Run run;
  std::string_view line;
  for (;;) {
    auto more = reader.ReadLine(line);
    FUZZ_CHECK(more.ok());  // no line can exceed the limit: inputs are smaller
    if (!*more) break;
    take(p, line, run);
  }
  run.headers = p.headers();
  return run;
}

bool same(const Run& a, const Run& b) { return a.headers == b.headers && a.samples == b.samples; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > rr::darwin::LineReader::kMaxLine) return 0;
  rr::fuzz::Input in(data, size);
  std::vector<size_t> sizes;
  for (int n = in.byte() % 8; n > 0; n--) sizes.push_back(in.byte());
  std::string_view text = in.rest();

  Run want = byLines(text);
  FUZZ_CHECK(same(want, byChunks(text, sizes)));
  FUZZ_CHECK(same(want, byChunks(text, {1})));
  FUZZ_CHECK(same(want, byChunks(text, {})));

  // The cell-level parsers on the whole text as one cell.
  (void)rr::darwin::parseCount(text);
  (void)rr::darwin::parseSocketName(text);
  (void)rr::darwin::parseProcName(text);
  (void)rr::darwin::normState(text);
  for (bool v6 : {false, true}) {
    if (auto ep = rr::darwin::parseEndpoint(text, v6)) {
      // A normalised endpoint normalises to itself.
      FUZZ_CHECK(rr::darwin::normalizeAddr(ep->Address()) == ep->Address());
    }
  }
  return 0;
}
