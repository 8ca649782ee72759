/*
 * Builds JSON params for the engine's methods, decodes the answers into records, and opens
 * sessions. A typed call passes its params through Call and hands the reply to DecodeReply, or
 * returns just the error where there is no record to read. Open tries the service socket, where
 * ReadToken and Authenticate must succeed before a Client exists, and falls back to a child engine
 * unless socketOnly is set. A connection that fails on the way is destroyed with its unique_ptr.
 */
#include "client/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "client/auth.h"
#include "rpc/auth.h"

namespace rr::client {
namespace {

using json = base::json::Value;

std::string Text(const json& v) {
  base::json::Writer w;
  base::json::WriteValue(w, v);
  return w.take();
}

}  // namespace

std::string Client::AddRuleParams(std::string_view kind, const AppMatch& app, uint64_t in, uint64_t out) {
  json p = {{"kind", std::string(kind)}, {"enabled", true}, {"app", json::object()}};
  if (!app.path.empty()) p["app"]["path"] = app.path;
  if (!app.name.empty()) p["app"]["name"] = app.name;
  // "Block Safari", "Limit curl": the rule list reads by itself.
  std::string who = app.name;
  if (who.empty()) {
    std::string_view path = app.path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // "/Applications/Safari.app/" has lost its last slash above; here it loses its folders and
    // then ".app", leaving "Safari". With no "/" in the path, rfind gives npos, npos + 1 wraps to
    // 0 and the whole path is kept.
    who = std::string(path.substr(path.rfind('/') + 1));
    if (base::HasSuffix(who, ".app")) who.resize(who.size() - 4);
  }
  std::string name(kind);
  // The cast matters: toupper is undefined for negative values other than EOF, and a plain char
  // can be negative.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  if (!who.empty()) p["name"] = name + " " + who;
  // A rate of 0 stands for no rate given, so the field is left out rather than sent as zero.
  if (in > 0) p["in"] = in;
  if (out > 0) p["out"] = out;
  return Text(p);
}

std::string Client::HistoryParams(std::string_view range, std::string_view app_key) {
  json p = json::object();
  if (!range.empty()) p["range"] = std::string(range);
  if (!app_key.empty()) p["app"] = std::string(app_key);
  return Text(p);
}

std::string Client::LogParams(std::string_view query, int limit) {
  json p = {{"q", std::string(query)}};
  // Zero or a negative limit is left out, while q is sent even when empty.
  if (limit > 0) p["limit"] = limit;
  return Text(p);
}

std::string Client::DecideParams(uint64_t id, bool allow) {
  return Text(json{{"id", id}, {"allow", allow}, {"remember", "app"}, {"minutes", 0}});
}

std::string Client::RemoveParams(const std::vector<std::string>& ids) { return Text(json{{"ids", ids}}); }

base::Result<Hello> Client::GetHello() { return DecodeReply<Hello>(Call("hello")); }
base::Result<Status> Client::GetStatus() { return DecodeReply<Status>(Call("status.get")); }
base::Result<Snapshot> Client::GetSnapshot(bool with_flows) {
  return DecodeReply<Snapshot>(Call("monitor.snapshot", with_flows ? R"({"flows":true})" : "{}"));
}
base::Result<Config> Client::GetConfig() { return DecodeReply<Config>(Call("config.get")); }
base::Result<std::vector<RuleStatus>> Client::GetRuleStatuses() {
  return DecodeReply<std::vector<RuleStatus>>(Call("rules.status"));
}
base::Result<Rule> Client::AddRule(std::string_view kind, const AppMatch& app, uint64_t in, uint64_t out) {
  return DecodeReply<Rule>(Call("rules.add", AddRuleParams(kind, app, in, out)));
}
base::Error Client::RemoveRules(const std::vector<std::string>& ids) {
  auto r = Call("rules.remove", RemoveParams(ids));
  return r.ok() ? base::Error() : r.error();
}
base::Result<std::vector<AskRequest>> Client::GetPending() {
  return DecodeReply<std::vector<AskRequest>>(Call("ask.pending"));
}
base::Error Client::Decide(uint64_t id, bool allow) {
  auto r = Call("ask.decide", DecideParams(id, allow));
  return r.ok() ? base::Error() : r.error();
}
base::Result<History> Client::GetHistory(std::string_view range, std::string_view app_key) {
  return DecodeReply<History>(Call("history.query", HistoryParams(range, app_key)));
}
base::Result<std::vector<ConnEvent>> Client::QueryLog(std::string_view query, int limit) {
  return DecodeReply<std::vector<ConnEvent>>(Call("log.query", LogParams(query, limit)));
}
base::Result<std::map<std::string, QuotaState>> Client::GetQuotas() {
  return DecodeReply<std::map<std::string, QuotaState>>(Call("quota.status"));
}

// Both sides prove the token over the same two nonces, the service first. A fresh nonce from this
// side keeps an earlier service proof from passing again.
base::Error Authenticate(Connection& conn, std::string_view token) {
  auto nonce = NewNonce();
  if (!nonce.ok()) return nonce.error();
  auto ch = conn.Call("auth.challenge", Text(json{{"nonce", *nonce}}));
  if (!ch.ok()) return base::Errorf("the service refused the challenge: {}", ch.error().message());
  // An answer that is no object gives an empty nonce, which the test below rejects.
  const std::string nonce_s = ch->value.is_object() ? ch->value.value("nonce", std::string()) : std::string();
  const std::string proof_s = ch->value.is_object() ? ch->value.value("proof", std::string()) : std::string();
  // Must pass before ClientProof is computed, so a peer that does not know the token gets no proof
  // from us.
  if (nonce_s.empty() || !rpc::ConstantTimeEqual(proof_s, rpc::ServerProof(token, *nonce, nonce_s))) {
    return base::Error::New(
        "the service token does not match the service's (is the token file current? reinstall the service from the "
        "app)");
  }
  const long long pid = ::getpid();
  // The pid goes into the proof and also beside it, so the service can compute the proof over the
  // same number.
  auto auth = conn.Call("auth", Text(json{{"proof", rpc::ClientProof(token, *nonce, nonce_s, pid)}, {"pid", pid}}));
  if (!auth.ok()) return base::Errorf("the service refused us: {}", auth.error().message());
  return {};
}

base::Result<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    if (e == ENOENT) return base::Errorf("there is no service token at {}", path);
    if (e == EACCES) return base::Errorf("this user may not read the service token {}", path);
    return base::Errorf("cannot read the service token {}: {}", path, std::strerror(e));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // A newline at the end of the file would otherwise become part of the token and spoil both
  // proofs.
  std::string t(base::TrimSpace(ss.str()));
  if (t.empty()) return base::Errorf("the service token {} is empty", path);
  return t;
}

namespace {

base::Result<Session> OpenService(const OpenOptions& o) {
  // Connecting comes before reading the token, so a dead socket is the reason reported when both
  // would fail.
  auto t = DialUnix(o.socketPath);
  if (!t.ok()) return t.error();
  auto token = ReadToken(o.tokenPath);
  if (!token.ok()) return token.error();
  auto conn = std::make_unique<Connection>(std::move(*t));
  if (base::Error err = Authenticate(*conn, *token)) return err;
  Session s;
  s.client = std::make_unique<Client>(std::move(conn));
  s.service = true;
  return s;
}

// `why` is the reason the service was not used; it opens the error text when there is no engine,
// and otherwise ends up in the session's note.
base::Result<Session> OpenChild(const OpenOptions& o, std::string why) {
  if (o.engine.empty()) return base::Errorf("{}, and there is no engine to start instead", why);
  std::vector<std::string> env;
  if (!o.dataDir.empty()) env.push_back("VURUVIR_EVER=" + o.dataDir);
  auto t = SpawnChild({o.engine, "serve", "--stdio"}, env);
  if (!t.ok()) return t.error();
  auto conn = std::make_unique<Connection>(std::move(*t));
  // The first answer shows the engine really speaks the protocol.
  auto hello = conn->Call("hello", {}, std::chrono::seconds(10));
  if (!hello.ok()) return base::Errorf("the engine {} did not start: {}", o.engine, hello.error().message());
  Session s;
  s.client = std::make_unique<Client>(std::move(conn));
  s.note = "watching only: " + why;
  return s;
}

}  // namespace

base::Result<Session> Open(const OpenOptions& o) {
  if (o.socketOnly) return OpenService(o);
  struct stat st{};
  std::string why;
  // With no socket there, OpenService is not tried and the reason can name the path plainly.
  if (::stat(o.socketPath.c_str(), &st) != 0) {
    why = "the service is not installed (no " + o.socketPath + ")";
  } else {
    auto s = OpenService(o);
    if (s.ok()) return s;
    // A service that refuses us, or whose token cannot be read, is no failure yet: its message is
    // passed on to explain the child.
    why = s.error().message();
  }
  return OpenChild(o, why);
}

}  // namespace rr::client
