// The service's socket through the client library, for black-box tests that
// compare the service's answers as JSON documents: {"result": ...} for an
// answer, {"error": {"code", "message"[, "hint"]}} for the service's error,
// and {"failed": why} when no answer came (not connected, the connection
// ended, or no answer in time).
//
// Thread safety: as client::Connection; the static helpers are pure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client/connection.h"
#include "client/transport.h"

namespace rr::e2e {

class ServiceConn {
 public:
  explicit ServiceConn(const std::string& path) {
    auto t = client::DialUnix(path);
    if (t.ok()) {
      conn_ = std::make_unique<client::Connection>(std::move(*t));
    } else {
      dialError_ = t.error().message();
    }
  }

  bool connected() const { return conn_ != nullptr; }
  client::Connection& conn() { return *conn_; }

  // Sends a request and returns its answer as described above.
  nlohmann::json Call(const std::string& method, const nlohmann::json& params = nullptr) {
    if (!conn_) return {{"failed", dialError_}};
    auto r = conn_->Call(method, params.is_null() ? std::string() : params.dump());
    if (r.ok()) return {{"result", r->value}};
    const base::Error& e = r.error();
    // No code: the service's own uncoded error, unless the connection ended
    // or the answer did not come in time.
    const bool no_answer = !conn_->Broken().ok() || e.message().rfind(conn_->Describe() + " did not answer ", 0) == 0;
    if (e.code().empty() && no_answer) return {{"failed", e.message()}};
    nlohmann::json err = {{"message", e.message()}};
    if (!e.code().empty()) err["code"] = e.code();
    if (!e.hint().empty()) err["hint"] = e.hint();
    return {{"error", err}};
  }

  // True when the service closes the connection within `timeout` (events
  // it still sends are skipped), or it was never connected.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    if (!conn_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!conn_->Broken()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      (void)conn_->NextEvent(left);
    }
    return true;
  }

  // The next event named `name` as {"event": name, "data": ...}; events of
  // other names met on the way are dropped.
  std::optional<nlohmann::json> WaitEvent(const std::string& name,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!conn_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto ev = conn_->NextEvent(left);
      if (!ev) {
        if (conn_->Broken()) return std::nullopt;
        continue;
      }
      if (ev->name == name) return nlohmann::json{{"event", ev->name}, {"data", ev->data}};
    }
  }

  // The result of an answer when it is a string, else "".
  static std::string ResultText(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_string()) return "";
    return reply["result"].get<std::string>();
  }
  // A member of the answer's result when that is an object, else null.
  static nlohmann::json ResultMember(const nlohmann::json& reply, const std::string& key) {
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_object()) return nullptr;
    return reply["result"].value(key, nlohmann::json());
  }
  // A string member of the answer's result, else "".
  static std::string ResultString(const nlohmann::json& reply, const std::string& key) {
    nlohmann::json m = ResultMember(reply, key);
    return m.is_string() ? m.get<std::string>() : std::string();
  }
  // The service's error code; "" only for an answer, and "(no answer: why)"
  // when none came, so that a dead connection never passes for success.
  static std::string ErrorCode(const nlohmann::json& reply) {
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object()) {
      return reply["error"].value("code", "");
    }
    if (reply.is_object() && reply.contains("result")) return "";
    return "(no answer: " + (reply.is_object() ? reply.value("failed", std::string()) : std::string()) + ")";
  }
  static std::string ErrorMessage(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return "";
    return reply["error"].value("message", "");
  }

 private:
  std::unique_ptr<client::Connection> conn_;
  std::string dialError_;
};

}  // namespace rr::e2e
