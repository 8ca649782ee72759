// A client of the service socket for black-box tests: one JSON object per
// line each way, replies told apart from pushed events.
//
// Thread safety: one thread per client.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rr::e2e {

class SocketClient {
 public:
  explicit SocketClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketClient() { Close(); }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line, or nothing at the end of the stream or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_ || fd_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // The next line that is not an event; events met on the way are kept.
  std::optional<std::string> ReadReply(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = ReadLine(std::max(left, std::chrono::milliseconds(0)));
      if (!line || line->rfind("{\"event\":", 0) != 0) return line;
      events_.push_back(*line);
    }
  }

  // Sends a request and returns its reply as a JSON object (empty when none
  // came; {"raw": line} when the line is not JSON).
  nlohmann::json Call(const std::string& method, const nlohmann::json& params = nullptr) {
    nlohmann::json req = {{"id", ++id_}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    if (!Send(req.dump())) return nlohmann::json::object();
    auto line = ReadReply();
    if (!line) return nlohmann::json::object();
    auto reply = nlohmann::json::parse(*line, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return nlohmann::json{{"raw", *line}};
    return reply;
  }

  // The result of a reply when it is a string, else "".
  static std::string ResultText(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_string()) return "";
    return reply["result"].get<std::string>();
  }
  // A member of the reply's result when that is an object, else null.
  static nlohmann::json ResultMember(const nlohmann::json& reply, const std::string& key) {
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_object()) return nullptr;
    return reply["result"].value(key, nlohmann::json());
  }

  // A string member of the reply's result, else "".
  static std::string ResultString(const nlohmann::json& reply, const std::string& key) {
    nlohmann::json m = ResultMember(reply, key);
    return m.is_string() ? m.get<std::string>() : std::string();
  }

  // The error code of a reply, "" when it succeeded.
  static std::string ErrorCode(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return "";
    return reply["error"].value("code", "");
  }
  static std::string ErrorMessage(const nlohmann::json& reply) {
    if (!reply.is_object() || !reply.contains("error") || !reply["error"].is_object()) return "";
    return reply["error"].value("message", "");
  }

  // True when the server closes the connection within `timeout` (lines it
  // still sends are skipped).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ReadLine(left);
    }
    return true;
  }

  // Events received so far (while waiting for replies or by WaitEvent).
  std::vector<std::string>& events() { return events_; }

  // The next event named `name` (earlier kept events first), as JSON.
  std::optional<nlohmann::json> WaitEvent(const std::string& name,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::string prefix = "{\"event\":\"" + name + "\"";
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        auto j = nlohmann::json::parse(*it, nullptr, false);
        events_.erase(it);
        return j;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = ReadLine(left);
      if (!line) return std::nullopt;
      if (line->rfind(prefix, 0) == 0) return nlohmann::json::parse(*line, nullptr, false);
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  int id_ = 0;
  std::string buf_;
  std::vector<std::string> events_;
};

}  // namespace rr::e2e
