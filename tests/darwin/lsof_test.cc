/*
 * Checks how text from lsof and ps, and the kernel's answer about a process's arguments, is turned
 * into socket rows, process records and paths. Most tests are tables that feed a string to a
 * parser and compare the result, with rows flattened to one line of text first. Captured output is
 * read from test data, and noise made by fixed formulas checks that whatever a parser accepts is
 * well formed. A fake runner stands in for lsof where the command line and the handling of its
 * failure matter, while the live-process test asks the system itself.
 */
#include "darwin/lsof.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fake_runner.h"
#include "darwin/procs.h"

namespace rr::darwin {
namespace {

using monitor::SockRow;

// Binary mode keeps line ends as they were captured. A missing file fails the expectation but
// still returns an empty string, so the caller goes on and fails too.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(RR_SOURCE_DIR) + "/tests/darwin/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A compact text of a row, so tables stay readable.
std::string show(const SockRow& r) {
  // The state comes last and is empty for UDP, which is why many expected texts below end in a
  // space.
  return std::to_string(r.pid) + " " + r.name + " " + std::string(core::ProtoString(r.proto)) + " " +
         r.local.String() + " " + r.remote.String() + " " + r.state;
}

std::vector<std::string> showAll(const std::vector<SockRow>& rows) {
  std::vector<std::string> out;
  for (const SockRow& r : rows) out.push_back(show(r));
  return out;
}

TEST(Lsof, ParseListings) {
  struct Case {
    std::string name;
    std::string out;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"udp and tcp of one process",
       "p123\ncSafari\nf7\ntIPv4\nPUDP\nn*:5353\nf9\ntIPv4\nPTCP\nn192.168.1.2:50000->17.0.0.1:443\nTST=ESTABLISHED\n"
       "TQR=0\n",
       {"123 Safari udp 0.0.0.0:5353 0.0.0.0:0 ", "123 Safari tcp 192.168.1.2:50000 17.0.0.1:443 established"}},
      {"ipv6 wildcard", "p5\ncx\nf3\ntIPv6\nPUDP\nn*:*\n", {"5 x udp [::]:0 [::]:0 "}},
      {"ipv4 local under an ipv6 type", "p5\ncx\nf3\ntIPv6\nPTCP\nn127.0.0.1:80\nTST=LISTEN\n",
       {"5 x tcp 127.0.0.1:80 0.0.0.0:0 listen"}},
      {"bracket makes the hint", "p5\ncx\nf3\ntsock\nPTCP\nn[fe80:4::1%en0]:80->[::ffff:1.2.3.4]:9\n",
       {"5 x tcp [fe80::1]:80 1.2.3.4:9 "}},
      {"pid that is not a number drops its files",
       "pabc\ncbad\nf3\ntIPv4\nPTCP\nn1.1.1.1:1->2.2.2.2:2\np7\ncgood\nf4\ntIPv4\nPTCP\nn1.1.1.1:3->2.2.2.2:4\n",
       {"7 good tcp 1.1.1.1:3 2.2.2.2:4 "}},
      {"negative pid", "p-7\ncx\nf3\ntIPv4\nPTCP\nn1.1.1.1:1\n", {}},
      {"not tcp or udp, unreadable names",
       "p1\ncx\nf3\ntIPv4\nPICMP\nn1.1.1.1:1\nf4\ntIPv4\nPTCP\nnlocalhost:http\nf5\ntIPv4\nPTCP\nn1.1.1.1:1->x\n"
       "f6\ntunix\nn/var/run/sock\nf7\ntIPv4\nPtcp\nn1.1.1.1:7\r\n",
       {"1 x tcp 1.1.1.1:7 0.0.0.0:0 "}},
      {"unknown fields and details ignored", "p1\ncx\nu0\nf3\na\ntIPv4\nPTCP\nn1.1.1.1:1\nTQS=3\nTSO=1\nTST=SYN_SENT\n",
       {"1 x tcp 1.1.1.1:1 0.0.0.0:0 syn-sent"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(showAll(parseLsof(c.out)), c.want) << c.name;
}

// Output of this machine's lsof: no descriptor lines, several files per
// process.
TEST(Lsof, RealOutputWithoutDescriptorLines) {
  std::vector<std::string> want = {
      "6502 python3 tcp 127.0.0.1:18089 0.0.0.0:0 listen",
      "6502 python3 tcp 127.0.0.1:18089 127.0.0.1:37846 established",
      "6563 python3 tcp [::1]:18090 [::]:0 listen",
      "6563 python3 udp 127.0.0.1:18091 0.0.0.0:0 ",
      "6563 python3 tcp 127.0.0.1:37846 127.0.0.1:18089 established",
      "6563 python3 udp [::]:59116 [::]:0 ",
      "6563 python3 tcp [::1]:52952 [::1]:18090 established",
  };
  EXPECT_EQ(showAll(parseLsof(readFixture("lsof_linux.txt"))), want);
}

TEST(Lsof, BadInput) {
  std::string binary;
  // 197 is odd, so i * 197 + 3 runs through all 256 byte values, line breaks and zeros included,
  // and repeats that 256 times.
  for (int i = 0; i < 1 << 16; ++i) binary += static_cast<char>((i * 197 + 3) & 0xff);
  // The name is ten digits longer than 1 MiB and followed by a good file of the same process,
  // which must still get process 1 and command x.
  std::string huge = "p1\ncx\nf3\ntIPv4\nPTCP\nn" + std::string((1 << 20) + 10, '1') + "\nf4\ntIPv4\nPTCP\nn1.1.1.1:1\n";
  // Noise yields no rows, or only rows a real listing could hold.
  for (const SockRow& r : parseLsof(binary)) {
    EXPECT_GT(r.pid, 0) << show(r);
    EXPECT_TRUE(r.proto == core::Proto::kTCP || r.proto == core::Proto::kUDP) << show(r);
    EXPECT_EQ(r.name.find('\n'), std::string::npos) << show(r);
  }
  // The overlong name line is skipped; the file after it survives.
  EXPECT_EQ(showAll(parseLsof(huge)), std::vector<std::string>{"1 x tcp 1.1.1.1:1 0.0.0.0:0 "});
  EXPECT_TRUE(parseLsof(std::string(1 << 20, '\n')).empty());
  EXPECT_TRUE(parseLsof("p1\nf3\ntIPv4\nPTCP\nn[[[::1]]]:80->[\n").empty());
  // Twenty nines do not fit into 64 bits. A number that overflows is refused, not wrapped, and its
  // files go with it.
  EXPECT_TRUE(parseLsof("p99999999999999999999\ncx\nf3\ntIPv4\nPTCP\nn1.1.1.1:1\n").empty());
}

TEST(Lsof, ObservationUsesPartialOutput) {
  struct Case {
    std::string name;
    base::CommandResult out;
    bool wantErr;
    size_t wantRows;
  };
  // A failure counts only when no socket could be read from the output. One row is enough to
  // ignore the exit status, and an empty listing without a failure is a valid answer.
  const Case cases[] = {
      {"clean", {"p1\ncx\nf3\ntIPv4\nPTCP\nn1.1.1.1:1\n", "", {}}, false, 1},
      {"failed with sockets", {"p1\ncx\nf3\ntIPv4\nPTCP\nn1.1.1.1:1\n", "warning", base::Error::New("exit status 1")},
       false, 1},
      {"failed without sockets", {"", "lsof: boom", base::Error::New("lsof: exit status 1: boom")}, true, 0},
      {"nothing, no failure", {"", "", {}}, false, 0},
  };
  for (const Case& c : cases) {
    base::testing::FakeRunner run([&](const base::testing::Call&) { return c.out; });
    auto got = lsofObservation(run, base::Background());
    ASSERT_EQ(!got.ok(), c.wantErr) << c.name;
    if (got.ok()) {
      EXPECT_EQ(got->size(), c.wantRows) << c.name;
    }
    ASSERT_EQ(run.Calls().size(), 1u);
    EXPECT_EQ(run.Calls()[0].path, "/usr/sbin/lsof");
    // -n and -P keep addresses and ports numeric. The parser depends on that, as it drops a name
    // such as localhost:http.
    EXPECT_EQ(run.Calls()[0].args, (std::vector<std::string>{"-nP", "-w", "-iTCP", "-iUDP", "-F", "pcnPTt"}));
  }
}

TEST(Ps, CutFields) {
  struct Case {
    std::string line;
    size_t n;
    std::vector<std::string> fields;
    std::string rest;
  };
  // Blanks before a field are skipped, but the rest starts right behind the last field with its
  // own blanks kept. Asking for no fields returns the line untouched, and a short line gives the
  // fields it has.
  const Case cases[] = {
      {"  a b\tc  d", 2, {"a", "b"}, "\tc  d"},
      {"a b", 2, {"a", "b"}, ""},
      {"a b ", 2, {"a", "b"}, " "},
      {"a", 3, {"a"}, ""},
      {"", 1, {}, ""},
      {" \t ", 1, {}, ""},
      {"a b c", 0, {}, "a b c"},
  };
  for (const Case& c : cases) {
    CutFields got = cutFields(c.line, c.n);
    EXPECT_EQ(std::vector<std::string>(got.fields.begin(), got.fields.end()), c.fields) << c.line;
    EXPECT_EQ(got.rest, c.rest) << c.line;
  }
}

TEST(Ps, ParseLines) {
  std::vector<int> repeated;
  // Process number, user and five date fields are cut off and the remainder is the command, so
  // blanks inside a path like "My App" survive.
  auto got = parsePs(
      "  412 root     Mon Dec  1 09:05:03 2025     /usr/sbin/mDNSResponder\n"
      "  500 alice    Tue Feb 29 23:59:59 2028 /Applications/My App.app/Contents/MacOS/My App\r\n"
      "  600 bob      Mon Dec  1 09:05:03\n"                          // six fields: ignored
      "  601 bob      Mon Dec  1 09:05:03 2025 \n"                    // no command: ignored
      "  x01 bob      Mon Dec  1 09:05:03 2025 /bin/x\n"              // id not a number
      "  700 carol    Xyz Dec  1 09:05:03 2025 -zsh\n"                // unreadable start
      "  701 carol    Mon Feb 30 09:05:03 2025 /bin/a\n"              // no such day
      "  412 root     Mon Dec  1 09:05:04 2025 /usr/sbin/mDNSResponder --again\n",
      &repeated);
  // Processes 412, 500, 700 and 701 remain. A start time that cannot be read does not drop the
  // line; it is stored as the zero time.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[412].user, "root");
  // The first line of an id is its own; a later one can only come from a
  // command holding a line break.
  EXPECT_EQ(got[412].comm, "/usr/sbin/mDNSResponder");
  // ps prints local time, so the expected value is built in the local zone too and the test holds
  // in any zone.
  EXPECT_TRUE(got[412].start.Equal(base::Time::LocalDate(2025, 12, 1, 9, 5, 3)));
  EXPECT_EQ(repeated, std::vector<int>{412});
  EXPECT_EQ(got[500].comm, "/Applications/My App.app/Contents/MacOS/My App");
  EXPECT_TRUE(got[500].start.Equal(base::Time::LocalDate(2028, 2, 29, 23, 59, 59)));
  EXPECT_TRUE(got[700].start.IsZero());
  EXPECT_EQ(got[700].comm, "-zsh");
  EXPECT_TRUE(got[701].start.IsZero());
}

TEST(Ps, RealOutput) {
  auto got = parsePs(readFixture("ps_linux.txt"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].user, "root");
  EXPECT_EQ(got[1].comm, "process_api");
  EXPECT_TRUE(got[1].start.Equal(base::Time::LocalDate(2026, 12, 15, 11, 2, 16)));
  EXPECT_EQ(got[6563].comm, "python3");
  EXPECT_TRUE(got[6563].start.Equal(base::Time::LocalDate(2026, 12, 15, 11, 8, 42)));
}

TEST(Ps, BadInput) {
  std::string binary;
  // 37 is odd as well, so this noise also contains every byte value.
  for (int i = 0; i < 1 << 16; ++i) binary += static_cast<char>((i * 37 + 11) & 0xff);
  for (const auto& [pid, info] : parsePs(binary)) {
    EXPECT_GT(pid, 0);
    EXPECT_EQ(info.pid, pid);
    EXPECT_FALSE(info.comm.empty()) << pid;
  }
  EXPECT_TRUE(parsePs("99999999999999999999 root Mon Dec 1 09:05:03 2025 /x\n").empty());
  EXPECT_TRUE(parsePs(std::string(1 << 20, ' ')).empty());
  // The first line has a year of five digits and gets a zero start. The second is readable but
  // repeats the number, so it must not replace the first.
  auto got = parsePs("1 root Mon Dec 1 09:05:03 99999 /x\n1 root Mon Dec 1 9:5:3 2025 /x\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[1].start.IsZero());
}

TEST(Ps, FoundNothing) {
  // Status 1 with no message is how ps says that none of the requested processes exist. Another
  // status, a signal or no error at all must not be taken for that.
  EXPECT_TRUE(psFoundNothing(base::Error::New("ps: exit status 1")));
  EXPECT_FALSE(psFoundNothing(base::Error::New("ps: exit status 2")));
  EXPECT_FALSE(psFoundNothing(base::Error::New("ps: signal: killed")));
  EXPECT_FALSE(psFoundNothing(base::Error()));
}

TEST(ProcArgs, PathFromKernelAnswer) {
  using namespace std::string_literals;
  struct Case {
    std::string answer, want;
  };
  // The answer starts with a four-byte count, and the path runs from there to the first zero byte.
  // Without that zero the path may be cut short, so nothing is returned. The s suffix keeps the
  // zeros inside the literals.
  const Case cases[] = {
      {"\x02\0\0\0/usr/bin/zsh\0\0\0zsh\0-l\0"s, "/usr/bin/zsh"},
      {"\x01\0\0\0/a\0"s, "/a"},
      {"\x01\0\0\0\0/a\0"s, ""},     // no path byte before the zero
      {"\x01\0\0\0/no-zero"s, ""},
      {"\x01\0\0\0"s, ""},
      {"ab"s, ""},
      {""s, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(procArgsPath(c.answer), c.want);
}

TEST(ProcArgs, ExecPathOfLiveProcess) {
  std::string self = sysExecPath(getpid());
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  // Asks about the test program itself, so this depends on the name of its binary.
  EXPECT_NE(self.find("darwin_tests"), std::string::npos) << self;
  EXPECT_EQ(sysExecPath(0), "");
  EXPECT_EQ(sysExecPath(-3), "");
  // A number far above those in use: an unknown process gives an empty path, just like zero and
  // negative numbers.
  EXPECT_EQ(sysExecPath(0x7ffffff0), "");
}

}  // namespace
}  // namespace rr::darwin

namespace rr::darwin {
namespace {

// Random field lines: whatever comes out must be well formed.
TEST(Lsof, RandomFieldSoup) {
  const std::vector<std::string> values = {"12",  "-1",   "abc", "IPv4", "IPv6", "TCP", "UDP", "udp",
                                           "*:*", "[::1]:80", "1.2.3.4:5->6.7.8.9:10", "[", "->", "ST=LISTEN",
                                           "ST=", "\r", "99999999999999999999", "[fe80::1%lo0]:1->[::]:2"};
  const std::string letters = "pcftPnTxz";
  uint64_t seed = 12345;
  auto next = [&] {
    // A linear congruential generator with a fixed seed, so a failure can be repeated. The shift
    // drops the low bits, which have short periods in such a generator and would make the choices
    // below follow a pattern.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  std::string out;
  for (int i = 0; i < 50000; ++i) {
    out += letters[next() % letters.size()];
    out += values[next() % values.size()];
    // About a third of the lines get two values run together, such as an address followed by a
    // stray bracket.
    if (next() % 3 == 0) out += values[next() % values.size()];
    out += '\n';
  }
  auto rows = parseLsof(out);
  for (const SockRow& r : rows) {
    EXPECT_GE(r.pid, 0);
    EXPECT_TRUE(r.local.IsValid() && r.remote.IsValid());
    EXPECT_TRUE(r.proto == core::Proto::kTCP || r.proto == core::Proto::kUDP);
  }
  // Without at least one row the checks in the loop above would have passed without testing
  // anything.
  EXPECT_FALSE(rows.empty());
  // The same text goes through the ps parser, where each record must be filed under its own
  // process number.
  auto ps = parsePs(out);
  for (const auto& [pid, info] : ps) EXPECT_EQ(pid, info.pid);
}

}  // namespace
}  // namespace rr::darwin
