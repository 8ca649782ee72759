// The namespace world of the tests that use the real kernel with traffic:
// a "machine" network namespace joined by a veth pair to a "remote host"
// namespace, private addresses, named after the test process so parallel
// runs never meet, and removed when the World goes, also after a failure.
// Needs root.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace rr::linuxmon {

inline const char* kIp = "/usr/sbin/ip";
inline const char* kNsenter = "/usr/bin/nsenter";

inline int run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The two namespaces and their veth pair, named after this test process so
// parallel runs never meet; removed in the destructor, also after a failure.
class World {
 public:
  World() {
    const int k = static_cast<int>(::getpid() % 200) + 20;
    machine = fmt::format("rrmach{}", ::getpid());
    remote = fmt::format("rrrem{}", ::getpid());
    const std::string va = fmt::format("rrva{}", ::getpid()), vb = fmt::format("rrvb{}", ::getpid());
    machineIf = va;
    remoteIf = vb;
    machineAddr = fmt::format("10.213.{}.1", k);
    remoteAddr = fmt::format("10.213.{}.2", k);
    ok = run({kIp, "netns", "add", machine}) == 0 && run({kIp, "netns", "add", remote}) == 0 &&
         run({kIp, "link", "add", va, "netns", machine, "type", "veth", "peer", "name", vb, "netns", remote}) == 0 &&
         run({kIp, "-n", machine, "addr", "add", machineAddr + "/24", "dev", va}) == 0 &&
         run({kIp, "-n", remote, "addr", "add", remoteAddr + "/24", "dev", vb}) == 0 &&
         run({kIp, "-n", machine, "link", "set", va, "up"}) == 0 &&
         run({kIp, "-n", remote, "link", "set", vb, "up"}) == 0 &&
         run({kIp, "-n", machine, "link", "set", "lo", "up"}) == 0 &&
         run({kIp, "-n", remote, "link", "set", "lo", "up"}) == 0;
  }
  ~World() {
    run({kIp, "netns", "del", machine});
    run({kIp, "netns", "del", remote});
  }
  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", ns});
    return argv;
  }

  bool ok = false;
  std::string machine, remote, machineAddr, remoteAddr;
  std::string machineIf, remoteIf;  // the veth pair's ends
};

}  // namespace rr::linuxmon
