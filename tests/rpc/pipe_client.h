// A client end of one server connection over two pipes, for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "rpc/server.h"

namespace rr::rpc::testing {

class PipeClient {
 public:
  // Starts ServeConn on a new thread.
  PipeClient(std::shared_ptr<Server> srv, bool trusted, int peer_pid = 0, bool peer_know = false)
      : srv_(std::move(srv)) {
    openPipes();
    thread_ = std::thread([this, trusted, peer_pid, peer_know] {
      srv_->ServeConn(server_rd_, server_wr_, [this] { closer_calls_++; }, trusted, peer_pid, peer_know);
      served_ = true;
    });
  }
  // Opens the connection with OpenConn, without reading it: Serve starts
  // reading on a new thread.
  struct Deferred {};
  PipeClient(std::shared_ptr<Server> srv, Deferred) : srv_(std::move(srv)) {
    openPipes();
    opened_ = srv_->OpenConn(server_rd_, server_wr_, [this] { closer_calls_++; }, true);
  }
  void Serve() {
    thread_ = std::thread([this] {
      opened_->Serve();
      served_ = true;
    });
  }
  // Drops an opened connection that was never served.
  void DropUnserved() { opened_.reset(); }

  ~PipeClient() {
    CloseInput();
    // A connection whose peer stopped reading still ends: drain nothing.
    if (thread_.joinable()) thread_.join();
    opened_.reset();
    ::close(server_rd_);
    ::close(server_wr_);
    ::close(from_server_);
  }

  // Writes raw bytes (a line needs its own "\n").
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(to_server_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\n"); }

  // The next line from the server without its "\n", or nothing after
  // `timeout` or at the end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_server_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(from_server_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Sends a request and returns the next line.
  std::optional<std::string> Call(std::string_view line) {
    if (!SendLine(line)) return std::nullopt;
    return ReadLine();
  }

  // Ends the client's output (the server sees end of input).
  void CloseInput() {
    if (to_server_ >= 0) {
      ::close(to_server_);
      to_server_ = -1;
    }
  }
  // Waits until ServeConn returned.
  bool WaitServed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!served_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool Served() const { return served_; }
  int CloserCalls() const { return closer_calls_; }
  int from_server_fd() const { return from_server_; }
  int server_write_fd() const { return server_wr_; }

 private:
  void openPipes() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    server_rd_ = in[0];
    to_server_ = in[1];
    from_server_ = out[0];
    server_wr_ = out[1];
  }

  std::shared_ptr<Server> srv_;
  int to_server_ = -1, server_rd_ = -1, server_wr_ = -1, from_server_ = -1;
  std::string buf_;
  std::unique_ptr<OpenedConn> opened_;
  std::thread thread_;
  std::atomic<bool> served_{false};
  std::atomic<int> closer_calls_{0};
};

}  // namespace rr::rpc::testing
