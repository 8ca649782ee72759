// Figures of the built program on the simulated Mac (build/sim/rr-sandbox,
// root only; the program runs itself again inside the sandbox):
//
//   BM_EngineCpuWatching5000Sockets  the engine in child mode watching 5,000
//       sockets of 250 processes, one nettop sample a second, for 60 s:
//       its own CPU time (user + system from /proc/PID/stat) as a share of
//       one core ("cpu_pct"; the target is at most 1), and that of the tools
//       it ran and waited for ("children_cpu_pct").
//   BM_EngineCpuWatchingBusyMac      the same with 500 processes of 10 sockets
//       each (5,000 sockets, every one moving bytes every second): a busy
//       machine's many small processes; the target is at most 0.5.
//   BM_ServiceTickDelayDuringFlood   the installed service with one
//       authenticated client while 1,000 connections that never authenticate
//       are opened as fast as possible: how late the client gets each tick
//       (arrival minus the tick's own time) and its ping round trip, before
//       ("quiet_*") and during ("flood_*") the flood.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "e2e/child_process.h"
#include "e2e/service_conn.h"
#include "sim/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using rr::e2e::ServiceConn;

const std::string kBinDir = RR_BINARY_DIR;
const std::string kSimDir = kBinDir + "/sim";
const std::string kProgram = kBinDir + "/rarorere";
const std::string kLabel = "com.marrowfen.limiter";
const std::string kSocket = "/var/run/" + kLabel + ".sock";

bool inSandbox() {
  const char* v = std::getenv("RR_SANDBOX");
  return v != nullptr && std::string(v) == "1";
}

// On the host, as root with the sandbox built: run this program again
// inside it with the same arguments.
[[maybe_unused]] const bool kReexec = [] {
  if (inSandbox() || ::geteuid() != 0) return false;
  if (!rr::sim::sandboxSupport(kSimDir).usable) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t i = 0; i < all.size();) {
    size_t end = all.find('\0', i);
    args.push_back(all.substr(i, end - i));
    i = end + 1;
  }
  if (args.empty()) return false;
  args[0] = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = rr::sim::sandboxArgv(kSimDir, args);
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  ::execv(c[0], c.data());
  return false;
}();

std::string scratch() {
  char tmpl[] = "/tmp/rr-bench-sandbox-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  ::chmod(tmpl, 0755);
  return tmpl;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime, and cutime + cstime, of a process in clock ticks.
std::pair<double, double> cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
  if (f.size() < 15) return {0, 0};
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / hz, (std::stod(f[13]) + std::stod(f[14])) / hz};
}

// `procs` processes with `perProc` sockets each, `samples` samples a second
// apart, each socket moving a few hundred bytes a second.
std::string bigScenario(const std::string& dir, int samples, int procs, int perProc) {
  std::string s = "state " + dir + "\ninterval 1000\n";
  for (int p = 0; p < procs; p++) {
    s += fmt::format("proc {} App{} user{} 1764579903 /Applications/App{}.app/Contents/MacOS/App{}\n", 1000 + p, p,
                     p % 5, p, p);
  }
  for (int i = 0; i < samples; i++) {
    s += "sample\n";
    for (int p = 0; p < procs; p++) {
      for (int k = 0; k < perProc; k++) {
        const int port = 20000 + p * perProc + k;
        s += fmt::format("sock {} {} 192.168.1.10:{} 17.{}.{}.{}:443 en0 {} {} {}\n", 1000 + p,
                         k % 4 == 0 ? "udp4" : "tcp4", port, p % 250, k, 1 + (p + k) % 200,
                         k % 4 == 0 ? "-" : "Established", 1000ull * (i + 1) * (k + 1), 300ull * (i + 1) * (k + 1));
      }
    }
  }
  s += "nettop-hold\n";
  return s;
}

// The engine in child mode watching `procs` x `perProc` sockets for
// `seconds`: its own CPU and its tools'.
void engineCpuWatching(benchmark::State& state, int seconds, int procs, int perProc) {
  if (!inSandbox()) {
    state.SkipWithError("needs the simulated Mac: run as root with build/sim/rr-sandbox built");
    return;
  }
  const std::string dir = scratch();
  writeFile(dir + "/scenario", bigScenario(dir, seconds + 15, procs, perProc));
  ::setenv("RR_SIM_SCENARIO", (dir + "/scenario").c_str(), 1);
  for (auto _ : state) {
    rr::e2e::ChildProcess p({kProgram, "serve"});
    std::atomic<bool> stop{false};
    std::atomic<long> ticks{0};
    std::atomic<double> lastRate{0};
    std::thread drain([&] {
      while (!stop.load()) {
        auto line = p.ReadLine(std::chrono::milliseconds(200));
        if (!line || line->rfind("{\"event\":\"tick\"", 0) != 0) continue;
        ticks++;
        json t = json::parse(*line, nullptr, false);
        if (t.is_object()) lastRate = t["data"].value("rateIn", 0.0);
      }
    });
    // Start-up (the lsof seed, the first samples) is not part of the figure.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto [own0, kids0] = cpuSeconds(p.pid());
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto [own1, kids1] = cpuSeconds(p.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    drain.join();
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100.0 * (own1 - own0) / wall;
    state.counters["children_cpu_pct"] = 100.0 * (kids1 - kids0) / wall;
    state.counters["ticks"] = static_cast<double>(ticks.load());
    state.counters["rate_in_Bps"] = lastRate.load();
    p.CloseInput();
    p.Wait(std::chrono::seconds(20));
  }
  std::filesystem::remove_all(dir);
}

void BM_EngineCpuWatching5000Sockets(benchmark::State& state) {
  engineCpuWatching(state, static_cast<int>(state.range(0)), 250, 20);
}
BENCHMARK(BM_EngineCpuWatching5000Sockets)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_EngineCpuWatchingBusyMac(benchmark::State& state) {
  engineCpuWatching(state, static_cast<int>(state.range(0)), 500, 10);
}
BENCHMARK(BM_EngineCpuWatchingBusyMac)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int connectFd() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kSocket.data(), kSocket.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Delays {
  std::vector<double> tickMs, pingUs;
};

// Follows the ticks and pings every 100 ms for `span`.
void observe(ServiceConn& c, std::chrono::milliseconds span, Delays* d) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    auto ev = c.WaitEvent("tick", std::chrono::milliseconds(100));
    if (ev && ev->is_object()) {
      auto tickTime = rr::base::Time::ParseRFC3339((*ev)["data"].value("time", ""));
      if (tickTime.ok()) {
        d->tickMs.push_back(static_cast<double>(rr::base::Time::Now().UnixNano() - tickTime->UnixNano()) / 1e6);
      }
    }
    auto t0 = Clock::now();
    json reply = c.Call("ping");
    if (ServiceConn::ResultText(reply) == "pong") {
      d->pingUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}
double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void BM_ServiceTickDelayDuringFlood(benchmark::State& state) {
  if (!inSandbox()) {
    state.SkipWithError("needs the simulated Mac: run as root with build/sim/rr-sandbox built");
    return;
  }
  const std::string dir = scratch();
  writeFile(dir + "/scenario", "state " + dir + "\n");
  ::setenv("RR_SIM_SCENARIO", (dir + "/scenario").c_str(), 1);
  for (const char* d : {"/Library/LaunchDaemons", "/Library/Logs"}) std::filesystem::create_directories(d);
  rr::e2e::CommandResult inst = rr::e2e::RunCommand({kProgram, "service", "install", "--user", "0"});
  if (inst.code != 0) {
    state.SkipWithError(("install failed: " + inst.err).c_str());
    return;
  }
  std::unique_ptr<ServiceConn> c;
  for (int i = 0; i < 500; i++) {
    c = std::make_unique<ServiceConn>(kSocket);
    if (c->connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string token = readFile("/Library/Application Support/" + kLabel + "/token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  if (!ServiceConn::ErrorCode(c->Call("auth", {{"token", token}})).empty()) {
    state.SkipWithError("cannot authenticate");
    return;
  }
  for (auto _ : state) {
    Delays quiet, flood;
    observe(*c, std::chrono::seconds(3), &quiet);
    std::atomic<long> opened{0};
    std::atomic<bool> done{false};
    auto floodStart = Clock::now();
    std::vector<std::thread> flooders;
    for (int t = 0; t < 4; t++) {
      flooders.emplace_back([&] {
        std::vector<int> fds;
        for (int i = 0; i < 250; i++) {
          int fd = connectFd();
          if (fd >= 0) {
            fds.push_back(fd);
            opened++;
          }
        }
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (int fd : fds) ::close(fd);
      });
    }
    observe(*c, std::chrono::seconds(4), &flood);
    done = true;
    for (auto& t : flooders) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - floodStart).count());
    state.counters["flood_conns"] = static_cast<double>(opened.load());
    state.counters["quiet_tick_delay_mean_ms"] = mean(quiet.tickMs);
    state.counters["quiet_tick_delay_max_ms"] = worst(quiet.tickMs);
    state.counters["flood_tick_delay_mean_ms"] = mean(flood.tickMs);
    state.counters["flood_tick_delay_max_ms"] = worst(flood.tickMs);
    state.counters["flood_ticks"] = static_cast<double>(flood.tickMs.size());
    state.counters["quiet_ping_mean_us"] = mean(quiet.pingUs);
    state.counters["flood_ping_mean_us"] = mean(flood.pingUs);
    state.counters["flood_ping_max_us"] = worst(flood.pingUs);
  }
  c.reset();
  rr::e2e::RunCommand({"/bin/launchctl", "bootout", "system/" + kLabel});
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ServiceTickDelayDuringFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
