// The command line of the built program: outputs and exit codes.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/child_process.h"

namespace rr::e2e {
namespace {

// Compared byte for byte, so a changed word, space or newline in the program's usage text fails
// the table. The same text is expected on stdout with code 0 when it was asked for or no argument
// was given, and on stderr with code 2 after a mistake.
const std::string kUsage =
    "Vorn Bandwidth Limiter engine 1.0.0\n"
    "\n"
    "Usage:\n"
    "  vorn-bandwidth-limiter serve --stdio\n"
    "  vorn-bandwidth-limiter service run|install --user <uid/SID> [--app <path>]|uninstall [--purge]|stop|status\n"
    "  vorn-bandwidth-limiter version\n"
    "  rarorere cleanup [--uninstall]   remove every rule the service ever installed (administrator)\n";

// Expected on stdout with code 0 when --help follows known options, and on stderr with code 2
// after the message about an unknown one.
const std::string kCleanupHelp =
    "Usage: rarorere cleanup [--uninstall]\n"
    "\n"
    "Removes every firewall rule, traffic shaper and other system change Vorn Bandwidth Limiter's service\n"
    "ever made, even if the service is gone or crashed. Needs administrator rights (sudo on macOS and\n"
    "Linux, an elevated prompt on Windows). A running service is stopped first, since it would put\n"
    "its rules back; it starts again at the next boot unless you add --uninstall, which also removes\n"
    "the service. Safe to run more than once.\n";

TEST(CommandLineTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
  };
  // The platform in brackets is part of the expected text, so these rows match only a binary that
  // reports darwin/amd64.
  const std::string version = "Vorn Bandwidth Limiter engine 1.0.0 (darwin/amd64)\n";
  // Some rows pin choices that are easy to miss: a word after version is ignored, the quoted word
  // keeps its UTF-8 bytes while a tab becomes a visible \t, and the first unknown cleanup option
  // wins over a later --help.
  std::vector<Case> cases = {
      {{}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help"}, kUsage, "", 0},
      {{"help"}, kUsage, "", 0},
      {{"-v"}, version, "", 0},
      {{"--version"}, version, "", 0},
      {{"version", "extra"}, version, "", 0},
      {{"frob"}, "", "unknown command \"frob\"\n\n" + kUsage, 2},
      {{"Help"}, "", "unknown command \"Help\"\n\n" + kUsage, 2},  // words are case-sensitive
      {{"caf\xc3\xa9\t"}, "", "unknown command \"caf\xc3\xa9\\t\"\n\n" + kUsage, 2},
      {{"service"}, "", kUsage, 2},
      {{"service", "frob"}, "", "unknown command \"service\"\n\n" + kUsage, 2},
      // Only the query: the other service commands change the machine and are
      // run inside the sandbox.
      {{"service", "status"},
       R"({"binary":"/Library/PrivilegedHelperTools/com.marrowfen.limiter","installed":false,"running":false,)"
       R"("socket":"/var/run/com.marrowfen.limiter.sock","token":"/Library/Application Support/com.marrowfen.limiter/token"})"
       "\n",
       "", 0},
      // Only the option errors: the cleanup itself changes the machine.
      {{"cleanup", "--force"}, "", "unknown option \"--force\"\n\n" + kCleanupHelp, 2},
      {{"cleanup", "x", "--help"}, "", "unknown option \"x\"\n\n" + kCleanupHelp, 2},
      {{"cleanup", "--uninstall", "--help"}, kCleanupHelp, "", 0},
  };
  for (const auto& c : cases) {
    // The program path comes first, so the row with no arguments still gives a valid argv.
    std::vector<std::string> argv = {RR_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandResult r = RunCommand(argv);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
  }
}

}  // namespace
}  // namespace rr::e2e
