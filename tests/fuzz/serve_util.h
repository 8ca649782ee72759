// Serving one connection's bytes on a protocol server, for the protocol
// fuzz targets: the bytes are the whole input of the connection, and every
// line the server writes back is collected.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "rpc/server.h"

namespace rr::fuzz {

// Serves `input` as one connection on `srv` until its end and returns the
// lines written back (without their line feeds). Inputs longer than the
// pipe can hold are written from a second thread.
inline std::vector<std::string> ServeBytes(rpc::Server& srv, std::string_view input, bool trusted) {
  int in[2], out[2];
  FUZZ_CHECK(::pipe2(in, O_CLOEXEC) == 0);
  FUZZ_CHECK(::pipe2(out, O_CLOEXEC) == 0);
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;  // the fuzzer's own timers
      if (n <= 0) break;                      // the server stopped reading
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in[1]);
  });
  std::string written;
  std::thread drain([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written.append(buf, static_cast<size_t>(n));
    }
  });
  srv.ServeConn(in[0], out[1], nullptr, trusted);
  ::close(in[0]);  // unblocks a feeder the server no longer reads
  feeder.join();
  ::close(out[1]);
  drain.join();
  ::close(out[0]);

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < written.size()) {
    size_t nl = written.find('\n', start);
    FUZZ_CHECK(nl != std::string::npos);  // every line the server writes is complete
    lines.push_back(written.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Every line the server writes is one JSON object: a response with an "id"
// or an event with an "event" member. Returns the parsed lines.
inline std::vector<base::json::Value> CheckReplies(const std::vector<std::string>& lines) {
  std::vector<base::json::Value> out;
  for (const auto& line : lines) {
    auto v = base::json::Parse(line);
    FUZZ_CHECK(v.ok());
    FUZZ_CHECK(v->is_object());
    FUZZ_CHECK(v->contains("id") || v->contains("event"));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace rr::fuzz
