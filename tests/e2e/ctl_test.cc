// rarorere-ctl, the built program: every command against an engine of its
// own (child mode) and against the service in the simulated Mac, with and
// without --json; usage errors; engines that misbehave; and the live view
// driven through a real terminal (tmux): what it shows, its keys, resizing,
// and a terminal left as it was found.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/subprocess.h"
#include "e2e/sandboxed.h"
#include "e2e/service_conn.h"
#include "rpc/auth.h"

namespace rr::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kCtl = RR_CTL_BINARY;

// Only the exact value "true" counts; "1" or an unset variable means a developer's machine.
// RR_REQUIRE_TMUX uses the answer to choose between failing and skipping.
bool OnCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The processes whose environment names `data` as the engine's data folder.
std::vector<pid_t> EnginesWithData(const std::string& data) {
  std::vector<pid_t> out;
  std::error_code ec;
  // With the error_code the iterator starts at its end when /proc cannot be opened, so the result
  // is an empty list and not an exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // atol gives 0 for entries such as "self" or "meminfo", so the check below keeps only the
    // numbered process folders.
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::string env = ReadFile(e.path().string() + "/environ");
    // The kernel separates the entries of environ with NUL bytes; as newlines they can be matched
    // as whole lines.
    for (auto& c : env) c = c == '\0' ? '\n' : c;
    // The newline put in front lets the very first variable match, and the one after the value
    // demands the whole value: a search for /tmp/a does not find an engine that uses /tmp/ab.
    if (("\n" + env).find("\nVURUVIR_EVER=" + data + "\n") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The processes whose parent is `parent` and whose command name is `comm`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    if (pid <= 0) continue;
    const std::string stat = ReadFile(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one ends it. In "42 (a) b) S 7" the name is "a) b".
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // Right after the name come the state letter and the parent's pid. A line that does not give
    // both is skipped, as is one without parentheses.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) out.push_back(pid);
  }
  return out;
}

// A scratch folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    // The folder is created for its owner alone, and the chmod below opens it so that programs run
    // as another user can get in.
    char tmpl[] = "/tmp/rr-ctl-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // The reference is good only as long as this object lives, and the folder goes with it.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// rarorere-ctl with `words`, the engine it starts keeping its data in `data`.
// Runs rarorere-ctl (`program`: a copy of it another user can reach, see
// ReachableCopy).
RunResult Ctl(const std::vector<std::string>& words, const std::string& data = {},
              const std::vector<std::string>& env = {}, std::optional<uid_t> uid = std::nullopt,
              const std::string& program = kCtl) {
  std::vector<std::string> argv = {program};
  // An empty `data` adds no option at all, which leaves the choice of engine or service to the
  // client. The option goes before the command words, so callers can pass further global options
  // at the start of `words`.
  if (!data.empty()) argv.insert(argv.end(), {"--data", data});
  argv.insert(argv.end(), words.begin(), words.end());
  return RunAs(uid, argv, env, seconds(40));
}

// Parses without exceptions: text that is not exactly one JSON value records a failure and comes
// back as a discarded value, so the output is printed with the failure. It looks only at stdout;
// the exit code is for the caller to check.
json ParseOut(const RunResult& r) {
  json j = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not one JSON value: " << r.out;
  return j;
}

// ---------------------------------------------------------------------------
// One-shot commands against the engine rarorere-ctl starts itself.

class CtlChild : public ::testing::Test {
 protected:
  // Each call is a new client process with the same data folder, so a rule added by one call is
  // seen by the next only because it was stored there. The folder is new for each test.
  RunResult Run(const std::vector<std::string>& words) { return Ctl(words, data_.path()); }
  TempDir data_;
};

// The order of the first four commands matters: they leave the rules block Safari, allow Zoom,
// limit curl and limit wget, and the checks further down rely on that count and on positions 0 and
// 2.
TEST_F(CtlChild, EveryCommandAsATableAndAsJson) {
  // Rules first, so that the listings have something to show.
  RunResult block = Run({"block", "Safari"});
  ASSERT_EQ(block.code, 0) << block.err;
  EXPECT_THAT(block.out, ::testing::MatchesRegex("added rule r[0-9]+-[0-9]+: Block Safari\n"));
  RunResult allow = Run({"--json", "allow", "/Applications/Zoom.app"});
  ASSERT_EQ(allow.code, 0) << allow.err;
  json allowed = ParseOut(allow);
  EXPECT_EQ(allowed["kind"], "allow");
  EXPECT_EQ(allowed["app"]["path"], "/Applications/Zoom.app");
  EXPECT_EQ(allowed["name"], "Allow Zoom");
  // Plain suffixes are decimal and those with an i are binary: 1.5M is 1500000 bytes per second
  // and 64Ki is 65536. The rules table shows the second one as 65.5 kB/s.
  RunResult limit = Run({"limit", "curl", "--in", "1.5M", "--out", "64Ki"});
  ASSERT_EQ(limit.code, 0) << limit.err;
  // The --out=VALUE form, with one direction only: the other rate stays 0 and the rule's direction
  // becomes "out".
  RunResult limitJson = Run({"--json", "limit", "wget", "--out=2k"});
  ASSERT_EQ(limitJson.code, 0) << limitJson.err;
  json limited = ParseOut(limitJson);
  EXPECT_EQ(limited["out"], 2000);
  EXPECT_EQ(limited["in"], 0);
  EXPECT_EQ(limited["direction"], "out");
  EXPECT_EQ(limited["app"]["name"], "wget");

  struct Case {
    // The arguments after --data; the same struct shape without --json, which has its own list
    // below.
    std::vector<std::string> words;
    std::vector<std::string> want;  // lines or parts of the output, in order
  };
  const Case tables[] = {
      {{"status"}, {"engine", "Vorn Bandwidth Limiter engine 1.0.0", "child mode", "reached",
                    "watching only: the service is not installed", "profile", "default", "questions  0"}},
      {{"apps"}, {"APP", "IN/s", "OUT/s", "TODAY IN", "TODAY OUT", "KEY"}},
      {{"connections"}, {"APP", "PROTO", "REMOTE"}},
      {{"rules"}, {"ID", "KIND", "APP", "STATE", "block  Safari", "Block Safari", "allow  /Applications/Zoom.app",
                   "limit  curl", "1.5 MB/s  65.5 kB/s", "Limit curl", "limit  wget", "2.0 kB/s"}},
      {{"history"}, {"from ", " by ", "APP", "IN", "OUT", "KEY"}},
      {{"history", "curl", "--range", "7d"}, {"from ", "FROM", "IN", "OUT"}},
      {{"log", "event:connect"}, {"TIME", "EVENT", "APP", "REMOTE"}},
      {{"ask"}, {"ID", "TIME", "APP", "REMOTE"}},
  };
  for (const auto& c : tables) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    RunResult r = Run(c.words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The search goes on from the start of the last match, so the parts must appear in the listed
    // order but may overlap. A part that is not found leaves the position alone, and the ones
    // after it are still checked.
    size_t at = 0;
    for (const auto& w : c.want) {
      const size_t found = r.out.find(w, at);
      EXPECT_NE(found, std::string::npos) << "missing " << w << " after " << at << " in:\n" << r.out;
      if (found != std::string::npos) at = found;
    }
  }

  struct JsonCase {
    std::vector<std::string> words;
    std::function<void(const json&)> check;
  };
  // The checks look at the structure and at values the rules above fixed, not at live traffic,
  // which depends on the machine. For apps a null list is accepted as well as an array.
  const JsonCase jsons[] = {
      {{"status"}, [](const json& j) { EXPECT_EQ(j["profile"], "default"); EXPECT_TRUE(j.contains("caps")); }},
      {{"apps"}, [](const json& j) { EXPECT_TRUE(j["apps"].is_array() || j["apps"].is_null()); EXPECT_TRUE(j.contains("since")); }},
      {{"connections"}, [](const json& j) { EXPECT_TRUE(j.is_array()); }},
      {{"rules"}, [](const json& j) {
         // An ASSERT leaves only this lambda, but that is enough to keep the indexing below from
         // running on a value of another type or length.
         ASSERT_TRUE(j.is_array());
         ASSERT_EQ(j.size(), 4u);
         EXPECT_EQ(j[0]["kind"], "block");
         EXPECT_EQ(j[0]["app"]["name"], "Safari");
         // Rule 2 is the curl limit, so these are 1.5M and 64Ki as plain numbers.
         EXPECT_EQ(j[2]["in"], 1500000);
         EXPECT_EQ(j[2]["out"], 65536);
       }},
      {{"history", "--range", "24h"}, [](const json& j) { EXPECT_TRUE(j.contains("series")); EXPECT_TRUE(j.contains("step")); }},
      {{"log", "app:nothing"}, [](const json& j) { EXPECT_EQ(j, json::array()); }},
      {{"ask"}, [](const json& j) { EXPECT_EQ(j, json::array()); }},
  };
  for (const auto& c : jsons) {
    SCOPED_TRACE(fmt::format("--json {}", fmt::join(c.words, " ")));
    std::vector<std::string> words = {"--json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    RunResult r = Run(words);
    EXPECT_EQ(r.code, 0) << r.err;
    c.check(ParseOut(r));
  }

  // unrule: the rule goes, an unknown one is the engine's error.
  const std::string id = ParseOut(Run({"--json", "rules"}))[0]["id"];
  RunResult un = Run({"unrule", id});
  EXPECT_EQ(un.code, 0) << un.err;
  EXPECT_EQ(un.out, "removed rule " + id + "\n");
  EXPECT_EQ(ParseOut(Run({"--json", "rules"})).size(), 3u);
  // The same id a second time. An error from the engine gives code 1 and the client's prefix,
  // while a mistake in the command line gives code 2.
  RunResult again = Run({"unrule", id});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "rarorere-ctl: there is no rule " + id + "\n");
  EXPECT_EQ(again.out, "");
  // The id is read again because the first rule is gone: position 0 now holds the Zoom rule.
  RunResult unJson = Run({"--json", "unrule", ParseOut(Run({"--json", "rules"}))[0]["id"]});
  EXPECT_EQ(unJson.code, 0) << unJson.err;
  EXPECT_EQ(unJson.out, "true\n");

  // Answering a question that is not there is the engine's error, with its message.
  for (const auto* answer : {"allow", "deny"}) {
    // 42 is a well-formed question number, so it passes the client's own check and the refusal
    // comes from the engine, which has no questions waiting.
    RunResult r = Run({"ask", answer, "42"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "rarorere-ctl: that request is no longer waiting\n");
  }
  // The engine's validation errors come back as they are.
  RunResult badRange = Run({"history", "--range", "nonsense"});
  EXPECT_EQ(badRange.code, 0) << "an unknown range word is the engine's own default range: " << badRange.err;
}

TEST_F(CtlChild, UsageErrorsExitTwoBeforeAnyEngineStarts) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // Each row breaks one rule of the command line. The last one relies on the test capturing the
  // output, so that top finds no terminal; the row before it shows that --json is refused for top
  // with a message of its own.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frob"}, "unknown command \"frob\""},
      {{"block"}, "block takes: rarorere-ctl block APP"},
      {{"limit", "curl"}, "limit needs --in RATE, --out RATE or both"},
      {{"limit", "curl", "--in", "3x"}, "\"3x\" is not a rate: write bytes per second, like 500, 1.5k, 2M or 64Ki"},
      {{"ask", "allow", "one"}, "\"one\" is not a question number"},
      {{"status", "--frob"}, "unknown option --frob"},
      {{"apps", "--range", "7d"}, "--range belongs to history"},
      {{"top", "--json"}, "top has no --json form"},
      {{"top"}, "top needs a terminal; the other commands work in scripts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // An engine that would leave a mark if it were started.
    RunResult r = Ctl(c.words, data_.path(), {}, std::nullopt);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // rfind with position 0 can match only at the very start, so this says that the message begins
    // with the program's name.
    EXPECT_EQ(r.err.rfind("rarorere-ctl: ", 0), 0u) << r.err;
  }
  // The folder was given with --data in each row, so an engine that had started could have left
  // its files here.
  EXPECT_TRUE(fs::is_empty(data_.path())) << "no engine ran";
  // Help that was asked for goes to stdout with code 0, unlike the same kind of mistake-driven
  // text above, which goes to stderr.
  RunResult help = Ctl({"help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("usage: rarorere-ctl"));
  EXPECT_THAT(help.out, HasSubstr("limit APP [--in RATE] [--out RATE]"));
}

// An app argument without a match becomes a rule on a process name, or on a path when it is an
// absolute path. The comparison covers the whole app object, so an extra field would fail it too.
TEST_F(CtlChild, AnAppNoEngineHasSeenIsNamedByItsProcessNameOrPath) {
  RunResult byName = Run({"--json", "block", "tool"});
  ASSERT_EQ(byName.code, 0) << byName.err;
  // The nested braces make an object with one key, because the library reads a list of two-item
  // lists that start with a string as key and value pairs.
  EXPECT_EQ(ParseOut(byName)["app"], json({{"name", "tool"}}));
  RunResult byPath = Run({"--json", "allow", "/opt/bin/tool"});
  ASSERT_EQ(byPath.code, 0) << byPath.err;
  EXPECT_EQ(ParseOut(byPath)["app"], json({{"path", "/opt/bin/tool"}}));
  // A connections listing needs an app the engine knows.
  RunResult conns = Run({"connections", "tool"});
  EXPECT_EQ(conns.code, 1);
  EXPECT_EQ(conns.err, "rarorere-ctl: no app matches tool\n");
}

// ---------------------------------------------------------------------------
// Engines that are not there or misbehave.

class CtlBadEngine : public ::testing::Test {
 protected:
  // A fake engine: a shell script with `body`.
  std::string Script(const std::string& body) {
    // The counter gives each script its own path, engine0, engine1 and so on, so that a later one
    // does not overwrite an earlier one in the same test.
    const std::string path = dir_.path() + "/engine" + std::to_string(n_++);
    WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  TempDir dir_;
  int n_ = 0;
};

TEST_F(CtlBadEngine, EveryFailureIsAClearMessageAndStatusOne) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> words;
    // ENGINE stands for the script's path, which is known only once the script has been written;
    // the loop puts it in.
    std::string message;
  };
  // Reads the client's first request and answers it as id 1. The bodies that go on from here
  // answer the next request, which is why they use id 2.
  const std::string hello = "read l; echo '{\"id\":1,\"result\":{\"name\":\"fake\"}}'\n";
  // The scripts that end in sleep stay alive after a bad answer, so the failure has to come from
  // the answer and not from the engine leaving. The other two exit on purpose: one after half a
  // line without a newline, the other after a line on stderr that must show up in the message with
  // its status.
  const Case cases[] = {
      {"garbage instead of an answer", "read l; echo 'Segmentation fault'; sleep 5\n", {"status"},
       "did not start: the engine ENGINE answered something that is not a JSON object: \"Segmentation fault\""},
      {"garbage after the greeting", hello + "read l; echo 'oops, not JSON'; sleep 5\n", {"apps"},
       "the engine ENGINE answered something that is not a JSON object: \"oops, not JSON\""},
      {"closes in the middle of an answer", hello + "read l; printf '{\"id\":2,\"result\":{\"apps\":['\n",
       {"apps"}, "the engine ENGINE stopped in the middle of an answer (it exited with status 0)"},
      {"dies with a last word", "echo 'cannot open the data folder' >&2; exit 3\n", {"status"},
       "the engine ENGINE closed the connection (it exited with status 3; its last words: cannot open the data "
       "folder)"},
      {"an answer of the wrong shape", hello + "read l; echo '{\"id\":2,\"result\":{\"apps\":7}}'; sleep 5\n",
       {"apps"}, "the engine's answer could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string engine = Script(c.body);
    // A steady clock, so that a change of the system time during the run cannot distort the limit
    // checked below.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> words = {"--engine", engine};
    words.insert(words.end(), c.words.begin(), c.words.end());
    RunResult r = Ctl(words);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(12));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    std::string want = c.message;
    // Replaces the one placeholder, 6 being its length. The message about the wrong shape has none
    // and is compared as it stands.
    if (size_t at = want.find("ENGINE"); at != std::string::npos) want.replace(at, 6, engine);
    EXPECT_THAT(r.err, HasSubstr(want));
    EXPECT_EQ(r.err.rfind("rarorere-ctl: ", 0), 0u) << r.err;
  }
}

TEST_F(CtlBadEngine, NoEngineOrNoServiceIsStatusOne) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // Both paths lie in this test's own folder, where nothing creates them, so they do not exist on
  // any machine.
  const std::string missing = dir_.path() + "/no-such-engine";
  const Case cases[] = {
      {{"--engine", missing, "status"}, "cannot run the engine " + missing + ": No such file or directory"},
      {{"--socket", dir_.path() + "/no.sock", "status"}, "no service socket at " + dir_.path() + "/no.sock"},
  };
  for (const auto& c : cases) {
    RunResult r = Ctl(c.words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  // A socket nobody listens on.
  const std::string dead = dir_.path() + "/dead.sock";
  {
    // bind creates the socket file and closing the descriptor does not remove it. Without a listen
    // the path exists but refuses connections, which must be reported differently from a path that
    // is not there.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the copied path always ends in a NUL.
    std::strncpy(a.sun_path, dead.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  RunResult r = Ctl({"--socket", dead, "status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("nothing is listening on " + dead));
}

TEST_F(CtlBadEngine, ASilentEngineIsGivenUpOnInBoundedTime) {
  // The script neither reads nor answers, and it outlives the 20 seconds allowed below. The client
  // can therefore pass only by its own 10-second limit, not by seeing the engine exit.
  const std::string engine = Script("sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Ctl({"--engine", engine, "status"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("did not start: the engine " + engine + " did not answer hello within 10s"));
}

// ---------------------------------------------------------------------------
// The live view through a real terminal.

// A tmux server of our own with one session of a fixed size.
class Tmux {
 public:
  // Looks at the same fixed path that Run starts, so PATH plays no part.
  static bool Available() { return ::access("/usr/bin/tmux", X_OK) == 0; }

  // The private socket keeps this server apart from one the user may be running, and /dev/null in
  // place of a configuration file keeps personal settings out. The session is detached because the
  // test has no terminal to attach. A start that fails is not reported here; it shows later as an
  // empty screen.
  Tmux(const std::string& dir, int w, int h, const std::string& command) : sock_(dir + "/tmux.sock") {
    Run({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(w), "-y", std::to_string(h), command});
  }
  // Ends the server with its pane. A Tmux declared after its TempDir is destroyed first, so the
  // socket is still there when this runs.
  ~Tmux() { Run({"kill-server"}); }

  std::string Capture() { return Run({"capture-pane", "-p", "-t", "0"}); }
  // Waits until the screen contains `text`; returns the last screen.
  bool WaitScreen(const std::string& text, milliseconds timeout = seconds(15)) {
    // Takes a new capture at each try and gives false when the time runs out. The screen is
    // captured row by row, so `text` has to fit on one row to be found.
    return WaitFor([&] { return Capture().find(text) != std::string::npos; }, timeout);
  }
  // tmux takes each word as a key name if it knows one, such as Enter, Escape or C-c, and
  // otherwise types its characters: "cur" arrives as three keys.
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // Changes the size while the program runs, which is how the tests make the view lay itself out
  // again.
  void Resize(int w, int h) { Run({"resize-window", "-t", "0", "-x", std::to_string(w), "-y", std::to_string(h)}); }
  std::string Format(const std::string& f) {
    // display-message expands a tmux format such as #{cursor_flag} and prints it with a newline,
    // which is cut off so that callers can compare with "0" or "1".
    std::string s = Run({"display-message", "-p", "-t", "0", f});
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The screen's lines.
  std::vector<std::string> Lines() {
    // One entry per screen row, with row 0 at the top. A failed capture gives an empty list, so
    // callers check the size before they index.
    std::vector<std::string> out;
    std::istringstream in(Capture());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  // Each command is a separate tmux process that reaches the server through the socket, with at
  // most 10 seconds to finish. A failure gives an empty string, so a key or a resize that did not
  // arrive is noticed only by the next wait on the screen.
  std::string Run(std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.argv = {"/usr/bin/tmux", "-S", sock_};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(10));
    auto r = base::RunProcess(ctx, spec);
    cancel();
    return r.ok() ? r->out : std::string();
  }
  std::string sock_;
};

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, and in a
// helper function the test itself would carry on.
#define RR_REQUIRE_TMUX()                                                          \
  do {                                                                             \
    if (!Tmux::Available()) {                                                      \
      if (OnCI()) FAIL() << "tmux is missing (scripts/setup.sh installs it)";      \
      GTEST_SKIP() << "tmux is not installed";                                     \
    }                                                                              \
  } while (0)

// A shell line that runs `ctl` in the pane and then reports how it ended and
// whether the terminal settings came back; the pane stays open afterwards.
// The shell has no job control, so Ctrl-C reaches it too: it traps the
// signal (which its children do not inherit) and goes on.
std::string Wrapped(const std::string& dir, const std::string& ctl) {
  // The whole script stands between single quotes, so neither argument may contain one. $? is read
  // directly after the client, before another command replaces it. The final sleep takes the
  // shell's place and keeps the pane, and with it the last screen, readable for two minutes.
  return fmt::format(
      "sh -c 'trap : INT; stty -g > {0}/before; {1}; echo CTL-EXIT=$?; stty -g > {0}/after; exec sleep 120'", dir,
      ctl);
}

// Checks that the pane is back to a plain terminal after the view ended.
void ExpectTerminalRestored(Tmux& t, const std::string& dir) {
  ASSERT_TRUE(WaitFor([&] {
    const std::string after = ReadFile(dir + "/after");
    // The shell creates the file empty before stty writes to it. Waiting for the newline at the
    // end keeps a half-written line from being compared.
    return !after.empty() && after.back() == '\n';
  })) << t.Capture();
  // stty -g prints all the settings as one line, so equal text means equal settings. The two
  // formats below cover what stty does not know: which screen is shown and whether the cursor is
  // visible.
  EXPECT_EQ(ReadFile(dir + "/after"), ReadFile(dir + "/before")) << "the terminal's settings changed";
  EXPECT_EQ(t.Format("#{alternate_on}"), "0") << "still on the view's screen";
  EXPECT_EQ(t.Format("#{cursor_flag}"), "1") << "the cursor stays hidden";
}

TEST(CtlTop, AnEngineThatGoesAwayIsReportedAndQStillRestoresTheTerminal) {
  RR_REQUIRE_TMUX();
  TempDir dir;
  // Answers the greeting, then leaves; every new start does the same.
  const std::string engine = dir.path() + "/engine";
  WriteFile(engine,
            "#!/bin/sh\nread l; echo '{\"id\":1,\"result\":{\"name\":\"fake\"}}'; sleep 1; echo 'gone' >&2; exit 4\n");
  ::chmod(engine.c_str(), 0755);
  // No --data here: the script stands in for the engine and keeps nothing.
  Tmux t(dir.path(), 100, 20,
         Wrapped(dir.path(), fmt::format("{} --engine {} top", kCtl, engine)));
  EXPECT_TRUE(t.WaitScreen("the engine went away")) << t.Capture();
  EXPECT_TRUE(t.WaitScreen("status 4; its last words: gone")) << t.Capture();
  // The view must still be open while it reports the loss; otherwise the key below would go to the
  // shell and prove nothing.
  EXPECT_EQ(t.Format("#{alternate_on}"), "1");
  t.Keys({"q"});
  EXPECT_TRUE(t.WaitScreen("CTL-EXIT=0")) << t.Capture();
  ExpectTerminalRestored(t, dir.path());
}

// Two apps of the simulated Mac: Safari busy, curl quiet, and later curl's
// new connection that asks.
struct Traffic {
  // With the default interval of 250 ms, 400 samples describe 100 seconds of traffic, more than
  // the waits in these tests usually need.
  int samples = 400;
  int intervalMs = 250;
  bool curl = true;
  int curlFrom = 0;  // the sample where curl's connection appears
  // Takes effect only together with `curl`, from the same sample on.
  bool wget = false; // wget connects with curl
  std::string Scenario(const std::string& stateDir) const {
    // The simulated tools keep their state in the folder named here, the same one the test reads
    // from. All three processes are listed even when a test gives them no connection.
    std::string s = "state " + stateDir + "\n";
    s += "proc 100 Safari alice 1764579903 /Applications/Safari.app/Contents/MacOS/Safari\n";
    s += "proc 200 curl bob 1764579903 /usr/bin/curl\n";
    s += "proc 300 wget bob 1764579903 /usr/bin/wget\n";
    s += fmt::format("interval {}\n", intervalMs);
    for (int i = 0; i < samples; i++) {
      s += "sample\n";
      // The counters are running totals that grow with i. Safari's first one gains 250000 per
      // sample and curl's gains 100, which is what puts Safari above curl in a list sorted by
      // traffic. At i = 2 Safari stands at 501000 and 10500.
      s += fmt::format("sock 100 tcp4 192.168.1.10:50000 93.184.216.34:443 en0 Established {} {}\n", 1000 + i * 250000,
                       500 + i * 5000);
      if (curl && i >= curlFrom) {
        s += fmt::format("sock 200 tcp4 192.168.1.10:50001 1.1.1.1:443 en0 Established {} {}\n", 100 + i * 100,
                         100 + i * 50);
        if (wget) {
          s += fmt::format("sock 300 tcp4 192.168.1.10:50002 9.9.9.9:80 en0 Established {} {}\n", 100 + i * 10,
                           100 + i * 5);
        }
      }
    }
    s += "nettop-hold\n";
    return s;
  }
};

class CtlSandboxed : public MacTest {
 protected:
  void Scenario(const Traffic& t) {
    // Writes the file again in full. A reader that is already running keeps what it has read, so a
    // change in the middle of a test also needs RestartNettop.
    WriteFile(dir_ + "/scenario", t.Scenario(dir_));
    ::chmod((dir_ + "/scenario").c_str(), 0644);
  }
  // Assignments in shell form, to be put in front of the client inside Wrapped, where they hold
  // for that one command. `dir_` is not quoted, so it may not contain spaces. Commands run without
  // a shell get the scenario as an environment list instead.
  std::string Env() const {
    return fmt::format("LANG=C.UTF-8 RR_SIM_SCENARIO={}/scenario", dir_);
  }
};

TEST_F(CtlSandboxed, TopShowsTheBusiestAppFirstResizesAndQuits) {
  RR_REQUIRE_TMUX();  // checked on the host, before the sandbox
  RR_RUN_IN_SANDBOX();
  Traffic traffic;
  Scenario(traffic);
  // A data folder of its own gives the last check something to search for: EnginesWithData finds
  // the engine by this path.
  const std::string data = dir_ + "/data";
  Tmux t(dir_, 100, 24, Wrapped(dir_, fmt::format("{} {} --data {} top", Env(), kCtl, data)));
  // The first app row (below the title, the total and the column heads).
  ASSERT_TRUE(WaitFor([&] {
    auto l = t.Lines();
    // The size check comes first so that row 3 exists before it is read. Waiting for a rate as
    // well as the name keeps the checks below from running on a half-filled row.
    return l.size() > 3 && l[3].find("Safari") != std::string::npos && l[3].find("kB/s") != std::string::npos;
  }, seconds(20))) << t.Capture();
  auto lines = t.Lines();
  EXPECT_THAT(lines[0], HasSubstr("rarorere-ctl  profile default"));
  EXPECT_THAT(lines[1], HasSubstr("total in"));
  EXPECT_THAT(lines[2], HasSubstr("TODAY IN"));
  EXPECT_THAT(lines[3], ::testing::ContainsRegex("Safari +[0-9.]+ kB/s"));
  EXPECT_TRUE(WaitFor([&] { auto l = t.Lines(); return l.size() > 4 && l[4].find("curl") != std::string::npos; }))
      << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("watching only"));

  t.Resize(60, 15);
  ASSERT_TRUE(WaitFor([&] {
    auto l = t.Lines();
    // Exactly 15 rows shows that the new height is in force, and it also guards the indexes after
    // it. The last part checks that the title was cut to the new width.
    return l.size() == 15 && l[0].rfind("rarorere-ctl", 0) == 0 && l[3].find("Safari") != std::string::npos &&
           l[4].find("curl") != std::string::npos && l[0].size() <= 60;
  })) << t.Capture();

  // The filter, and a sub-view and back.
  t.Keys({"/", "cur", "Enter"});
  EXPECT_TRUE(WaitFor([&] { auto l = t.Lines(); return l.size() > 3 && l[3].find("curl") != std::string::npos; }))
      << t.Capture();
  t.Keys({"c"});
  EXPECT_TRUE(t.WaitScreen("connections of curl")) << t.Capture();
  EXPECT_TRUE(t.WaitScreen("1.1.1.1:443")) << t.Capture();
  // The first q only closes the connections; the next one, sent after the list is back, ends the
  // program.
  t.Keys({"q"});
  EXPECT_TRUE(WaitFor([&] { return t.Capture().find("connections of") == std::string::npos; })) << t.Capture();

  t.Keys({"q"});
  EXPECT_TRUE(t.WaitScreen("CTL-EXIT=0")) << t.Capture();
  ExpectTerminalRestored(t, dir_);
  // The engine it started stopped with it.
  EXPECT_TRUE(WaitFor([&] { return EnginesWithData(data).empty(); })) << "an engine outlived the view";
}

TEST_F(CtlSandboxed, ANameSharedByTwoAppsIsAUsageErrorListingThem) {
  RR_RUN_IN_SANDBOX();
  std::string s = "state " + dir_ + "\n";
  s += "proc 300 tool alice 1764579903 /usr/local/bin/tool\n";
  s += "proc 301 tool bob 1764579903 /opt/bin/tool\n";
  s += "interval 200\n";
  // Both processes hold a connection in each sample, so the engine gets to know two apps with the
  // name tool. Different remote addresses make it possible to tell them apart later.
  for (int i = 0; i < 100; i++) {
    s += "sample\n";
    s += fmt::format("sock 300 tcp4 192.168.1.10:50010 1.1.1.1:443 en0 Established {} 100\n", 100 + i * 1000);
    s += fmt::format("sock 301 tcp4 192.168.1.10:50011 8.8.8.8:443 en0 Established {} 100\n", 100 + i * 1000);
  }
  s += "nettop-hold\n";
  WriteFile(dir_ + "/scenario", s);
  const std::vector<std::string> env = {"RR_SIM_SCENARIO=" + dir_ + "/scenario"};
  RunResult r = Ctl({"block", "tool"}, dir_ + "/data", env);
  // Code 2, although an engine had to run to find the two matches: the word given is ambiguous,
  // and the user has to write another one.
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("rarorere-ctl: tool matches 2 apps; name one by its key:\n"));
  EXPECT_THAT(r.err, HasSubstr("  /usr/local/bin/tool\n"));
  EXPECT_THAT(r.err, HasSubstr("  /opt/bin/tool\n"));
  // By its key or its path it is one app.
  RunResult one = Ctl({"--json", "block", "/usr/local/bin/tool"}, dir_ + "/data", env);
  EXPECT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(ParseOut(one)["app"]["path"], "/usr/local/bin/tool");
  RunResult conns = Ctl({"connections", "/opt/bin/tool"}, dir_ + "/data", env);
  EXPECT_EQ(conns.code, 0) << conns.err;
  EXPECT_THAT(conns.out, HasSubstr("8.8.8.8:443"));
  EXPECT_THAT(conns.out, Not(HasSubstr("1.1.1.1:443")));
}

TEST_F(CtlSandboxed, CtrlCEndsTheViewCleanly) {
  RR_REQUIRE_TMUX();  // checked on the host, before the sandbox
  RR_RUN_IN_SANDBOX();
  Scenario(Traffic{});
  Tmux t(dir_, 80, 20, Wrapped(dir_, fmt::format("{} {} --data {}/data top", Env(), kCtl, dir_)));
  // Waits for a drawn app row, so that the key reaches the view and not a program that is still
  // starting.
  ASSERT_TRUE(t.WaitScreen("Safari", seconds(20))) << t.Capture();
  t.Keys({"C-c"});
  // The view has to handle the key and leave in the normal way: a shell reports 130 for a command
  // that SIGINT killed.
  EXPECT_TRUE(t.WaitScreen("CTL-EXIT=0")) << t.Capture();
  ExpectTerminalRestored(t, dir_);
}

// The service installed in the simulated Mac, reached with the token proof.
class CtlService : public CtlSandboxed {
 protected:
  // Installs for user 0 and then waits until the service answers, since the command can return
  // before the socket is ready. Each try opens a new connection, and ping is sent without auth. An
  // ASSERT here ends only this method.
  void Install() {
    RunResult r = Exec({RR_BINARY, "service", "install", "--user", "0"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_TRUE(WaitFor([] {
      ServiceConn c(kSocketPath);
      return c.connected() && ServiceConn::ResultText(c.Call("ping")) == "pong";
    })) << ReadFile(kLogPath);
  }
  RunResult Run(const std::vector<std::string>& words) {
    // Passes neither --data nor --socket, so the client has to find the installed service by
    // itself.
    return Ctl(words, {}, {"RR_SIM_SCENARIO=" + dir_ + "/scenario"});
  }
  // Restarts the service's nettop so it reads the scenario again.
  void RestartNettop() {
    // The simulated launchd keeps the service's pid in a file named after its label. Only children
    // called nettop are killed; the service is left running and has to start a new one. Write the
    // new scenario before calling this.
    const pid_t service = static_cast<pid_t>(std::atol(ReadFile(dir_ + "/launchd/" + kLabel + ".pid").c_str()));
    for (pid_t p : ChildrenNamed(service, "nettop")) ::kill(p, SIGKILL);
  }
  // Listens on `path` for one client and answers its challenge with a proof
  // made with a token that is not the service's.
  static void ServeWrongProof(const std::string& path) {
    // The close-on-exec flag keeps the client, which the test starts while this thread runs, from
    // inheriting the listening socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return;
    pollfd p{fd, POLLIN, 0};
    // Gives up after 20 seconds without a client, so the join in the test cannot wait for ever.
    if (::poll(&p, 1, 20000) == 1) {
      int c = ::accept(fd, nullptr, nullptr);
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      json req = json::parse(line, nullptr, false);
      // The client's nonce goes into the proof. A line that is not a JSON object gives an empty
      // one, and the reply is still sent.
      const std::string nonceC = req.is_object() ? req["params"].value("nonce", "") : "";
      const std::string nonceS(64, 'e');
      // The reply is right in form, with the client's own id and a proof over both nonces, so the
      // token it was made with is the only thing for the client to object to.
      const std::string reply = json{{"id", req.is_object() ? req["id"] : json()},
                                     {"result", {{"nonce", nonceS}, {"proof", rpc::ServerProof(std::string(64, '9'), nonceC, nonceS)}}}}
                                    .dump() + "\n";
      (void)!::write(c, reply.data(), reply.size());
      // Keeps the connection open until the client closes it, so the client's error comes from the
      // proof and not from a dropped connection.
      while (::read(c, &ch, 1) == 1) {
      }
      ::close(c);
    }
    ::close(fd);
  }
};

TEST_F(CtlService, CommandsReachTheServiceWithTheTokenProof) {
  RR_RUN_IN_SANDBOX();
  Traffic traffic;
  traffic.curl = false;
  Scenario(traffic);
  Install();

  RunResult st = Run({"status"});
  ASSERT_EQ(st.code, 0) << st.err;
  EXPECT_THAT(st.out, HasSubstr("service mode, privileged"));
  EXPECT_THAT(st.out, HasSubstr("the service's socket"));
  EXPECT_THAT(st.out, Not(HasSubstr("watching only")));
  // The same service named outright, where the test above let the client find it.
  EXPECT_EQ(ParseOut(Run({"--json", "--socket", kSocketPath, "status"}))["enforce"], true);
  EXPECT_TRUE(WaitFor([&] { return Run({"apps"}).out.find("Safari") != std::string::npos; }, seconds(20)))
      << Run({"apps"}).out;

  struct Case {
    std::vector<std::string> words;
    const char* want;
  };
  // Order matters: the three changes come first, and the rules and apps rows look for what they
  // did. The later rows read the connection that Safari has had since the start.
  const Case cases[] = {
      {{"block", "/usr/bin/nc"}, "Block nc"},
      {{"allow", "name:ssh"}, "Allow ssh"},
      {{"limit", "Safari", "--out", "100k"}, "Limit Safari"},
      {{"rules"}, "limit  /Applications/Safari.app"},
      {{"apps"}, "limited"},
      {{"connections", "Safari"}, "93.184.216.34:443"},
      {{"history", "Safari", "--range", "hour"}, "FROM"},
      {{"log", "app:safari"}, "connect  Safari"},
      {{"ask"}, "ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    // Every row runs once as text and once more with --json below, so block, allow and limit each
    // add two rules, which makes the 6 counted after the loop.
    RunResult r = Run(c.words);
    EXPECT_EQ(r.code, 0) << r.err;
    // What changes something is run once; listings may take a tick to show it.
    EXPECT_TRUE(r.out.find(c.want) != std::string::npos ||
                WaitFor([&] { return Run(c.words).out.find(c.want) != std::string::npos; }, seconds(10)))
        << r.out;
    std::vector<std::string> words = {"--json"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    RunResult j = Run(words);
    EXPECT_EQ(j.code, 0) << j.err;
    // Called for its check alone: the output has to be one JSON value.
    ParseOut(j);
  }
  // The engine enforces what the commands asked for.
  EXPECT_THAT(ParseOut(Run({"--json", "apps"})).dump(), HasSubstr("\"limited\":true"));
  const json rules = ParseOut(Run({"--json", "rules"}));
  ASSERT_EQ(rules.size(), 6u) << rules.dump();  // two of each: text and --json
  RunResult un = Run({"unrule", rules[0]["id"]});
  EXPECT_EQ(un.code, 0) << un.err;
  EXPECT_EQ(ParseOut(Run({"--json", "rules"})).size(), 5u);

  // That user runs copies it can reach, wherever the build lives: the
  // client, and beside it the engine it starts.
  std::string why;
  // Only success matters here, since the client copy finds the engine in the same place. The list
  // names the tools that the engine's copy needs to reach.
  ASSERT_FALSE(ReachableCopy(RR_BINARY, dir_, kOtherUid, {"/usr/bin/nettop", "/usr/sbin/lsof", "/bin/ps"}, &why).empty())
      << why;
  const std::string otherCtl = ReachableCopy(kCtl, dir_, kOtherUid, {}, &why);
  ASSERT_FALSE(otherCtl.empty()) << why;
  {
    // SUCCEED checks nothing; it is used as a label for the block, as in the two blocks that
    // follow.
    SUCCEED() << "a user who may not read the token";
    // With --socket the user has asked for the service itself, so the client reports the
    // unreadable token and does not fall back to an engine of its own.
    RunResult r = Ctl({"--socket", kSocketPath, "status"}, {}, {}, kOtherUid, otherCtl);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("this user may not read the service token " + kTokenPath));
  }
  {
    SUCCEED() << "without --socket, a user who may not read the token watches with an engine of their own";
    const std::string data = dir_ + "/nobody";
    fs::create_directories(data);
    // The engine will run as the other user and has to write here, so the folder must belong to
    // that user.
    ASSERT_EQ(::chown(data.c_str(), kOtherUid, kOtherUid), 0);
    RunResult r = Ctl({"status"}, data, {}, kOtherUid, otherCtl);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("child mode"));
    EXPECT_THAT(r.out, HasSubstr("watching only: this user may not read the service token " + kTokenPath));
  }
  {
    SUCCEED() << "a service whose token is not ours (a stale token file, or an impostor)";
    const std::string fake = dir_ + "/impostor.sock";
    // The thread holds `fake` by reference and is joined before the results are checked, so it has
    // ended before the block is left.
    std::thread impostor([&] { ServeWrongProof(fake); });
    RunResult r = Run({"--socket", fake, "status"});
    impostor.join();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "rarorere-ctl: the service token does not match the service's (is the token file current? reinstall "
              "the service from the app)\n");
    // The message must not show the real token. Only the first 64 characters are searched for,
    // because the file may end in a newline that would hide a match.
    EXPECT_EQ(r.err.find(ReadFile(kTokenPath).substr(0, 64)), std::string::npos);
  }
}

TEST_F(CtlService, TopBlocksAnAppAndAnswersAQuestion) {
  RR_REQUIRE_TMUX();  // checked on the host, before the sandbox
  RR_RUN_IN_SANDBOX();
  Traffic traffic;
  traffic.curl = false;
  Scenario(traffic);
  Install();
  // Ask before curl connects.
  {
    ServiceConn c(kSocketPath);
    // The token file ends in a newline that is not part of the token, so it is cut off before the
    // token is sent.
    std::string token = ReadFile(kTokenPath);
    while (!token.empty() && token.back() == '\n') token.pop_back();
    // auth goes first, on the same connection that then adds the rules.
    ASSERT_EQ(ServiceConn::ErrorCode(c.Call("auth", {{"token", token}})), "");
    // Both rules have to exist before either app connects, or the connections would pass without a
    // question.
    for (const char* app : {"/usr/bin/curl", "/usr/bin/wget"}) {
      json ask = c.Call("rules.add", {{"kind", "ask"}, {"app", {{"path", app}}}, {"enabled", true}});
      ASSERT_EQ(ServiceConn::ErrorCode(ask), "") << ask.dump();
    }
  }
  Tmux t(dir_, 110, 24, Wrapped(dir_, fmt::format("{} {} top", Env(), kCtl)));
  ASSERT_TRUE(WaitFor([&] {
    auto l = t.Lines();
    return l.size() > 3 && l[3].find("Safari") != std::string::npos;
  }, seconds(20))) << t.Capture();
  EXPECT_THAT(t.Capture(), HasSubstr("connected to the service"));

  // b on the selected (busiest) app.
  t.Keys({"b"});
  EXPECT_TRUE(t.WaitScreen("blocked Safari (rule r")) << t.Capture();
  // A second client reads the rules, which shows that the key changed the service and not just the
  // screen.
  json rules = ParseOut(Run({"--json", "rules"}));
  bool blocked = false;
  for (const auto& r : rules) blocked = blocked || (r["kind"] == "block" && r["app"]["path"] == "/Applications/Safari.app");
  EXPECT_TRUE(blocked) << rules.dump();
  EXPECT_TRUE(WaitFor([&] { return Run({"apps"}).out.find("blocked") != std::string::npos; })) << Run({"apps"}).out;
  // A B at the start of the row marks the app as blocked; the service's answer and the redraw may
  // come a moment apart, hence the wait.
  EXPECT_TRUE(WaitFor([&] { auto l = t.Lines(); return l.size() > 3 && l[3].rfind("B", 0) == 0; })) << t.Capture();

  // l: a limit typed at the prompt.
  t.Keys({"l"});
  ASSERT_TRUE(t.WaitScreen("limit Safari to")) << t.Capture();
  // Download before the slash and upload after it: 2M/100k must be stored as 2000000 and 100000.
  t.Keys({"2M/100k", "Enter"});
  EXPECT_TRUE(t.WaitScreen("limited Safari (rule r")) << t.Capture();
  // Asks the service anew at each call and gives the first rule of that kind for Safari, or a null
  // value if there is none, which is what the checks after the removal look for.
  auto named = [&](const std::string& kind) {
    for (const auto& r : ParseOut(Run({"--json", "rules"}))) {
      if (r["kind"] == kind && r["app"]["path"] == "/Applications/Safari.app") return r;
    }
    return json();
  };
  EXPECT_EQ(named("limit")["in"], 2000000);
  EXPECT_EQ(named("limit")["out"], 100000);

  // u: both rules naming Safari go, after a confirmation.
  t.Keys({"u"});
  ASSERT_TRUE(t.WaitScreen("remove 2 rules naming Safari? (y/n)")) << t.Capture();
  t.Keys({"y"});
  EXPECT_TRUE(t.WaitScreen("removed 2 rules naming Safari")) << t.Capture();
  EXPECT_TRUE(named("block").is_null());
  EXPECT_TRUE(named("limit").is_null());
  // The curl and wget rules do not name Safari, so of four rules two are left.
  EXPECT_EQ(ParseOut(Run({"--json", "rules"})).size(), 2u) << "the two ask rules stay";

  // h: the app's history.
  t.Keys({"h"});
  EXPECT_TRUE(t.WaitScreen("history of Safari: last 30 days")) << t.Capture();
  t.Keys({"Escape"});
  EXPECT_TRUE(WaitFor([&] { return t.Capture().find("history of") == std::string::npos; })) << t.Capture();

  // curl and wget connect: the service asks, the view shows the questions.
  traffic.curl = true;
  traffic.wget = true;
  // Samples 0 and 1 show Safari alone, so both connections turn up at sample 2 as new ones.
  traffic.curlFrom = 2;
  Scenario(traffic);
  RestartNettop();
  ASSERT_TRUE(t.WaitScreen("curl wants tcp to 1.1.1.1:443", seconds(20))) << t.Capture() << ReadFile(kLogPath);
  ASSERT_TRUE(t.WaitScreen("wget wants tcp to 9.9.9.9:80", seconds(10))) << t.Capture();
  // Kept from before any answer is given, because the number of wget's question is taken from it
  // further down.
  json pending = ParseOut(Run({"--json", "ask"}));
  ASSERT_EQ(pending.size(), 2u) << pending.dump();
  RunResult listed = Run({"ask"});
  EXPECT_THAT(listed.out, HasSubstr("/usr/bin/curl"));
  EXPECT_THAT(listed.out, HasSubstr("/usr/bin/wget"));

  // a on curl (selected through the filter) allows it.
  t.Keys({"/", "curl", "Enter"});
  // The key below answers for the selected app, so the filter must have put curl in the first row
  // before it is sent.
  ASSERT_TRUE(WaitFor([&] { auto l = t.Lines(); return l.size() > 3 && l[3].find("curl") != std::string::npos; }))
      << t.Capture();
  t.Keys({"a"});
  EXPECT_TRUE(t.WaitScreen("allowed curl (question #")) << t.Capture();
  // The other one is denied from the command line.
  uint64_t wgetId = 0;
  for (const auto& q : pending) {
    if (q["proc"]["name"] == "wget") wgetId = q["id"];
  }
  RunResult deny = Run({"ask", "deny", std::to_string(wgetId)});
  EXPECT_EQ(deny.code, 0) << deny.err;
  EXPECT_EQ(deny.out, fmt::format("denied question {}\n", wgetId));
  // Empty only when both answers have arrived, the one from the view and the one from the command
  // line.
  EXPECT_TRUE(WaitFor([&] { return ParseOut(Run({"--json", "ask"})) == json::array(); })) << Run({"ask"}).out;
  rules = ParseOut(Run({"--json", "rules"}));
  std::set<std::string> answers;
  for (const auto& r : rules) {
    // Rules made by answering carry the source "ask"; the two rules set up at the start have that
    // word as their kind and are left out. A rule without a source counts as an empty one.
    if (r.value("source", "") == "ask") answers.insert(r["kind"].get<std::string>() + " " + r["app"]["path"].get<std::string>());
  }
  // Denying a question is stored as a block rule, and both rules name the app's path. The set
  // makes the order of the answers irrelevant.
  EXPECT_EQ(answers, (std::set<std::string>{"allow /usr/bin/curl", "block /usr/bin/wget"})) << rules.dump();

  t.Keys({"q"});
  EXPECT_TRUE(t.WaitScreen("CTL-EXIT=0")) << t.Capture();
  ExpectTerminalRestored(t, dir_);
}

}  // namespace
}  // namespace rr::e2e
