// The engine's methods as typed calls, and opening a session: the service's
// socket with the token proof when this user may use it, otherwise an engine
// of our own as a child.
//
// Thread safety: a Client may be used from several threads (its Connection
// is); Open is reentrant.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/connection.h"
#include "client/records.h"

namespace rr::client {

class Client {
 public:
  explicit Client(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

  Connection& conn() { return *conn_; }

  // Any method, with params as JSON text; the answer as the engine wrote it.
  base::Result<Reply> Call(std::string_view method, std::string_view params_json = {}) {
    return conn_->Call(method, params_json);
  }

  base::Result<Hello> GetHello();
  base::Result<Status> GetStatus();
  base::Result<Snapshot> GetSnapshot(bool with_flows);
  base::Result<Config> GetConfig();
  base::Result<std::vector<RuleStatus>> GetRuleStatuses();
  // Adds a rule of `kind` ("block", "allow", "limit") for `app`; rates only
  // for limits.
  base::Result<Rule> AddRule(std::string_view kind, const AppMatch& app, uint64_t in = 0, uint64_t out = 0);
  base::Error RemoveRules(const std::vector<std::string>& ids);
  base::Result<std::vector<AskRequest>> GetPending();
  // Answers a question for good ("app", no end).
  base::Error Decide(uint64_t id, bool allow);
  base::Result<History> GetHistory(std::string_view range, std::string_view app_key);
  base::Result<std::vector<ConnEvent>> QueryLog(std::string_view query, int limit);
  base::Result<std::map<std::string, QuotaState>> GetQuotas();

  // The params text of each call above, shared with callers that print the
  // engine's answer as it is.
  static std::string AddRuleParams(std::string_view kind, const AppMatch& app, uint64_t in, uint64_t out);
  static std::string HistoryParams(std::string_view range, std::string_view app_key);
  static std::string LogParams(std::string_view query, int limit);
  static std::string DecideParams(uint64_t id, bool allow);
  static std::string RemoveParams(const std::vector<std::string>& ids);

 private:
  std::unique_ptr<Connection> conn_;
};

// Reads the engine's answer into a record.
template <class T>
base::Result<T> DecodeReply(const base::Result<Reply>& r) {
  if (!r.ok()) return r.error();
  T out{};
  base::Error err = base::json::FromValue(r->value, out);
  if (err) return base::Errorf("the engine's answer could not be read: {}", err.message());
  return out;
}

// Proves knowledge of `token` over `conn` (challenge, check of the service's
// own proof, answer bound to this process's id). The token never appears in
// an error.
base::Error Authenticate(Connection& conn, std::string_view token);

// The service token in `path`, or why it cannot be read.
base::Result<std::string> ReadToken(const std::string& path);

struct OpenOptions {
  std::string socketPath;    // the service's socket
  std::string tokenPath;     // the service token
  bool socketOnly = false;   // that socket or fail
  std::string engine;         // absolute path of the engine for child mode
  std::string dataDir;       // the child's data folder; empty: its default
};

struct Session {
  std::unique_ptr<Client> client;
  bool service = false;  // talking to the service (else: our own child)
  // For a child: "watching only: " and why the service was not used.
  std::string note;
};

// Connects as described above. Failures of the chosen way are returned; in
// the automatic choice a service that cannot be used makes a child instead.
base::Result<Session> Open(const OpenOptions& opts);

}  // namespace rr::client
