// The protocol server reading one connection's bytes: line framing, the
// request envelope, the open methods (hello, ping, auth.challenge, auth,
// shutdown), and dispatch of methods whose params decode into a record,
// before and after authentication.
//
// Input: one byte (bit 0: the trusted connection of child mode; otherwise a
// socket connection that must authenticate, with the token "fuzz-token"),
// then the connection's bytes.
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/serve_util.h"
#include "rpc/server.h"

namespace {

struct Inner {
  std::string name;
  std::vector<int64_t> values;
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("name", &Inner::name, j::kOmitEmpty), j::Field("values", &Inner::values));
  }
};

struct EchoParams {
  std::string text;
  int count = 0;
  uint64_t bytes = 0;
  bool flag = false;
  double ratio = 0;
  rr::base::Time at;
  rr::base::Duration wait{0};
  std::vector<std::string> list;
  std::map<std::string, Inner> byName;
  std::optional<Inner> inner;
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    using P = EchoParams;
    return std::make_tuple(j::Field("text", &P::text), j::Field("count", &P::count), j::Field("bytes", &P::bytes),
                           j::Field("flag", &P::flag), j::Field("ratio", &P::ratio), j::Field("at", &P::at),
                           j::Field("wait", &P::wait), j::Field("list", &P::list),
                           j::Field("byName", &P::byName), j::Field("inner", &P::inner));
  }
};

std::shared_ptr<rr::rpc::Server> makeServer() {
  auto srv = rr::rpc::NewServer();
  srv->Log = rr::base::Logger::Discard();
  srv->Token = [] { return std::string("fuzz-token"); };
  rr::rpc::HandleFunc(*srv, "echo", [](const rr::base::ContextPtr&, const EchoParams& p)
                                         -> rr::base::Result<EchoParams> { return p; });
  rr::rpc::HandleFunc(*srv, "fail", [](const rr::base::ContextPtr&, const EchoParams& p)
                                         -> rr::base::Result<bool> {
    if (p.flag) throw std::runtime_error("thrown on purpose");
    return rr::rpc::Errorf("BAD_PARAMS", "count is {}", p.count);
  });
  srv->Handle("raw", [](const rr::base::ContextPtr&, rr::rpc::Conn&, std::string_view raw)
                         -> rr::base::Result<rr::rpc::Reply> { return rr::rpc::Reply::FromJSON(std::string(raw)); });
  return srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<rr::rpc::Server> srv = makeServer();
  rr::fuzz::Input in(data, size);
  bool trusted = in.byte() & 1;
  auto replies = rr::fuzz::CheckReplies(rr::fuzz::ServeBytes(*srv, in.rest(), trusted));
  (void)replies;
  FUZZ_CHECK(srv->Clients() == 0);
  return 0;
}
