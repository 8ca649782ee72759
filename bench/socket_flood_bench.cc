// The service socket under a connection flood: one authenticated client
// receives an event ("tick") and answers a request while other threads open
// 1,000 connections that never authenticate, as fast as they can. Reports
// the delay from Broadcast to the event's arrival and the round trip of a
// ping for the authenticated client (mean and worst, in microseconds).
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "rpc/listen.h"
#include "rpc/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs during static initialisation, before any benchmark, so a write to a socket whose peer has
// closed returns an error for the caller's check instead of killing the process.
const bool kNoSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Returns a connected descriptor that the caller must close, or -1. A failed socket() ends up
// there too, because connect() rejects the bad descriptor. The path must be shorter than sun_path:
// the copy leaves out the terminator, which the zeroed struct supplies.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one line from fd (bytes after it are kept in `buf`).
std::string readLine(int fd, std::string& buf) {
  for (;;) {
    // The buffer is searched before reading because one read can bring several lines; with a whole
    // line already held, another read could block for good.
    if (size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    char tmp[4096];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) std::abort();
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void BM_AuthedClientDuringFlood(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  char tmpl[] = "/tmp/rr-flood-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string path = std::string(tmpl) + "/svc.sock";
  const std::string token(64, 'a');
  auto srv = rr::rpc::NewServer();
  srv->Log = rr::base::Logger::Discard();
  srv->Token = [token] { return token; };
  srv->PeerPID = rr::rpc::PeerPID;
  auto ln = rr::rpc::Listen(path);
  if (!ln.ok()) std::abort();
  std::thread accept([&] { (void)srv->Serve(**ln); });

  int client = connectTo(path);
  std::string buf;
  std::string auth = "{\"id\":1,\"method\":\"auth\",\"params\":{\"token\":\"" + token + "\"}}\n";
  if (::write(client, auth.data(), auth.size()) <= 0) std::abort();
  // Takes the auth answer off the stream; left there, it would be read as the first tick and shift
  // every later reading by one line.
  readLine(client, buf);

  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::vector<std::thread> flooders;
  if (flood) {
    for (int t = 0; t < 4; t++) {
      flooders.emplace_back([&] {
        std::vector<int> fds;
        while (!stop.load(std::memory_order_relaxed)) {
          // 1,000 connections that never authenticate, then again.
          for (int fd : fds) ::close(fd);
          fds.clear();
          // Four threads holding up to 250 descriptors each make the 1,000. Checking stop here as
          // well lets a thread quit in mid-batch.
          for (int i = 0; i < 250 && !stop.load(std::memory_order_relaxed); i++) {
            int fd = connectTo(path);
            if (fd >= 0) {
              fds.push_back(fd);
              opened.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
        for (int fd : fds) ::close(fd);
      });
    }
  }

  std::vector<double> tick_us, ping_us;
  // Id 1 went to the auth request.
  int id = 2;
  for (auto _ : state) {
    auto t0 = Clock::now();
    srv->BroadcastJSON("tick", "{}");
    // Lines are matched by order alone, so only one answer or event may be outstanding at a time.
    readLine(client, buf);
    auto t1 = Clock::now();
    std::string ping = "{\"id\":" + std::to_string(id++) + ",\"method\":\"ping\"}\n";
    if (::write(client, ping.data(), ping.size()) <= 0) std::abort();
    readLine(client, buf);
    auto t2 = Clock::now();
    tick_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    ping_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  // The flooders use this function's locals by reference, so they are joined before those go away;
  // the join also makes the count in opened final.
  stop = true;
  for (auto& t : flooders) t.join();
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  };
  auto worst = [](const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
  state.counters["tick_mean_us"] = mean(tick_us);
  state.counters["tick_max_us"] = worst(tick_us);
  state.counters["ping_mean_us"] = mean(ping_us);
  state.counters["ping_max_us"] = worst(ping_us);
  state.counters["flood_conns"] = static_cast<double>(opened.load());

  ::close(client);
  (*ln)->Close();
  // Relies on the Close above to make Serve return.
  accept.join();
  ::unlink(path.c_str());
  ::rmdir(tmpl);
}
// Arg(0) gives the quiet figures to compare with the flood of Arg(1). Real time is used since the
// loop mostly waits on other threads.
BENCHMARK(BM_AuthedClientDuringFlood)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
