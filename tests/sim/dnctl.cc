// Simulated dnctl: dummynet pipes kept in the scenario's state folder (see
// pf_sim.h).
//
//   dnctl pipe N config bw RATE queue SLOTS [mask all]
//                                     configures pipe N (RATE like 800000bit/s,
//                                     also Kbit/s, Mbit/s, Gbit/s; SLOTS 2..100)
//   dnctl pipe delete N...            deletes the pipes; a number without a
//                                     pipe is an error, the others still go
//   dnctl list                        lists the pipes as dummynet does:
//                                     "NNNNN: " lines, mask and queue lines
//   dnctl [-q|-f] flush               deletes every pipe (what another program
//                                     flushing dummynet does)
// Any other command line is refused with status 64.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pf_sim.h"
#include "scenario.h"

namespace {

using namespace rr::sim::pf;

constexpr int kUsage = 64;        // EX_USAGE
constexpr int kUnavailable = 69;  // EX_UNAVAILABLE

bool number(const std::string& text, long long& out) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::atoll(text.c_str());
  return true;
}

bool pipeNumber(const std::string& text, int& out) {
  long long n = 0;
  if (!number(text, n) || n < 1 || n > 65535) return false;
  out = static_cast<int>(n);
  return true;
}

// "800000bit/s", "2Mbit/s" and the like, in bits per second.
bool bandwidth(const std::string& text, long long& bits) {
  size_t unit = text.find_first_not_of("0123456789");
  long long n = 0;
  if (unit == std::string::npos || !number(text.substr(0, unit), n)) return false;
  const std::string u = text.substr(unit);
  long long mult = u == "bit/s" ? 1 : u == "Kbit/s" ? 1000 : u == "Mbit/s" ? 1000000 : u == "Gbit/s" ? 1000000000 : 0;
  if (mult == 0) return false;
  bits = n * mult;
  return true;
}

std::string rateText(long long bits) {
  char buf[32];
  if (bits >= 1000000) {
    std::snprintf(buf, sizeof buf, "%7.3f Mbit/s", static_cast<double>(bits) / 1e6);
  } else if (bits >= 1000) {
    std::snprintf(buf, sizeof buf, "%7.3f Kbit/s", static_cast<double>(bits) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%7lld bit/s", bits);
  }
  return buf;
}

int config(const std::string& dir, const std::vector<std::string>& a) {
  // pipe N config bw RATE queue SLOTS [mask all]
  int num = 0;
  Pipe p;
  long long slots = 0;
  if (!pipeNumber(a[1], num)) {
    std::fprintf(stderr, "dnctl: invalid pipe number: %s\n", a[1].c_str());
    return kUsage;
  }
  const bool shapeOk = (a.size() == 7 || (a.size() == 9 && a[7] == "mask" && a[8] == "all")) && a[3] == "bw" &&
                       a[5] == "queue";
  if (!shapeOk) {
    std::fprintf(stderr, "dnctl: unrecognised pipe configuration\n");
    return kUsage;
  }
  if (!bandwidth(a[4], p.bits)) {
    std::fprintf(stderr, "dnctl: invalid bandwidth: %s\n", a[4].c_str());
    return kUsage;
  }
  if (p.bits > 2147483647LL) {
    std::fprintf(stderr, "dnctl: bandwidth too large: %s\n", a[4].c_str());
    return kUsage;
  }
  if (!number(a[6], slots) || slots < 2 || slots > 100) {
    std::fprintf(stderr, "dnctl: 2 <= queue size <= 100\n");
    return kUsage;
  }
  p.slots = static_cast<int>(slots);
  p.mask = a.size() == 9;
  std::map<int, Pipe> pipes = readPipes(dir);
  pipes[num] = p;
  writePipes(dir, pipes);
  return 0;
}

int remove(const std::string& dir, const std::vector<std::string>& a) {
  std::map<int, Pipe> pipes = readPipes(dir);
  int status = 0;
  for (size_t i = 2; i < a.size(); ++i) {
    int num = 0;
    if (!pipeNumber(a[i], num)) {
      std::fprintf(stderr, "dnctl: invalid pipe number: %s\n", a[i].c_str());
      status = kUsage;
      continue;
    }
    if (pipes.erase(num) == 0) {
      std::fprintf(stderr, "dnctl: pipe %d: no such pipe\n", num);
      if (status == 0) status = kUnavailable;
    }
  }
  writePipes(dir, pipes);
  return status;
}

int list(const std::string& dir) {
  for (const auto& [num, p] : readPipes(dir)) {
    std::printf("%05d: %s    0 ms %4d sl. 0 queues (%d buckets) droptail\n", num, rateText(p.bits).c_str(), p.slots,
                p.mask ? 64 : 1);
    if (p.mask) {
      std::printf("    mask: 0xff 0xffffffff/0xffff -> 0xffffffff/0xffff\n");
      std::printf("q%05d: weight 1 pipe %d %4d sl. 0 queues (64 buckets) droptail\n", num, num, p.slots);
      std::printf("BKT Prot ___Source IP/port____ ____Dest. IP/port____ Tot_pkt/bytes Pkt/Byte Drp\n");
    } else {
      std::printf("    mask: 0x00 0x00000000/0x0000 -> 0x00000000/0x0000\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  PfScenario sc = loadPfScenario();
  std::vector<std::string> a = rr::sim::args(argc, argv);

  std::string op;
  if (a.size() >= 3 && a[0] == "pipe" && a[2] == "config") {
    op = "config";
  } else if (a.size() >= 3 && a[0] == "pipe" && a[1] == "delete") {
    op = "delete";
  } else if (a.size() == 1 && a[0] == "list") {
    op = "list";
  } else if ((a.size() == 1 && a[0] == "flush") || (a.size() == 2 && (a[0] == "-q" || a[0] == "-f") && a[1] == "flush")) {
    op = "flush";
  } else {
    std::fprintf(stderr, "dnctl: command line not understood by the simulation\n");
    return kUsage;
  }

  if (sc.dnctl.vanish) vanish(argv[0]);
  Fault fault = sc.dnctl.faultFor(op);
  if (fault.kind == Fault::kHang) {
    for (;;) pause();
  }
  if (fault.kind == Fault::kFail) {
    std::fprintf(stderr, "%s\n", fault.message.c_str());
    return fault.status;
  }

  StateLock lock(sc.stateDir);
  if (op == "config") return config(sc.stateDir, a);
  if (op == "delete") return remove(sc.stateDir, a);
  if (op == "list") return list(sc.stateDir);
  writePipes(sc.stateDir, {});
  return 0;
}
