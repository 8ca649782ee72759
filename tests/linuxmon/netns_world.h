// The namespace world of the tests that use the real kernel with traffic:
// a "machine" network namespace joined by a veth pair to a "remote host"
// namespace, private addresses, named after the test process so parallel
// runs never meet, and removed when the World goes, also after a failure.
// Needs root.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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

// A test in the world: needs root (and fails without it under CI), builds
// the world, and keeps a folder for copies of the traffic program, each at
// its own path (one more app). A test's own SetUp calls this one first and
// stops when it skipped or failed; its own TearDown ends with this one.
class NetnsWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the namespace tests must run as root under CI";
      GTEST_SKIP() << "needs root for network namespaces";
    }
    world_ = std::make_unique<World>();
    ASSERT_TRUE(world_->ok) << "could not build the namespaces";
    char tmpl[] = "/tmp/rr-apps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    world_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool Stopped() { return IsSkipped() || HasFatalFailure(); }

  // A copy of the traffic program at its own path: one more app.
  std::string App(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::copy_file(RR_TRAFFIC_APP, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::unique_ptr<World> world_;
  std::string dir_;
};

}  // namespace rr::linuxmon
