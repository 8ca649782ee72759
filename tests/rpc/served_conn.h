// One connection of an rpc::Server served on a thread of its own over two
// pipes, with the client's end a raw-line conversation of the client
// library: the tests send exactly the lines they mean and see exactly what
// the server writes.
//
// Thread safety: as client::LineConn for the line methods; the rest from
// the test's thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/line_conn.h"
#include "client/transport.h"
#include "rpc/server.h"

namespace rr::rpc::testing {

class ServedConn {
 public:
  static constexpr std::chrono::seconds kWriteWait{120};

  // Starts ServeConn on a new thread.
  ServedConn(std::shared_ptr<Server> srv, bool trusted, int peerPid = 0, bool peerKnow = false)
      : srv_(std::move(srv)) {
    OpenPipes();
    thread_ = std::thread([this, trusted, peerPid, peerKnow] {
      srv_->ServeConn(serverRd_, serverWr_, [this] { closerCalls_++; }, trusted, peerPid, peerKnow);
      served_ = true;
    });
  }
  // Opens the connection with OpenConn, without reading it: Serve starts
  // reading on a new thread.
  struct Deferred {};
  ServedConn(std::shared_ptr<Server> srv, Deferred) : srv_(std::move(srv)) {
    OpenPipes();
    opened_ = srv_->OpenConn(serverRd_, serverWr_, [this] { closerCalls_++; }, true);
  }
  void Serve() {
    thread_ = std::thread([this] {
      opened_->Serve();
      served_ = true;
    });
  }
  // Drops an opened connection that was never served.
  void DropUnserved() { opened_.reset(); }

  ~ServedConn() {
    CloseInput();
    // A connection whose peer stopped reading still ends: drain nothing.
    if (thread_.joinable()) thread_.join();
    opened_.reset();
    client_.reset();
    ::close(serverRd_);
    ::close(serverWr_);
  }

  client::LineConn& client() { return *client_; }

  // The client's side, as the tests read it. Writes wait long for a server
  // that reads slowly (a sanitizer's build reading a 32 MiB line).
  bool Send(std::string_view bytes) { return client_->Send(bytes, kWriteWait).ok(); }
  bool SendLine(std::string_view line) { return client_->SendLine(line, kWriteWait).ok(); }
  // The next line, or nothing after `timeout` or at the end of the output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return client_->ReadLine(timeout);
  }
  // Sends a request and returns the next line.
  std::optional<std::string> Call(std::string_view line) {
    if (!SendLine(line)) return std::nullopt;
    return ReadLine();
  }
  // Ends the client's output (the server sees the end of its input).
  void CloseInput() { client_->CloseOutput(); }

  // Waits until ServeConn returned.
  bool WaitServed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!served_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool Served() const { return served_; }
  int CloserCalls() const { return closerCalls_; }
  // The client's reading end and the server's writing end of the pipe from
  // the server.
  int from_server_fd() const { return fromServer_; }
  int server_write_fd() const { return serverWr_; }

 private:
  void OpenPipes() {
    ::signal(SIGPIPE, SIG_IGN);  // the client's writes to a closed server end fail
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    serverRd_ = in[0];
    serverWr_ = out[1];
    fromServer_ = out[0];
    client_ = std::make_unique<client::LineConn>(client::AdoptFds(out[0], in[1], "the server"));
  }

  std::shared_ptr<Server> srv_;
  int serverRd_ = -1, serverWr_ = -1, fromServer_ = -1;
  std::unique_ptr<client::LineConn> client_;
  std::unique_ptr<OpenedConn> opened_;
  std::thread thread_;
  std::atomic<bool> served_{false};
  std::atomic<int> closerCalls_{0};
};

}  // namespace rr::rpc::testing
