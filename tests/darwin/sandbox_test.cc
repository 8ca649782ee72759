// The simulated Mac's sandbox (build/sim/rr-sandbox): the simulated tools at
// their macOS paths, fresh private /Library and /var/run, the command keeping
// the sandbox's process id, and a host that sees none of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "sim/sandbox.h"

namespace rr {
namespace {

namespace fs = std::filesystem;

const std::string kSimDir = std::string(RR_BINARY_DIR) + "/sim";

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch folder on the host that every sandbox sees too.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr-sandbox-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/scenario") << "proc 100 Safari alice 1764579903 /Applications/Safari.app/Contents/MacOS/Safari\n"
                                         "sample\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `command` in a sandbox with the scenario and a log of tool runs.
  base::ProcessResult run(const std::vector<std::string>& command, const std::vector<std::string>& without = {}) {
    base::ProcessSpec spec;
    spec.argv = sim::sandboxArgv(kSimDir, command, without);
    spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "RR_SIM_SCENARIO=" + dir_ + "/scenario",
                                        "RR_SIM_LOG=" + dir_ + "/log"};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto res = base::RunProcess(ctx, spec);
    cancel();
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::ProcessResult{};
  }

  std::string dir_;
};

TEST_F(SandboxTest, SimulatedToolsStandAtTheirMacPaths) {
  RR_REQUIRE_SANDBOX(kSimDir);
  int placed = 0;
  for (const sim::SandboxTool& tool : sim::kSandboxTools) {
    if (access((kSimDir + "/" + tool.name).c_str(), X_OK) != 0) continue;  // not simulated yet
    SCOPED_TRACE(tool.path);
    ++placed;
    fs::remove(dir_ + "/log");
    // Every simulated tool logs its command line before anything else.
    run({tool.path, "--sandbox-probe"});
    EXPECT_EQ(readAll(dir_ + "/log"), std::string(tool.path) + " --sandbox-probe\n");
  }
  EXPECT_GE(placed, 3);  // nettop, lsof and ps at least

  // The simulated ps answers from the scenario at /bin/ps.
  base::ProcessResult ps = run({"/bin/ps", "-ww", "-o", "pid=,user=,lstart=,comm=", "-p", "100"});
  EXPECT_EQ(ps.exitCode, 0) << ps.err;
  EXPECT_NE(ps.out.find("alice"), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("/Applications/Safari.app/Contents/MacOS/Safari"), std::string::npos) << ps.out;
}

TEST_F(SandboxTest, ToolLeftOutKeepsTheHostsPath) {
  RR_REQUIRE_SANDBOX(kSimDir);
  base::ProcessResult res = run({"/bin/sh", "-c", "test -e /usr/bin/nettop"}, {"nettop"});
  EXPECT_EQ(res.exitCode, fs::exists("/usr/bin/nettop") ? 0 : 1);
  res = run({"/bin/sh", "-c", "test -e /usr/bin/nettop"});
  EXPECT_EQ(res.exitCode, 0);
}

TEST_F(SandboxTest, FreshFoldersAndChangesStayInside) {
  RR_REQUIRE_SANDBOX(kSimDir);
  const std::string mountsBefore = readAll("/proc/self/mountinfo");
  // Inside: the fresh folders start empty and take files; the tools' folders
  // take new files too.
  base::ProcessResult res = run({"/bin/sh", "-c",
                                 "test -z \"$(ls -A /Library)$(ls -A /var/run)\" && "
                                 "echo one > /Library/probe && echo two > /var/run/probe && "
                                 "touch /usr/bin/rr-sandbox-probe /usr/sbin/rr-sandbox-probe && "
                                 "cat /Library/probe /var/run/probe"});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.out, "one\ntwo\n");
  // Outside: none of it.
  EXPECT_FALSE(fs::exists("/Library/probe"));
  EXPECT_FALSE(fs::exists("/var/run/probe"));
  EXPECT_FALSE(fs::exists("/usr/bin/rr-sandbox-probe"));
  EXPECT_FALSE(fs::exists("/usr/sbin/rr-sandbox-probe"));
  EXPECT_EQ(readAll("/proc/self/mountinfo"), mountsBefore);
  // A second sandbox starts fresh again.
  res = run({"/bin/sh", "-c", "test ! -e /Library/probe && test -e /usr/bin/nettop"});
  EXPECT_EQ(res.exitCode, 0) << res.err;
}

TEST_F(SandboxTest, CommandBecomesTheSandboxProcess) {
  RR_REQUIRE_SANDBOX(kSimDir);
  base::ProcessSpec spec;
  spec.argv = sim::sandboxArgv(kSimDir, {"/bin/sh", "-c", "echo $$; echo $RR_SANDBOX; exit 7"});
  auto stream = base::ProcessStream::Start(base::Background(), spec);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  std::string pid, marker;
  ASSERT_TRUE((*stream)->ReadLine(pid, 100).ok());
  ASSERT_TRUE((*stream)->ReadLine(marker, 100).ok());
  EXPECT_EQ(pid, std::to_string((*stream)->Pid()));  // signals reach the command itself
  EXPECT_EQ(marker, "1");
  EXPECT_EQ((*stream)->Wait().exitCode, 7);
}

TEST_F(SandboxTest, CommandThatCannotStart) {
  RR_REQUIRE_SANDBOX(kSimDir);
  base::ProcessResult res = run({"/nonexistent/program"});
  EXPECT_EQ(res.exitCode, 127);
  EXPECT_NE(res.err.find("rr-sandbox: starting /nonexistent/program"), std::string::npos) << res.err;
}

}  // namespace
}  // namespace rr
