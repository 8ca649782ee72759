// Simulated nettop: prints the samples of the scenario (see scenario.h) in the
// comma-separated logging form, one sample per interval.
//
// Form one ("-L 0 -s 1 -x -n -J time,interface,state,bytes_in,bytes_out")
// prints a header before every sample; form two ("-L 0 -s 1 -x -n") prints a
// wider header once and then only data lines. Each sample lists, per process
// (by id), a process line with the summed counters and one line per socket.
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "scenario.h"

namespace {

using rr::sim::Scenario;
using rr::sim::Sock;

const std::vector<std::string> kFormOne = {"-L", "0", "-s", "1", "-x", "-n", "-J",
                                           "time,interface,state,bytes_in,bytes_out"};
const std::vector<std::string> kFormTwo = {"-L", "0", "-s", "1", "-x", "-n"};

std::string clockCell() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(tv.tv_usec));
  return buf;
}

std::string endpoint(const std::string& text, char sep) {
  if (sep == ':') return text;
  rr::sim::Endpoint e = rr::sim::splitEndpoint(text);
  return e.addr + sep + e.port;
}

struct Printer {
  const Scenario& sc;
  bool wide;  // form two: more columns than asked for

  void header() const {
    if (wide) {
      std::printf(
          "time,,interface,state,bytes_in,bytes_out,rx_dupe,rx_ooo,re-tx,rtt_avg,rcvsize,tx_win,"
          "tc_class,tc_mgt,cc_algo,P,C,R,W,arch,\n");
    } else {
      std::printf("time,,interface,state,bytes_in,bytes_out,\n");
    }
  }

  void row(const std::string& name, const std::string& iface, const std::string& state,
           unsigned long long in, unsigned long long out) const {
    std::printf("%s,%s,%s,%s,%llu,%llu,", clockCell().c_str(), name.c_str(), iface.c_str(),
                state.c_str(), in, out);
    if (wide) std::printf("0,0,0,,131072,131072,BE,0,cubic,,,,,,");
    std::printf("\n");
  }

  void sample(const std::vector<Sock>& socks) const {
    std::map<int, std::vector<const Sock*>> byPid;
    for (const Sock& s : socks) byPid[s.pid].push_back(&s);
    for (const auto& [pid, list] : byPid) {
      unsigned long long in = 0, out = 0;
      for (const Sock* s : list) {
        in += s->in;
        out += s->out;
      }
      auto it = sc.procs.find(pid);
      std::string name = it == sc.procs.end() ? "unknown" : it->second.name;
      row(name + "." + std::to_string(pid), "", "", in, out);
      for (const Sock* s : list) {
        row(s->proto + " " + endpoint(s->local, sc.portSep) + "<->" + endpoint(s->remote, sc.portSep),
            s->iface, s->state, s->in, s->out);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  Scenario sc = rr::sim::loadScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);
  bool one = a == kFormOne;
  bool two = a == kFormTwo;
  if (!one && !two) {
    std::fprintf(stderr, "nettop: unexpected arguments\nusage: nettop [-L count] [-s delay] ...\n");
    return 64;
  }
  if ((one && sc.nettopReject == "first") || (two && sc.nettopReject == "second")) {
    std::fprintf(stderr, "nettop: this form is not supported here\n");
    return 1;
  }
  Printer p{sc, two};
  if (two) p.header();
  for (size_t i = 0; i < sc.samples.size(); ++i) {
    if (i > 0 && sc.intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sc.intervalMs));
    if (one) p.header();
    p.sample(sc.samples[i]);
    std::fflush(stdout);
  }
  if (sc.nettopDie.set) {
    std::fprintf(stderr, "%s\n", sc.nettopDie.message.c_str());
    return sc.nettopDie.status;
  }
  if (sc.nettopHold) {
    for (;;) pause();
  }
  return 0;
}
