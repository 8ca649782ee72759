// Simulated lsof: prints the sockets of one scenario sample (see scenario.h,
// "lsof-sample") in lsof's field output form, as
// "lsof -nP -w -iTCP -iUDP -F pcnPTt" does.
#include <cctype>
#include <cstdio>

#include "scenario.h"

namespace {

const std::vector<std::string> kArgs = {"-nP", "-w", "-iTCP", "-iUDP", "-F", "pcnPTt"};

// "addr:port" / "[v6]:port" / "*:*" as lsof writes a socket endpoint.
std::string endpoint(const std::string& text) {
  rr::sim::Endpoint e = rr::sim::splitEndpoint(text);
  std::string addr = e.addr;
  if (addr != "*" && addr.find(':') != std::string::npos) addr = "[" + addr + "]";
  return addr + ":" + e.port;
}

bool noPeer(const std::string& remote) {
  rr::sim::Endpoint e = rr::sim::splitEndpoint(remote);
  return e.addr == "*" || ((e.addr == "0.0.0.0" || e.addr == "::") && (e.port == "0" || e.port == "*"));
}

// Established -> ESTABLISHED, SynSent -> SYN_SENT, FinWait2 -> FIN_WAIT_2.
std::string lsofState(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (i > 0) {
      unsigned char prev = static_cast<unsigned char>(s[i - 1]);
      bool boundary = (std::isupper(c) && std::islower(prev)) || (std::isdigit(c) && std::isalpha(prev));
      if (boundary) out += '_';
    }
    out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// lsof prints the control characters of a command name as "^" and a
// letter, so a name cannot start a field line of its own.
std::string printable(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) {
      out += '^';
      out += static_cast<char>(c + '@');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  rr::sim::logArgs(argc, argv);
  rr::sim::Scenario sc = rr::sim::loadScenario();
  if (rr::sim::args(argc, argv) != kArgs) {
    std::fprintf(stderr, "lsof: unexpected arguments\n");
    return 1;
  }
  std::map<int, std::vector<const rr::sim::Sock*>> byPid;
  if (sc.lsofSample >= 1 && static_cast<size_t>(sc.lsofSample) <= sc.samples.size()) {
    for (const rr::sim::Sock& s : sc.samples[sc.lsofSample - 1]) byPid[s.pid].push_back(&s);
  }
  for (const auto& [pid, socks] : byPid) {
    auto it = sc.procs.find(pid);
    std::printf("p%d\nc%s\n", pid, printable(it == sc.procs.end() ? "unknown" : it->second.name).c_str());
    int fd = 3;
    for (const rr::sim::Sock* s : socks) {
      bool tcp = s->proto.rfind("tcp", 0) == 0;
      if (!tcp && s->proto.rfind("udp", 0) != 0) continue;  // -iTCP -iUDP lists nothing else
      bool v6 = s->proto.find('6') != std::string::npos;
      std::string name = endpoint(s->local);
      if (!noPeer(s->remote)) name += "->" + endpoint(s->remote);
      std::printf("f%d\nt%s\nP%s\nn%s\n", fd++, v6 ? "IPv6" : "IPv4", tcp ? "TCP" : "UDP", name.c_str());
      if (tcp && !s->state.empty()) std::printf("TST=%s\n", lsofState(s->state).c_str());
      std::printf("TQR=0\nTQS=0\n");
    }
  }
  std::fflush(stdout);
  if (sc.lsofFail.set) {
    std::fprintf(stderr, "%s\n", sc.lsofFail.message.c_str());
    return sc.lsofFail.status;
  }
  return 0;
}
