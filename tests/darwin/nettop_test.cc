/*
 * Checks how nettop's comma-separated output becomes socket rows, first cell by cell and then as
 * whole streams of lines. A header line gives the column layout, each later line is fitted to it,
 * and its name cell is read as a process or as a socket. NettopParser keeps state between lines,
 * so their order matters: a socket goes to the process line before it, and a sample comes out only
 * when a later line shows that the next one has begun. settleOwners then checks the owners of a
 * finished sample against a process table. The tests share no state, and each stream gets its own
 * parser.
 */
#include "darwin/nettop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace rr::darwin {
namespace {

using core::AddrPort;
using monitor::SockRow;

// Turns a literal into the value to compare with. ASSERT macros need a function that returns void,
// so a bad literal is recorded with EXPECT and an empty AddrPort is returned; the test goes on but
// is marked as failed.
AddrPort ep(const std::string& text) {
  auto p = core::ParseAddrPort(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(AddrPort());
}

// The cells are views rather than copies, so the text passed in must outlive them. The callers
// pass strings held in their case tables, never a temporary.
std::vector<std::string_view> cellsOf(std::string_view line) {
  std::vector<std::string_view> cells;
  splitCells(line, cells);
  return cells;
}

// A line is a header only if it has both byte titles; time, interface and state may be missing.
// The name column has no title of its own: it is expected at index 1 when the line starts with
// time and at 0 otherwise. It can therefore share an index with another column, as in
// "interface,bytes_in,bytes_out", where name and interface are both 0.
TEST(NettopHeader, Columns) {
  struct Case {
    std::string line;
    bool header;
    NettopColumns want;
  };
  // The wanted values are, in order: the number of titles, whether the last title is empty, then
  // the indexes of name, interface, state, bytes in and bytes out, with -1 for a column that is
  // absent.
  const Case cases[] = {
      {",bytes_in,bytes_out", true, {3, false, 0, -1, -1, 1, 2}},
      {"time,,interface,state,bytes_in,bytes_out,", true, {7, true, 1, 2, 3, 4, 5}},
      {"time,interface,state,bytes_in,bytes_out", true, {5, false, 1, 1, 2, 3, 4}},
      {"interface,bytes_in,bytes_out", true, {3, false, 0, 0, -1, 1, 2}},
      // An empty title after bytes_in does not name the name column.
      {"time,bytes_in,,bytes_out", true, {4, false, 1, -1, -1, 1, 3}},
      // Duplicate titles: the later one counts.
      {" time ,, state ,state,bytes_in,bytes_out", true, {6, false, 1, -1, 3, 4, 5}},
      {"time,,interface,state,bytes_in", false, {}},
      {"bytes_out", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto got = parseNettopHeader(cellsOf(c.line));
    // ASSERT leaves the test on a mismatch, so got is read below only when it holds a value. The
    // price is that the cases after a failing one do not run.
    ASSERT_EQ(got.has_value(), c.header) << c.line;
    if (c.header) {
      EXPECT_EQ(*got, c.want) << c.line;
    }
  }
}

// Process names may contain commas, so a line can split into more cells than the header has
// titles. After fit the cell count must equal the title count, or the indexes found in the header
// would point at the wrong cells.
TEST(NettopHeader, FitAlignsDataCells) {
  struct Case {
    std::string header;
    std::string line;
    std::vector<std::string> want;
  };
  // In the first case the line splits into 8 cells for 7 titles, so the one surplus cell is joined
  // to the name, giving "a,b.123" with its comma, and 10 and 20 land on columns 4 and 5. A line
  // that is too short is filled up with empty cells instead. In "x.1,5,6,," there are 5 cells for
  // 3 titles, and dropping the two blank ones at the end leaves nothing to join.
  const Case cases[] = {
      {"time,,interface,state,bytes_in,bytes_out,", "t,a,b.123,,,10,20,",
       {"t", "a,b.123", "", "", "10", "20", ""}},
      {"time,,interface,state,bytes_in,bytes_out,", "t,x.1,en0", {"t", "x.1", "en0", "", "", "", ""}},
      {"time,,interface,state,bytes_in,bytes_out,", "t,x.1,en0,,1,2,", {"t", "x.1", "en0", "", "1", "2", ""}},
      // No trailing empty title: blank surplus cells go before names are joined.
      {",bytes_in,bytes_out", "x.1,5,6,,", {"x.1", "5", "6"}},
      {",bytes_in,bytes_out", "a,b,c.9,5,6", {"a,b,c.9", "5", "6"}},
  };
  for (const Case& c : cases) {
    auto cols = parseNettopHeader(cellsOf(c.header));
    ASSERT_TRUE(cols.has_value());
    auto cells = cellsOf(c.line);
    // fit changes the vector in place; the copy into strings below is only for comparing with the
    // wanted cells.
    cols->fit(cells);
    std::vector<std::string> got(cells.begin(), cells.end());
    EXPECT_EQ(got, c.want) << c.line;
  }
}

// The process id is what follows the last dot, so names may hold dots, commas and spaces:
// "com.apple.WebKit.Networking.77" splits into that long name and 77. Id 0 is valid. An empty
// name, an empty id, a sign, trailing letters or a number too large for the id make the whole cell
// invalid, rather than giving a partial result.
TEST(NettopNames, ProcName) {
  struct Case {
    std::string cell;
    bool ok;
    std::string name;
    int pid;
  };
  const Case cases[] = {
      {"Mail.812", true, "Mail", 812},
      {"Web Content.4410", true, "Web Content", 4410},
      {"com.apple.WebKit.Networking.77", true, "com.apple.WebKit.Networking", 77},
      {"a,b.123", true, "a,b", 123},
      {"launchd.0", true, "launchd", 0},
      {".12", false, "", 0},
      {"Mail.", false, "", 0},
      {"Mail", false, "", 0},
      {"Mail.-1", false, "", 0},
      {"Mail.12x", false, "", 0},
      {"Mail.99999999999999999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    auto got = parseProcName(c.cell);
    ASSERT_EQ(got.has_value(), c.ok) << c.cell;
    if (c.ok) {
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->pid, c.pid);
    }
  }
}

TEST(NettopNames, SocketName) {
  struct Case {
    std::string cell;
    bool ok;
    core::Proto proto;
    std::string local, remote;
  };
  const Case cases[] = {
      {"tcp4 192.168.1.2:50000<->17.0.0.1:443", true, core::Proto::kTCP, "192.168.1.2:50000", "17.0.0.1:443"},
      {"tcp4 192.168.1.2.50000<->17.0.0.1.443", true, core::Proto::kTCP, "192.168.1.2:50000", "17.0.0.1:443"},
      {"udp46 *.*<->*.*", true, core::Proto::kUDP, "[::]:0", "[::]:0"},
      {"udp4 *:5353<->*:*", true, core::Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0"},
      {"tcp6 fe80::1%en0.5353<->[fe80:4::2]:80", true, core::Proto::kTCP, "[fe80::1]:5353", "[fe80::2]:80"},
      {"tcp6 ::ffff:10.0.0.1.80<->::1.9", true, core::Proto::kTCP, "10.0.0.1:80", "[::1]:9"},
      {"tcp46   [::1]:80<->[::1]:5000  ", true, core::Proto::kTCP, "[::1]:80", "[::1]:5000"},
      {"tcp4 [::1]:80<->x", false, {}, "", ""},
      {"tcp4 1.2.3.4:80", false, {}, "", ""},
      {"icmp4 1.2.3.4:80<->1.2.3.4:81", false, {}, "", ""},
      {"tcp5 1.2.3.4:80<->1.2.3.4:81", false, {}, "", ""},
      {"tc 1.2.3.4:80<->1.2.3.4:81", false, {}, "", ""},
      {"tcp4", false, {}, "", ""},
      {"tcp4 ", false, {}, "", ""},
      {"Mail.812", false, {}, "", ""},
  };
  for (const Case& c : cases) {
    auto got = parseSocketName(c.cell);
    ASSERT_EQ(got.has_value(), c.ok) << c.cell;
    // Rejected cases leave got empty and have no endpoints to compare, so they must stop before
    // the dereference.
    if (!c.ok) continue;
    EXPECT_EQ(got->proto, c.proto) << c.cell;
    EXPECT_EQ(got->local, ep(c.local)) << c.cell;
    EXPECT_EQ(got->remote, ep(c.remote)) << c.cell;
  }
}

// True only for a well-formed pair of endpoints behind a protocol word other than TCP or UDP. The
// parser needs the difference: such a line yields no row, yet it must not be taken for a process
// line either, although "quic4 192.168.1.5.50000<->17.1.1.1.443" also ends in a dot and a number
// like "Mail.812".
TEST(NettopNames, SocketNameOfAnotherProtocol) {
  struct Case {
    std::string cell;
    bool other;
  };
  const Case cases[] = {
      {"quic4 192.168.1.5.50000<->17.1.1.1.443", true},
      {"quic4 192.168.1.5:50000<->17.1.1.1:443", true},
      {"icmp4 1.2.3.4:80<->1.2.3.4:81", true},
      {"quic46 *.*<->*.*", true},
      {"tcp4 192.168.1.5:50000<->17.1.1.1:443", false},  // counted
      {"udp6 *.5353<->*.*", false},
      {"quic4 [::1]:80<->x", false},
      {"quic4 1.2.3.4:80", false},
      {"qu/ic 1.2.3.4:80<->1.2.3.4:81", false},
      {" 1.2.3.4:80<->1.2.3.4:81", false},
      {"Mail.812", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isOtherSocketName(c.cell), c.other) << c.cell;
}

TEST(NettopEndpoint, Forms) {
  struct Case {
    std::string text;
    bool v6;
    std::string want;  // "" = rejected
  };
  const Case cases[] = {
      {"192.168.1.5.443", false, "192.168.1.5:443"},
      {"192.168.1.5:443", false, "192.168.1.5:443"},
      {"::1:5353", true, "[::1]:5353"},
      {"::1.5353", true, "[::1]:5353"},
      {"fe80::1%en0.5353", true, "[fe80::1]:5353"},
      {"[::1]:53", true, "[::1]:53"},
      {"[::1].53", true, "[::1]:53"},
      {"[::1]", true, ""},
      {"[::1]:", true, ""},
      {"[::1]x53", true, ""},
      {"[::1:53", true, ""},
      {"[[::1]]:53", true, ""},
      {"[]:53", true, ""},
      {"*:*", false, "0.0.0.0:0"},
      {"*:*", true, "[::]:0"},
      {"*.80", true, "[::]:80"},
      {" 10.0.0.1:8 ", false, "10.0.0.1:8"},
      {"10.0.0.1:65536", false, ""},
      {"10.0.0.1:-1", false, ""},
      {"10.0.0.1:0080", false, "10.0.0.1:80"},
      {"10.0.0.1", false, ""},
      {":80", false, ""},
      {".80", false, ""},
      {"", false, ""},
      {"host.example:80", false, ""},
      {"1.2.3.4%en0:80", false, ""},
  };
  for (const Case& c : cases) {
    auto got = parseEndpoint(c.text, c.v6);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when got holds
      // a value, so the dereference in it is never reached with an empty result.
      EXPECT_FALSE(got.has_value()) << c.text << " gave " << got->String();
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, ep(c.want)) << c.text;
    }
  }
}

// Mapped IPv4 addresses become plain IPv4. In the link-local range fe80 to febf, the second group
// is cleared when it holds a scope number, as in fe80:4::1, so that one address compares equal
// however it was printed. fe80:0:12:34::1 has a zero there and keeps its other groups, and
// fec0:4::1 lies just past the range and stays as it is.
TEST(NettopEndpoint, NormalizeAddr) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3"},       {"fe80::1%en0", "fe80::1"},     {"fe80:4::1", "fe80::1"},
      {"fe80:0:12:34::1", "fe80:0:12:34::1"}, {"febf:ff::1", "febf::1"},      {"fec0:4::1", "fec0:4::1"},
      {"2001:db8::1", "2001:db8::1"},        {"10.0.0.1", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    // The zone is already dropped here, so the "%en0" case shows only that normalizeAddr leaves
    // the remaining address alone.
    auto in = core::ParseAddrDropZone(c.in);
    ASSERT_TRUE(in.has_value()) << c.in;
    EXPECT_EQ(normalizeAddr(*in).String(), c.want) << c.in;
  }
}

// Units are powers of 1024 whether written KB, KiB or k, in either case: 1.5 KiB is 1536 and 2MB
// is 2 * 1048576 = 2097152. Fractions of a byte are cut off, so 2.75 gives 2 and 0.5 gives 0.
// Whatever cannot be read or does not fit gives 0, so a caller cannot tell it from a real zero.
// The largest 64-bit value must come out exact, which arithmetic in double would not manage.
TEST(NettopCount, Units) {
  struct Case {
    std::string cell;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"  ", 0},
      {"12", 12},
      {" 42 ", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},  // beyond 64 bits
      {"99999999999999999999999999999", 0},
      {"1.5 KiB", 1536},
      {"2MB", 2097152},
      {"1 k", 1024},
      {"3 b", 3},
      {"3B", 3},
      {"1.5 gib", 1610612736},
      {"2 T", 2199023255552},
      {"16777216 TiB", 0},  // 2^64 does not fit
      {"12 parsecs", 0},
      {"1.2.3 KB", 0},
      {".", 0},
      {"KB", 0},
      {"-5", 0},
      {"0.5", 0},
      {"2.75", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(parseCount(c.cell), c.want) << "'" << c.cell << "'";
}

// Spellings in camel case and in capitals with underscores must meet in one form. A new word
// starts at a capital after a small letter, at a run of separators or at a digit, but not at a
// letter after a digit, hence "x-9y". A run of capitals such as LISTEN stays one word, and rcvd is
// written out as received.
TEST(NettopState, Normalised) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Established", "established"}, {"SynSent", "syn-sent"},   {"SYN_SENT", "syn-sent"},
      {"CloseWait", "close-wait"},    {"FinWait2", "fin-wait-2"}, {"FIN_WAIT_2", "fin-wait-2"},
      {"Listen", "listen"},           {"LISTEN", "listen"},       {"SynRcvd", "syn-received"},
      {"SYN_RCVD", "syn-received"},   {"", ""},                   {"  ", ""},
      {"__Time--Wait__", "time-wait"}, {" Closed ", "closed"},    {"x9y", "x-9y"},
  };
  for (const Case& c : cases) EXPECT_EQ(normState(c.in), c.want) << c.in;
}

// Feeds lines and collects the completed samples.
std::vector<NettopSample> feedAll(NettopParser& p, const std::vector<std::string>& lines) {
  std::vector<NettopSample> out;
  for (const std::string& l : lines) {
    // Feed gives a null pointer until a line completes a sample. Moving the sample out takes its
    // rows away from the parser, which has to cope with that on the next sample. A sample still
    // open after the last line is not collected.
    if (auto s = p.Feed(l)) out.push_back(std::move(*s));
  }
  return out;
}

// With one header per sample, each header closes the sample before it, so three headers give two
// samples. The second header ends in a carriage return and a line feed and must still be
// recognised, or the first sample would run on into the next.
TEST(NettopParser, HeaderPerSample) {
  NettopParser p;
  auto samples = feedAll(p, {
                                "time,,interface,state,bytes_in,bytes_out,",
                                "12:00:00.1,Safari.500,,,1500,2100,",
                                "12:00:00.1,tcp4 192.168.1.2:50000<->17.0.0.1:443,en0,Established,1000,2000,",
                                "12:00:00.1,udp4 *:5353<->*:*,,,500,100,",
                                "12:00:00.1,mDNSResponder.412,,,0,0,",
                                "time,,interface,state,bytes_in,bytes_out,\r\n",
                                "12:00:01.1,Safari.500,,,1500,2100,",
                                "time,,interface,state,bytes_in,bytes_out,",
                                "12:00:02.1,Safari.500,,,1500,2100,",
                                "12:00:02.1,tcp4 192.168.1.2:50000<->17.0.0.1:443,en0,Established,7,8,",
                            });
  ASSERT_EQ(samples.size(), 2u);
  ASSERT_EQ(samples[0].rows.size(), 2u);
  SockRow want;
  want.pid = 500;
  want.name = "Safari";
  want.proto = core::Proto::kTCP;
  want.local = ep("192.168.1.2:50000");
  want.remote = ep("17.0.0.1:443");
  want.iface = "en0";
  want.state = "established";
  want.in = 1000;
  want.out = 2000;
  EXPECT_EQ(samples[0].rows[0], want);
  EXPECT_EQ(samples[0].rows[1].proto, core::Proto::kUDP);
  EXPECT_EQ(samples[0].rows[1].local, ep("0.0.0.0:5353"));
  EXPECT_EQ(samples[0].rows[1].state, "");
  EXPECT_EQ(samples[0].rows[1].in, 500u);
  // A sample with process lines only is completed empty; the last stays open.
  EXPECT_TRUE(samples[1].rows.empty());
  EXPECT_EQ(p.headers(), 3);
}

// With only one header at the start, the first process to come back marks the next sample. The
// second launchd.1 closes a sample of two rows and the third closes one with a single row. The
// surplus rx_dupe column must not shift the others, and process id 0 can own sockets.
TEST(NettopParser, NoHeaderPerSampleCutsAtRepeatedProcess) {
  NettopParser p;
  auto samples = feedAll(p, {
                                "time,,interface,state,bytes_in,bytes_out,rx_dupe,",
                                "t,launchd.1,,,0,0,0,",
                                "t,tcp4 127.0.0.1:1<->127.0.0.1:2,lo0,Established,1,2,0,",
                                "t,kernel_task.0,,,0,0,0,",
                                "t,udp6 *.5353<->*.*,,,3,4,0,",
                                "t,launchd.1,,,0,0,0,",
                                "t,tcp4 127.0.0.1:1<->127.0.0.1:2,lo0,Established,5,6,0,",
                                "t,launchd.1,,,0,0,0,",
                            });
  ASSERT_EQ(samples.size(), 2u);
  ASSERT_EQ(samples[0].rows.size(), 2u);
  EXPECT_EQ(samples[0].rows[1].pid, 0);
  EXPECT_EQ(samples[0].rows[1].local, ep("[::]:5353"));
  ASSERT_EQ(samples[1].rows.size(), 1u);
  EXPECT_EQ(samples[1].rows[0].in, 5u);
  EXPECT_EQ(p.headers(), 1);
}

// A line without bytes_out is no header, so it neither starts parsing nor adds to headers(). Of
// the three real headers, the first has no sample to close, the second closes the one with a
// single row, and the third follows directly on the second and yields nothing, as no process line
// came between them.
TEST(NettopParser, IgnoredLines) {
  NettopParser p;
  auto samples = feedAll(p, {
                                // Before any header: ignored, even a process line.
                                "t,Mail.1,,,0,0,",
                                "time,,state,bytes_in",  // not a header
                                "t,tcp4 1.1.1.1:1<->2.2.2.2:2,Established,1,",
                                "time,,interface,state,bytes_in,bytes_out,",
                                // A socket line before any process line of the sample.
                                "t,tcp4 1.1.1.1:1<->2.2.2.2:2,en0,Established,1,2,",
                                "t,a,b.123,,,0,0,",
                                // Fewer cells than the header: missing columns read as empty / 0.
                                "t,tcp4 1.1.1.1:1<->2.2.2.2:2,en0",
                                // Neither socket nor process lines: they end the process
                                // before them, so the socket line after them is nobody's.
                                "t,tcp4 [::1]:80<->x,en0,Established,1,2,",
                                "t,garbage,en0,Established,1,2,",
                                "   ",
                                "",
                                "t,tcp4 1.1.1.1:3<->2.2.2.2:4,en0,Established,1,2,",
                                "time,,interface,state,bytes_in,bytes_out,",
                                "time,,interface,state,bytes_in,bytes_out,",
                            });
  ASSERT_EQ(samples.size(), 1u);
  ASSERT_EQ(samples[0].rows.size(), 1u);
  EXPECT_EQ(samples[0].rows[0].pid, 123);
  EXPECT_EQ(samples[0].rows[0].name, "a,b");
  EXPECT_EQ(samples[0].rows[0].iface, "en0");
  EXPECT_EQ(samples[0].rows[0].state, "");
  EXPECT_EQ(samples[0].rows[0].in, 0u);
  EXPECT_EQ(p.headers(), 3);
}

// Once a second header has shown that headers separate the samples, a process line that comes back
// must no longer cut. Here Safari.412 appears twice in the second sample, and cutting there would
// part curl's socket from Safari's.
TEST(NettopParser, RepeatedProcessCutsNoSampleOnceHeadersDo) {
  NettopParser p;
  auto samples = feedAll(p, {
                                "time,,interface,state,bytes_in,bytes_out,",
                                "t,Safari.412,,,0,0,",
                                "t,tcp4 1.1.1.1:1<->2.2.2.2:2,en0,Established,1,2,",
                                "time,,interface,state,bytes_in,bytes_out,",
                                "t,Safari.412,,,0,0,",
                                "t,tcp4 1.1.1.1:1<->2.2.2.2:2,en0,Established,3,4,",
                                // A name with a line break prints the line again.
                                "t,a",
                                ",Safari.412",
                                ".700,,,0,0,",
                                "t,curl.800,,,0,0,",
                                "t,tcp4 1.1.1.1:5<->2.2.2.2:6,en0,Established,5,6,",
                                "time,,interface,state,bytes_in,bytes_out,",
                            });
  ASSERT_EQ(samples.size(), 2u);
  ASSERT_EQ(samples[1].rows.size(), 2u) << "the sample was cut short";
  EXPECT_EQ(samples[1].rows[0].pid, 412);
  EXPECT_EQ(samples[1].rows[1].pid, 800);
}

// Socket rows belong to the process whose line came before them, as the
// process table confirms it. Process names are chosen by whoever starts a
// program and nettop prints them as they are.
TEST(NettopParser, OwnersFollowTheProcessTable) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;   // after the header
    std::map<int, std::string> table;  // pid -> the name the process table knows
    std::vector<std::string> want;     // "pid name local->remote"
    // Rows that settleOwners removes because their owner was refuted. Sockets that follow a line
    // with no readable name never become rows, so they do not count here.
    size_t dropped;
    std::string header = "time,,interface,state,bytes_in,bytes_out,";
  };
  const std::string safari = "t,Safari.412,,,0,0,";
  const std::string safariSock = "t,tcp4 10.0.0.5:50412<->93.184.216.34:443,en0,Established,10,20,";
  const std::string safariRow = "412 Safari 10.0.0.5:50412->93.184.216.34:443";
  // In no case may this connection be listed under Safari: it either goes to the process that
  // opened it or disappears.
  const std::string evilSock = "t,tcp4 10.0.0.5:50669<->203.0.113.9:443,en0,Established,1,2,";
  const std::string evilRow = "10.0.0.5:50669->203.0.113.9:443";
  // A cell such as "tcp4 *.1<->*.669" reads both as a socket with remote port 669 and as process
  // 669 named "tcp4 *.1<->*". It becomes a process only if the table knows 669 by exactly that
  // name; otherwise it stays a socket of the process before it. After a blank line there is no
  // such process to fall back on, so with 702 known as "tmp" both that line and the socket below
  // it are dropped, which makes 2.
  const Case cases[] = {
      {"plain", {safari, safariSock}, {{412, "Safari"}}, {safariRow}, 0},
      {"a name that reads as a socket line",
       {safari, safariSock, "t,tcp4 *.1<->*.669,,,1,2,", evilSock},
       {{412, "Safari"}, {669, "tcp4 *.1<->*"}},
       {safariRow, "669 tcp4 *.1<->* " + evilRow},
       0},
      {"a socket line whose port names an unknown process",
       {safari, safariSock, "t,tcp4 *.1<->*.669,,,1,2,"},
       {{412, "Safari"}},
       {safariRow, "412 Safari 0.0.0.0:1->0.0.0.0:669"},
       0},
      {"a socket line whose port names another process",
       {safari, safariSock, "t,tcp4 *.1<->*.669,,,1,2,"},
       {{412, "Safari"}, {669, "launchd"}},
       {safariRow, "412 Safari 0.0.0.0:1->0.0.0.0:669"},
       0},
      {"a line break claiming another process's id",
       {safari, safariSock, "t,a", ",x.412", evilSock},
       {{412, "Safari"}, {700, "a"}},
       {safariRow},
       1},
      {"a line break claiming another process's id and name",
       {safari, safariSock, "t,a", ",Safari.412", ".700,,,0,0,", evilSock},
       {{412, "Safari"}, {700, "a"}},
       {safariRow},
       0},  // the line after the claim has no name: nothing follows it
      {"a line break ending in a process line of another name",
       {safari, safariSock, "t,a", ",b.700,,,0,0,", evilSock},
       {{412, "Safari"}, {700, "a"}},
       {safariRow},
       1},
      {"a line break before a socket line",
       {"Safari.412,,,0,0", "tcp4 10.0.0.5:50412<->93.184.216.34:443,en0,Established,10,20", "",
        "tcp4 *.1<->*.702,,,0,0", "tcp4 10.0.0.5:50669<->203.0.113.9:443,en0,Established,1,2"},
       {{412, "Safari"}, {702, "tmp"}},
       {safariRow},
       2,
       ",interface,state,bytes_in,bytes_out"},
      {"a line break before a socket line, with a time column",
       {safari, safariSock, "t,", "tcp4 *.1<->*.702,,,0,0,", evilSock},
       {{412, "Safari"}, {702, "tmp"}},
       {safariRow},
       0},
      {"a protocol not counted, port after a dot",
       {safari, safariSock, "t,quic4 192.168.1.5.50000<->17.1.1.1.443,en0,,5,5,",
        "t,tcp4 10.0.0.5:50413<->93.184.216.34:443,en0,Established,1,1,"},
       {{412, "Safari"}, {443, "launchd"}},
       {safariRow, "412 Safari 10.0.0.5:50413->93.184.216.34:443"},
       0},
      {"a protocol not counted, port after a colon",
       {safari, safariSock, "t,quic4 192.168.1.5:50000<->17.1.1.1:443,en0,,5,5,",
        "t,tcp4 10.0.0.5:50413<->93.184.216.34:443,en0,Established,1,1,"},
       {{412, "Safari"}},
       {safariRow, "412 Safari 10.0.0.5:50413->93.184.216.34:443"},
       0},
      {"a name that reads as a socket line of a protocol not counted",
       {safari, safariSock, "t,quic *.1<->*.669,,,1,2,", evilSock},
       {{412, "Safari"}, {669, "quic *.1<->*"}},
       {safariRow, "669 quic *.1<->* " + evilRow},
       0},
      {"a process the table does not know",
       {"t,curl.900,,,0,0,", evilSock},
       {},
       {"900 curl " + evilRow},
       0},
  };
  for (const Case& c : cases) {
    NettopParser p;
    // Two headers: nettop prints one per sample.
    std::vector<std::string> lines = {c.header, c.header};
    // The closing header added after the case's lines completes the sample; without it Feed would
    // never hand the rows out.
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    lines.push_back(c.header);
    auto samples = feedAll(p, lines);
    ASSERT_EQ(samples.size(), 1u) << c.name;
    const std::map<int, std::string> table = c.table;
    // Rows and owners belong together and must come from the same sample. The rows are changed in
    // place, and the result is the number dropped.
    size_t dropped = settleOwners(samples[0].rows, samples[0].owners, [&](int pid, std::string_view name) {
      auto it = table.find(pid);
      // Unknown is not the same as refuted. A plain process line keeps its sockets when the table
      // lacks the id, as curl.900 does, while an id that the table knows under another name loses
      // them, as x.412 does.
      if (it == table.end()) return Claim::kUnknown;
      return it->second == name ? Claim::kConfirmed : Claim::kRefuted;
    });
    std::vector<std::string> got;
    for (const SockRow& r : samples[0].rows) {
      got.push_back(fmt::format("{} {} {}->{}", r.pid, r.name, r.local.String(), r.remote.String()));
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

// The comma adds a cell to the process line only. The socket line after it has the normal number,
// so each line has to be fitted on its own.
TEST(NettopParser, NameWithCommasKeepsColumns) {
  NettopParser p;
  auto samples = feedAll(p, {
                                "time,,interface,state,bytes_in,bytes_out,",
                                "t,a,b.123,,,0,0,",
                                "t,tcp4 1.1.1.1:1<->2.2.2.2:2,en0,Listen,10,20,",
                                "time,,interface,state,bytes_in,bytes_out,",
                            });
  ASSERT_EQ(samples.size(), 1u);
  ASSERT_EQ(samples[0].rows.size(), 1u);
  EXPECT_EQ(samples[0].rows[0].name, "a,b");
  EXPECT_EQ(samples[0].rows[0].state, "listen");
  EXPECT_EQ(samples[0].rows[0].in, 10u);
  EXPECT_EQ(samples[0].rows[0].out, 20u);
}

// Junk of every kind must neither crash nor produce rows out of nothing.
TEST(NettopParser, BadInput) {
  NettopParser p;
  std::string binary;
  // 131 is odd, so every 256 steps run through all byte values once, including zero bytes and line
  // breaks.
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) & 0xff);
  // The entry with a zero byte passes its length, because a string built from the bare literal
  // would end at that byte. sizeof counts the closing zero too, hence the minus one. That byte
  // sits right after the port, so the line must be refused and not read as if it ended there.
  std::vector<std::string> junk = {
      binary,
      std::string(1 << 20, ','),
      std::string(1 << 20, 'x'),
      "time,,interface,state,bytes_in,bytes_out,",
      std::string(1 << 20, ','),
      "t,x.1,,,0,0,",
      "t,tcp4 1.2.3.4:80<->5.6.7.8:9,,,99999999999999999999999999,1e400,",
      "t,tcp4 [[[[<->]]]],en0,Established,1,2,",
      "t,tcp4 [1.2.3.4]:80<->[::1]:99999999999999999999,,,1,2,",
      std::string("t,tcp4 1.2.3.4:80<->5.6.7.8:9\0,,,1,2,", sizeof("t,tcp4 1.2.3.4:80<->5.6.7.8:9\0,,,1,2,") - 1),
      "t,x.1" + std::string(1 << 20, ','),
      "time,,bytes_in,bytes_out" + std::string(100000, ','),
      "t,x.2,,,",
      "t,tcp4 1.2.3.4:80<->5.6.7.8:9,,,5,6",
      "time,,interface,state,bytes_in,bytes_out,",
  };
  size_t rows = 0;
  for (const std::string& l : junk) {
    if (auto s = p.Feed(l)) rows += s->rows.size();
  }
  // Two socket lines are well formed: the one with unreadable counts (read
  // as 0) under "x.1", and the one under "x.2"; the huge header completes
  // the first sample and the last header the second.
  EXPECT_EQ(rows, 2u);
}

// The parser writes each sample over the storage of an earlier one. A caller
// that leaves the rows in place (reading them through the pointer) must see
// exactly what a caller that takes them away sees: no rows, names, states or
// interfaces left over from an earlier, larger sample.
TEST(NettopParser, ReusedStorageMatchesFreshRows) {
  // Samples of varying size without a header between them (cut where the
  // first process of each comes back), with many processes so the repeat
  // check grows.
  std::vector<std::string> lines = {"time,,interface,state,bytes_in,bytes_out,"};
  // Large samples alternate with small ones so that leftovers from a bigger sample would show. The
  // 0 gives a sample with one process and no sockets.
  const int sizes[] = {90, 3, 120, 0, 40, 1, 70};
  for (int round = 0; round < 7; ++round) {
    int procs = sizes[round];
    lines.push_back("t,Some Long Process Name.7000,,,0,0,");
    for (int p = 0; p < procs; ++p) {
      lines.push_back(fmt::format("t,{} process with a long name.{},,,0,0,", p, 100 + p));
      for (int k = 0; k <= (p + round) % 3; ++k) {
        std::string iface = (p + k) % 2 == 0 ? "en0" : "";
        std::string state = (p + k + round) % 3 == 0 ? "SynSent" : (p % 2 == 0 ? "Established" : "");
        lines.push_back(fmt::format("t,tcp4 10.0.{}.{}:{}<->17.0.0.{}:443,{},{},{},{},", round, p % 250,
                                    2000 + k, k + 1, iface, state, round * 10 + k, p));
      }
    }
  }
  // Each round opens with process 7000, whose return closes the round before. Nothing follows the
  // last round, so the first of these two lines joins it and the second, being a repeat, closes
  // it. That makes seven samples.
  lines.push_back("t,closing.1,,,0,0,");
  lines.push_back("t,closing.1,,,0,0,");

  NettopParser moved;
  std::vector<NettopSample> want = feedAll(moved, lines);
  NettopParser kept;
  std::vector<NettopSample> got;
  for (const std::string& l : lines) {
    // The copy is needed because the next samples are written over the same storage; keeping the
    // pointer would show later rows.
    if (const NettopSample* s = kept.Feed(l)) got.push_back(*s);  // a copy: the parser keeps its rows
  }
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(want.size(), 7u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].rows, want[i].rows) << "sample " << i;
    EXPECT_EQ(got[i].owners, want[i].owners) << "sample " << i;
  }
  EXPECT_TRUE(want[3].rows.empty());  // the round with no socket rows
  // Process p has (p + 2) % 3 + 1 sockets in this round, 2 on average, so 120 processes give 240.
  // Processes 0, 1 and 2 have 3, 1 and 2 of them, which makes row 5 the last one of process 2,
  // with id 102.
  EXPECT_EQ(want[2].rows.size(), 240u);
  EXPECT_EQ(want[2].rows[5].name, "2 process with a long name");
  EXPECT_EQ(want[2].rows[5].pid, 102);
}

// The parser remembers the socket cells it read, and the order they came
// in; sockets coming and going beyond what it keeps, coming back, and
// printed in another order, with some gone or new ones between them, must
// read as a fresh parse does.
TEST(NettopParser, RememberedSocketsReadAsFresh) {
  const std::string header = "time,,interface,state,bytes_in,bytes_out,";
  auto run = [](int first, int count) {
    std::vector<int> v;
    for (int i = first; i < first + count; ++i) v.push_back(i);
    return v;
  };
  // Sockets by number: 3,000 then 3,000 others (past what is kept for a
  // sample of that size), then the first again, then a mix.
  std::vector<std::vector<int>> samples = {run(0, 3000), run(3000, 3000), run(0, 3000), run(1500, 3000),
                                           run(0, 3000)};
  std::vector<int> reversed = run(0, 3000);
  std::reverse(reversed.begin(), reversed.end());
  samples.push_back(reversed);
  samples.push_back(run(0, 3000));
  // thinned keeps 2,000 of the 3,000 sockets. grown adds 30 numbered from 6000 upwards, which no
  // earlier sample used, so they cannot have been remembered.
  std::vector<int> thinned, grown, swapped = run(0, 3000);
  for (int i = 0; i < 3000; ++i) {
    if (i % 3 != 1) thinned.push_back(i);  // every third one gone
    grown.push_back(i);
    if (i % 100 == 0) grown.push_back(6000 + i);  // new ones between
  }
  // Exchanges neighbours, 0 with 1, 2 with 3 and so on, so that each socket comes one place away
  // from where the usual order has it. The bound i + 1 keeps the last exchange inside the vector.
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  for (const auto& v : {thinned, run(0, 3000), grown, swapped, run(0, 3000)}) samples.push_back(v);

  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> cells;
  for (const std::vector<int>& sample : samples) {
    lines.push_back(header);
    lines.push_back("t,App.300,,,0,0,");
    cells.emplace_back();
    for (int i : sample) {
      std::string cell = i % 2 == 0 ? fmt::format("tcp4 10.0.{}.{}:{}<->17.0.0.1:443", i / 250 % 250, i % 250, 1024 + i)
                                    : fmt::format("udp6 fe80::{:x}%en0.{}<->*.*", i, 1024 + i);
      lines.push_back("t," + cell + ",en0,,1,2,");
      // The cell is moved away only after the line above has copied its text.
      cells.back().push_back(std::move(cell));
    }
  }
  lines.push_back(header);
  NettopParser p;
  size_t n = 0;
  for (const std::string& l : lines) {
    const NettopSample* s = p.Feed(l);
    if (s == nullptr) continue;
    // Stops the test before cells[n] could be read past its end, should the parser hand out more
    // samples than were written.
    ASSERT_LT(n, cells.size());
    ASSERT_EQ(s->rows.size(), cells[n].size()) << "sample " << n;
    for (size_t i = 0; i < s->rows.size(); ++i) {
      // parseSocketName keeps no memory between calls here, so it serves as the reference: a
      // remembered result paired with the wrong cell shows up as a different endpoint.
      auto want = parseSocketName(cells[n][i]);
      ASSERT_TRUE(want.has_value()) << cells[n][i];
      EXPECT_EQ(s->rows[i].proto, want->proto) << cells[n][i];
      EXPECT_EQ(s->rows[i].local, want->local) << cells[n][i];
      EXPECT_EQ(s->rows[i].remote, want->remote) << cells[n][i];
    }
    ++n;
  }
  // Without this check, a parser that returned too few samples, or none, would pass.
  EXPECT_EQ(n, cells.size());
}

}  // namespace
}  // namespace rr::darwin

namespace rr::darwin {
namespace {

// Random lines built from the tokens the parsers look for: whatever comes
// out must be well formed.
TEST(NettopParser, RandomTokenSoup) {
  // The zero byte is built with a length, since the literal alone would make an empty string.
  const std::vector<std::string> tokens = {
      "tcp4 ", "udp46 ", "tcp6 ", "<->", "[", "]", ":", ".", ",", "*", "%en0", "\r", " ", "\t", "0", "1",
      "65535", "99999999999999999999", "fe80:", "::", "ffff", "127.0.0.1", "bytes_in", "bytes_out", "state",
      "interface", "time", "Listen", "x.12", "KiB", "\xff", std::string(1, '\0')};
  // The fixed start makes each run see the same lines, so a failure can be repeated. It must not
  // be zero: the shifts and exclusive ors below would then give zero for ever.
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  NettopParser p;
  size_t rows = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    int n = static_cast<int>(next() % 24);
    for (int k = 0; k < n; ++k) line += tokens[next() % tokens.size()];
    // Every fiftieth line is a proper header, beginning with the first, so that the soup in
    // between is really parsed and samples keep being completed.
    if (i % 50 == 0) line = "time,,interface,state,bytes_in,bytes_out,";
    if (auto s = p.Feed(line)) {
      // With every process unknown, no owner is refuted, so the checks below see the rows as the
      // parser made them.
      settleOwners(s->rows, s->owners, [](int, std::string_view) { return Claim::kUnknown; });
      for (const SockRow& r : s->rows) {
        ++rows;
        EXPECT_GE(r.pid, 0);
        EXPECT_TRUE(r.local.IsValid());
        EXPECT_TRUE(r.remote.IsValid());
        EXPECT_TRUE(r.proto == core::Proto::kTCP || r.proto == core::Proto::kUDP);
        EXPECT_TRUE(r.local.Address().Zone().empty());
      }
    }
  }
  // 20,000 lines with a header at every fiftieth make 400. More are possible, because the tokens
  // can form a header by chance.
  EXPECT_GE(p.headers(), 400);
  // The number of rows depends on the mix of tokens, so it is recorded in the test report and not
  // checked.
  RecordProperty("rows", static_cast<int>(rows));
}

}  // namespace
}  // namespace rr::darwin
