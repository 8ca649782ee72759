/*
 * Feeds hand-made socket rows to a Tracker, one update per observation, and checks the flows it
 * keeps and the samples it returns. Rows with the same protocol and endpoints form one flow with a
 * member per process, and traffic is the growth of a member's counters since they were last
 * stored. Flags and earlier updates decide whether a new socket's counters are traffic or a
 * starting point. A flow that misses two updates in a row gives a closing sample. The last tests
 * compare the lookup with the flows over many rounds, and reused results with fresh ones.
 */
#include "monitor/tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace rr::monitor {
namespace {

using core::Direction;
using core::FlowSample;
using core::Proto;

core::AddrPort ep(const std::string& text) {
  auto p = core::ParseAddrPort(text);
  EXPECT_TRUE(p.has_value()) << text;
  return p.value_or(core::AddrPort());
}

SockRow row(int pid, Proto proto, const std::string& local, const std::string& remote, const std::string& state,
            uint64_t in = 0, uint64_t out = 0) {
  SockRow r;
  r.pid = pid;
  r.name = "p" + std::to_string(pid);
  r.proto = proto;
  r.local = ep(local);
  r.remote = ep(remote);
  r.state = state;
  r.in = in;
  r.out = out;
  return r;
}

core::FlowKey key(Proto proto, const std::string& local, const std::string& remote) {
  return core::FlowKey{proto, ep(local), ep(remote)};
}

// A lookup that gives processes 100-199 a path and records its calls.
struct Lookup {
  std::vector<std::pair<int, std::string>> calls;
  // Pids outside 100 to 199 stay without a path, like a process that can just be named, and their
  // key is then "name:p300" or the like.
  core::Proc operator()(int pid, std::string_view name) {
    calls.emplace_back(pid, std::string(name));
    core::Proc p;
    p.pid = pid;
    p.name = std::string(name);
    if (pid >= 100 && pid < 200) p.path = "/apps/" + std::string(name);
    return p;
  }
};

// The flags say, in order, that rows carry byte counters, that this is the first sample of a
// nettop run, and that it is the initial listing without counters. When the tracker is new, either
// kind of first update marks its flows as preexisting.
constexpr UpdateFlags kNettopFirst{true, true, false};
constexpr UpdateFlags kNettop{true, false, false};
constexpr UpdateFlags kLsof{false, false, false};
constexpr UpdateFlags kLsofInitial{false, false, true};

class TrackerTest : public ::testing::Test {
 protected:
  // The result is copied, so r outlives the next update. The flow pointers inside still lead into
  // t_, so setting askChecked through them changes the tracker's own flow.
  UpdateResult update(const std::vector<SockRow>& rows, UpdateFlags flags) {
    return t_.update(rows, flags,
                     [this](int pid, std::string_view name, core::Proc& out) { out = lookup_(pid, name); });
  }
  Tracker t_;
  Lookup lookup_;
};

const std::string kLocal = "192.168.1.2:50000";
const std::string kRemote = "17.0.0.1:443";

TEST_F(TrackerTest, FirstSampleIsABaseline) {
  auto r = update({row(100, Proto::kTCP, kLocal, kRemote, "established", 1000000, 2000000)}, kNettopFirst);
  ASSERT_EQ(r.samples.size(), 1u);
  // The million bytes counted before the first sample are just the starting point. The next sample
  // then gives 1100000 - 1000000 = 100000.
  EXPECT_EQ(r.samples[0].inDelta, 0u);
  EXPECT_EQ(r.samples[0].outDelta, 0u);
  EXPECT_TRUE(r.unchecked.empty());  // pre-existing flows need no question
  ASSERT_EQ(r.created.size(), 1u);
  EXPECT_TRUE(r.created[0]->preexisting);
  EXPECT_TRUE(r.changed);

  r = update({row(100, Proto::kTCP, kLocal, kRemote, "established", 1100000, 2000000)}, kNettop);
  ASSERT_EQ(r.samples.size(), 1u);
  const FlowSample& s = r.samples[0];
  EXPECT_EQ(s.inDelta, 100000u);
  EXPECT_EQ(s.outDelta, 0u);
  EXPECT_EQ(s.key, key(Proto::kTCP, kLocal, kRemote));
  EXPECT_EQ(s.proc.path, "/apps/p100");
  EXPECT_EQ(s.state, "established");
  EXPECT_FALSE(s.closed || s.hasTotals || s.preExisting);
  EXPECT_EQ(s.inTotal, 0u);
  // Growing counters alone do not set changed, which here follows flows and their members coming
  // and going.
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(r.created.empty());
}

TEST_F(TrackerTest, SocketFirstSeenAfterTheBaselineCountsWhole) {
  update({row(100, Proto::kTCP, kLocal, kRemote, "established", 10, 10)}, kNettopFirst);
  auto r = update({row(100, Proto::kTCP, kLocal, kRemote, "established", 10, 10),
                   row(101, Proto::kTCP, "10.0.0.2:6000", kRemote, "syn-sent", 5000, 7)},
                  kNettop);
  ASSERT_EQ(r.samples.size(), 2u);
  // The socket appeared after the baseline, so there is nothing to subtract and its 5000 bytes all
  // count.
  EXPECT_EQ(r.samples[1].inDelta, 5000u);
  EXPECT_EQ(r.samples[1].outDelta, 7u);
  ASSERT_EQ(r.unchecked.size(), 1u);
  EXPECT_EQ(r.unchecked[0]->key, key(Proto::kTCP, "10.0.0.2:6000", kRemote));
  EXPECT_FALSE(r.unchecked[0]->preexisting);
  // Once the ask logic is done with it, it is no longer unchecked.
  r.unchecked[0]->askChecked = true;
  r = update({row(101, Proto::kTCP, "10.0.0.2:6000", kRemote, "established", 5000, 7)}, kNettop);
  EXPECT_TRUE(r.unchecked.empty());
}

TEST_F(TrackerTest, CounterResets) {
  struct Case {
    std::string name;
    std::vector<SockRow> before, after;
    uint64_t wantIn;
  };
  // With the same number of rows a lower counter means a restart, so all 300 bytes are new. With
  // two rows, 3000 + 2000 falls to 300 because one socket left; how much of that is new cannot be
  // told, so it counts as 0.
  const Case cases[] = {
      {"restart with the same rows",
       {row(100, Proto::kTCP, kLocal, kRemote, "", 5000, 0)},
       {row(100, Proto::kTCP, kLocal, kRemote, "", 300, 0)},
       300},
      {"one of two sockets went away",
       {row(100, Proto::kTCP, kLocal, kRemote, "", 3000, 0), row(100, Proto::kTCP, kLocal, kRemote, "", 2000, 0)},
       {row(100, Proto::kTCP, kLocal, kRemote, "", 300, 0)},
       0},
      {"growth", {row(100, Proto::kTCP, kLocal, kRemote, "", 5000, 0)}, {row(100, Proto::kTCP, kLocal, kRemote, "", 5001, 0)}, 1},
  };
  for (const Case& c : cases) {
    Tracker t;
    Lookup l;
    auto lookup = [&](int pid, std::string_view name, core::Proc& out) { out = l(pid, name); };
    t.update(c.before, kNettopFirst, lookup);
    auto r = t.update(c.after, kNettop, lookup);
    ASSERT_EQ(r.samples.size(), 1u) << c.name;
    EXPECT_EQ(r.samples[0].inDelta, c.wantIn) << c.name;
  }
}

TEST_F(TrackerTest, SharedSocketSumsMembers) {
  update({row(100, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", "", 100, 100)}, kNettopFirst);
  // A second process shows the same socket: one flow, two members.
  auto r = update({row(100, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", "", 150, 100),
                   row(101, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", "", 40, 5)},
                  kNettop);
  ASSERT_EQ(r.samples.size(), 1u);
  // Members are measured against themselves: process 100 grew from 100 to 150, and process 101 is
  // new and counts its 40 whole.
  EXPECT_EQ(r.samples[0].inDelta, 50u + 40u);
  EXPECT_EQ(r.samples[0].outDelta, 5u);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(t_.flows().begin()->second.members.size(), 2u);

  r = update({row(100, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", "", 160, 100),
              row(101, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", "", 45, 5)},
             kNettop);
  EXPECT_EQ(r.samples[0].inDelta, 15u);
  EXPECT_FALSE(r.changed);

  // The second process goes away.
  r = update({row(100, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", "", 170, 100)}, kNettop);
  // Keeping members apart matters here: the sum falls from 160 + 45 = 205 to 170, which would look
  // like a reset, but process 100 went from 160 to 170.
  EXPECT_EQ(r.samples[0].inDelta, 10u);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(t_.flows().begin()->second.members.size(), 1u);
}

TEST_F(TrackerTest, HandedOverSocketKeepsItsBaseline) {
  update({row(100, Proto::kTCP, kLocal, kRemote, "established", 1000, 1000)}, kNettopFirst);
  // The socket changed hands but its counters went on. The new member takes over the old one's
  // baseline, so 1100 - 1000 = 100 is counted and not the whole 1100.
  auto r = update({row(200, Proto::kTCP, kLocal, kRemote, "established", 1100, 1000)}, kNettop);
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_EQ(r.samples[0].inDelta, 100u);
  EXPECT_EQ(r.samples[0].outDelta, 0u);
  EXPECT_EQ(r.samples[0].proc.pid, 200);
  EXPECT_TRUE(r.changed);
  const Flow& f = t_.flows().begin()->second;
  EXPECT_EQ(f.pid, 200);
  ASSERT_EQ(f.members.size(), 1u);
  EXPECT_EQ(f.members.begin()->first, 200);
}

TEST_F(TrackerTest, ClosesAfterTwoMisses) {
  auto tcp = row(100, Proto::kTCP, kLocal, kRemote, "established", 10, 20);
  auto other = row(101, Proto::kUDP, "10.0.0.1:53", "10.0.0.2:53", "", 1, 1);
  update({tcp, other}, kNettopFirst);
  auto r = update({other}, kNettop);
  ASSERT_EQ(r.samples.size(), 1u);  // missing once: kept, no sample
  EXPECT_EQ(t_.flows().size(), 2u);
  r = update({other}, kLsof);  // lsof observations count too
  ASSERT_EQ(r.samples.size(), 2u);
  const FlowSample& closed = r.samples[1];
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.key, key(Proto::kTCP, kLocal, kRemote));
  // A closing sample has no row to count from, so its deltas are 0, while state and process are
  // the last known ones.
  EXPECT_EQ(closed.inDelta, 0u);
  EXPECT_EQ(closed.outDelta, 0u);
  EXPECT_EQ(closed.state, "established");
  EXPECT_EQ(closed.proc.pid, 100);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(t_.flows().size(), 1u);

  // Seen again later: a new flow whose whole counters are new traffic.
  r = update({other, tcp}, kNettop);
  ASSERT_EQ(r.created.size(), 1u);
  EXPECT_EQ(r.samples[1].inDelta, 10u);

  // A miss between two sightings resets the count.
  update({other}, kNettop);
  update({other, tcp}, kNettop);
  r = update({other}, kNettop);
  // This is the first miss since the last sighting, so the single sample is for the other socket
  // and no closing one comes.
  EXPECT_EQ(r.samples.size(), 1u);
}

TEST_F(TrackerTest, ClosedFlowsComeLastInKeyOrder) {
  std::vector<SockRow> rows = {
      row(1, Proto::kUDP, "10.0.0.1:5", "0.0.0.0:0", ""),   row(1, Proto::kTCP, "[::1]:5", "[::1]:6", ""),
      row(1, Proto::kTCP, "10.0.0.1:7", "10.0.0.9:1", ""), row(1, Proto::kTCP, "10.0.0.1:7", "10.0.0.8:1", ""),
      row(1, Proto::kTCP, "9.0.0.1:80", "10.0.0.8:1", ""),
  };
  update(rows, kLsofInitial);
  update({}, kLsof);
  auto r = update({}, kLsof);
  std::vector<std::string> got;
  for (const FlowSample& s : r.samples) {
    EXPECT_TRUE(s.closed);
    got.push_back(std::string(core::ProtoString(s.key.proto)) + " " + s.key.local.String() + " " + s.key.remote.String());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"tcp 9.0.0.1:80 10.0.0.8:1", "tcp 10.0.0.1:7 10.0.0.8:1",
                                            "tcp 10.0.0.1:7 10.0.0.9:1", "tcp [::1]:5 [::1]:6",
                                            "udp 10.0.0.1:5 0.0.0.0:0"}));
}

TEST(CompareKeys, Order) {
  struct Case {
    core::FlowKey a, b;
    int want;
  };
  const Case cases[] = {
      {key(Proto::kTCP, "9.9.9.9:9", "9.9.9.9:9"), key(Proto::kUDP, "1.1.1.1:1", "1.1.1.1:1"), -1},
      {key(Proto::kTCP, "1.1.1.1:1", "9.9.9.9:9"), key(Proto::kTCP, "1.1.1.1:2", "1.1.1.1:1"), -1},
      {key(Proto::kTCP, "255.255.255.255:9", "1.1.1.1:1"), key(Proto::kTCP, "[::]:1", "1.1.1.1:1"), -1},
      {key(Proto::kTCP, "1.1.1.1:1", "1.1.1.2:1"), key(Proto::kTCP, "1.1.1.1:1", "1.1.1.1:2"), 1},
      {key(Proto::kUDP, "1.1.1.1:1", "1.1.1.1:1"), key(Proto::kUDP, "1.1.1.1:1", "1.1.1.1:1"), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compareKeys(c.a, c.b), c.want);
    // Swapping the sides must flip the sign, or a sort by this order would not be well defined.
    EXPECT_EQ(compareKeys(c.b, c.a), -c.want);
  }
  EXPECT_LT(compareAddrPort(core::AddrPort(), ep("0.0.0.0:0")), 0);
}

TEST_F(TrackerTest, LocalPortZeroNeverBecomesAFlow) {
  auto r = update({row(100, Proto::kUDP, "0.0.0.0:0", "0.0.0.0:0", "", 5, 5),
                   row(100, Proto::kTCP, "10.0.0.1:0", "10.0.0.2:80", "syn-sent", 5, 5)},
                  kNettop);
  // Rows with local port 0 are dropped before they can make a flow, and their bytes with them,
  // even for TCP with a real peer.
  EXPECT_TRUE(r.samples.empty());
  EXPECT_TRUE(t_.flows().empty());
  EXPECT_FALSE(r.changed);
}

TEST_F(TrackerTest, Direction) {
  struct Case {
    std::string name;
    std::vector<SockRow> rows;
    core::FlowKey key;
    Direction want;
  };
  // A TCP flow is inbound when it listens or when its local port has a TCP listener. In the second
  // case the listener's row comes after the connection's, so listening ports must be known before
  // directions are set. A TCP listener does not make UDP on the same port number inbound.
  const Case cases[] = {
      {"listener", {row(100, Proto::kTCP, "0.0.0.0:8080", "0.0.0.0:0", "listen")},
       key(Proto::kTCP, "0.0.0.0:8080", "0.0.0.0:0"), Direction::kIn},
      {"accepted on a listening port",
       {row(100, Proto::kTCP, "10.0.0.1:8080", "10.0.0.9:5000", "established"),
        row(100, Proto::kTCP, "0.0.0.0:8080", "0.0.0.0:0", "listen")},
       key(Proto::kTCP, "10.0.0.1:8080", "10.0.0.9:5000"), Direction::kIn},
      {"outgoing", {row(100, Proto::kTCP, "10.0.0.1:50000", "10.0.0.9:8080", "established")},
       key(Proto::kTCP, "10.0.0.1:50000", "10.0.0.9:8080"), Direction::kOut},
      {"udp on a port that tcp listens on",
       {row(100, Proto::kUDP, "10.0.0.1:8080", "10.0.0.9:5000", ""),
        row(100, Proto::kTCP, "0.0.0.0:8080", "0.0.0.0:0", "listen")},
       key(Proto::kUDP, "10.0.0.1:8080", "10.0.0.9:5000"), Direction::kOut},
      {"udp in listen state", {row(100, Proto::kUDP, "0.0.0.0:53", "0.0.0.0:0", "listen")},
       key(Proto::kUDP, "0.0.0.0:53", "0.0.0.0:0"), Direction::kIn},
  };
  for (const Case& c : cases) {
    Tracker t;
    t.update(c.rows, kNettop, nullptr);
    ASSERT_EQ(t.flows().count(c.key), 1u) << c.name;
    EXPECT_EQ(t.flows().at(c.key).dir, c.want) << c.name;
  }
  // The direction is fixed when the flow is created.
  Tracker t;
  auto conn = row(100, Proto::kTCP, "10.0.0.1:8080", "10.0.0.9:5000", "established");
  t.update({conn}, kNettop, nullptr);
  t.update({conn, row(100, Proto::kTCP, "0.0.0.0:8080", "0.0.0.0:0", "listen")}, kNettop, nullptr);
  // The same two rows in a single update gave kIn above; here the listener came one update later.
  EXPECT_EQ(t.flows().at(key(Proto::kTCP, "10.0.0.1:8080", "10.0.0.9:5000")).dir, Direction::kOut);
}

TEST_F(TrackerTest, LsofRowsKeepFlowsAliveWithoutBytes) {
  update({row(100, Proto::kTCP, kLocal, kRemote, "ESTABLISHED", 0, 0)}, kLsofInitial);
  ASSERT_TRUE(t_.flows().begin()->second.preexisting);
  // The first nettop sample is a baseline; lsof never touched the counters.
  auto r = update({row(100, Proto::kTCP, kLocal, kRemote, "established", 700, 800)}, kNettopFirst);
  // The flow is known but its member has no counters yet, so 700 is stored as the baseline and
  // nothing is counted.
  EXPECT_EQ(r.samples[0].inDelta, 0u);
  r = update({row(100, Proto::kTCP, kLocal, kRemote, "", 0, 0)}, kLsof);
  // Had the zeros of the lsof row been stored, the next sample would count 750 and not 750 - 700 =
  // 50.
  EXPECT_EQ(r.samples[0].inDelta, 0u);
  EXPECT_EQ(r.samples[0].state, "established");  // an empty TCP state keeps the old one
  r = update({row(100, Proto::kTCP, kLocal, kRemote, "established", 750, 800)}, kNettop);
  EXPECT_EQ(r.samples[0].inDelta, 50u);
}

TEST_F(TrackerTest, LaterRunsAreBaselinesOnlyForNewSockets) {
  update({row(100, Proto::kTCP, kLocal, kRemote, "", 100, 100)}, kNettopFirst);
  // nettop restarted: known sockets keep counting, new ones are a baseline
  // but not pre-existing (monitoring had started).
  auto r = update({row(100, Proto::kTCP, kLocal, kRemote, "", 150, 100),
                   row(101, Proto::kTCP, "10.0.0.3:1234", kRemote, "", 9000, 9000)},
                  kNettopFirst);
  ASSERT_EQ(r.samples.size(), 2u);
  // A baseline applies to members without stored counters: the known socket still counts 150 - 100
  // = 50, the new one none of its 9000.
  EXPECT_EQ(r.samples[0].inDelta, 50u);
  EXPECT_EQ(r.samples[1].inDelta, 0u);
  ASSERT_EQ(r.created.size(), 1u);
  EXPECT_FALSE(r.created[0]->preexisting);
}

TEST_F(TrackerTest, StateInterfaceAndFlags) {
  update({row(100, Proto::kUDP, "10.0.0.1:5000", "10.0.0.2:53", "bound", 0, 0)}, kNettop);
  SockRow again = row(100, Proto::kUDP, "10.0.0.1:5000", "10.0.0.2:53", "", 0, 0);
  again.iface = "en0";
  auto r = update({again}, kNettop);
  EXPECT_EQ(r.samples[0].state, "");  // an empty UDP state clears it
  EXPECT_EQ(r.samples[0].interface, "en0");
  again.iface = "";
  r = update({again}, kNettop);
  EXPECT_EQ(r.samples[0].interface, "en0");  // an empty interface keeps the old one
  const Flow& f = t_.flows().begin()->second;
  EXPECT_FALSE(f.unconnected);
  EXPECT_FALSE(f.listen);
  EXPECT_EQ(f.name, "p100");
  // The lookup got each member's id and name.
  EXPECT_EQ(lookup_.calls.back(), (std::pair<int, std::string>{100, "p100"}));
}

TEST_F(TrackerTest, ProcSockets) {
  SockRow pathless = row(300, Proto::kTCP, "10.0.0.1:9000", "10.0.0.7:1", "established");
  update({
             row(100, Proto::kTCP, "0.0.0.0:8080", "0.0.0.0:0", "listen"),
             row(100, Proto::kTCP, "10.0.0.1:8080", "10.0.0.9:5000", "established"),
             row(100, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", ""),
             row(300, Proto::kUDP, "0.0.0.0:5353", "0.0.0.0:0", ""),
             row(300, Proto::kUDP, "10.0.0.1:6000", "10.0.0.2:53", ""),
             pathless,
             row(150, Proto::kTCP, "[::1]:9000", "[::1]:9001", "established"),
         },
         kNettop);
  auto got = t_.procSockets();
  // Seven rows give three entries: sockets are grouped by process and ordered by pid, so 150 comes
  // second though its row is last.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].proc.pid, 100);
  EXPECT_EQ(got[0].key, "/apps/p100");
  // The listener and the accepted connection share local port 8080, so their uses are joined in
  // one entry with both bits set.
  EXPECT_EQ(got[0].tcp, (std::map<uint16_t, PortUse>{{8080, useListen | useConnected}}));
  EXPECT_EQ(got[0].udp, (std::map<uint16_t, PortUse>{{5353, useUnconnected}}));
  EXPECT_EQ(got[1].proc.pid, 150);
  EXPECT_EQ(got[1].tcp, (std::map<uint16_t, PortUse>{{9000, useConnected}}));
  EXPECT_EQ(got[2].proc.pid, 300);
  EXPECT_EQ(got[2].key, "name:p300");
  // The unconnected socket on 5353 is one flow with two members, and both processes have to report
  // it.
  EXPECT_EQ(got[2].udp, (std::map<uint16_t, PortUse>{{5353, useUnconnected}, {6000, useConnected}}));
  EXPECT_EQ(got[2].tcp, (std::map<uint16_t, PortUse>{{9000, useConnected}}));
}

TEST(TrackerDelta, Table) {
  struct Case {
    std::string name;
    Member m;
    int rows;
    uint64_t in, out;
    bool counters, baseline;
    uint64_t wantIn, wantOut;
    bool wantRaw;
  };
  // A fall in one counter restarts both: in goes from 5 to 2 and out from 5 to 9, and the result
  // is 2 and 9, not 2 and 4. With fewer rows the same numbers give 0 and 0. In a baseline a member
  // with stored counters still gives 7 - 5 = 2.
  const Case cases[] = {
      {"no counters", {{}, 1, 5, 5, true}, 1, 100, 100, false, false, 0, 0, true},
      {"growth", {{}, 1, 5, 5, true}, 1, 8, 5, true, false, 3, 0, true},
      {"restart", {{}, 1, 5, 5, true}, 1, 2, 9, true, false, 2, 9, true},
      {"fewer rows", {{}, 2, 5, 5, true}, 1, 2, 9, true, false, 0, 0, true},
      {"fresh in a baseline", {}, 1, 7, 7, true, true, 0, 0, true},
      {"fresh", {}, 1, 7, 7, true, false, 7, 7, true},
      {"known in a baseline", {{}, 1, 5, 5, true}, 1, 7, 7, true, true, 2, 2, true},
  };
  for (const Case& c : cases) {
    // delta updates the member it is given, so it works on a copy and c.m keeps the values to
    // compare with.
    Member m = c.m;
    auto [in, out] = Tracker::delta(m, c.rows, c.in, c.out, c.counters, c.baseline);
    EXPECT_EQ(in, c.wantIn) << c.name;
    EXPECT_EQ(out, c.wantOut) << c.name;
    EXPECT_EQ(m.hasRaw, c.wantRaw) << c.name;
    if (c.counters) {
      // The new counters and row count are stored even when the result is 0, so that the next
      // delta starts from them.
      EXPECT_EQ(m.rawIn, c.in) << c.name;
      EXPECT_EQ(m.rows, c.rows) << c.name;
    } else {
      EXPECT_EQ(m.rawIn, c.m.rawIn) << c.name;  // untouched
    }
  }
}

// A deterministic set of keys going and coming back: the tracker's flow
// lookup must agree with its flows after every update (flows grow, are
// closed in arbitrary order, and return), and every present key must give
// exactly one sample.
TEST(TrackerChurn, LookupAgreesWithFlows) {
  constexpr int kKeys = 700;
  std::vector<core::FlowKey> keys;
  std::vector<SockRow> all;
  for (int i = 0; i < kKeys; ++i) {
    Proto proto = i % 3 == 0 ? Proto::kUDP : Proto::kTCP;
    // Addresses repeat but the port 1000 + i does not, so keys are unique, and no local port is 0,
    // which the tracker would drop.
    std::string local = fmt::format("10.{}.{}.1:{}", i % 7, i % 11, 1000 + i);
    std::string remote = i % 5 == 0 ? "[2001:db8::1]:53" : fmt::format("17.0.{}.{}:443", i % 13, i % 17);
    if (i % 5 == 0) local = fmt::format("[2001:db8::{:x}]:{}", i, 1000 + i);
    all.push_back(row(100 + i % 40, proto, local, remote, "established", 0, 0));
    keys.push_back(core::FlowKey{proto, all.back().local, all.back().remote});
  }
  Tracker t;
  uint64_t rng = 12345;
  auto next = [&rng] {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, which the small remainders
    // taken below would show, so the upper 31 bits are used.
    return rng >> 33;
  };
  std::vector<int> lastSeen(kKeys, -100);
  for (int round = 0; round < 40; ++round) {
    // Rounds alternate between most keys and few, so many flows close at once.
    uint64_t keepOutOf = round % 4 == 3 ? 10 : 2;
    std::vector<SockRow> rows;
    std::vector<bool> present(kKeys, false);
    for (int i = 0; i < kKeys; ++i) {
      // About one key in ten is present in rounds 3, 7, 11 and so on, and about half of them in
      // the others.
      if (next() % keepOutOf == 0) {
        rows.push_back(all[i]);
        present[i] = true;
      }
    }
    auto& res = t.update(rows, round == 0 ? kNettopFirst : kNettop, nullptr);
    size_t open = 0;
    for (int i = 0; i < kKeys; ++i) {
      // With a limit of two misses, a key last seen in round 5 is still open in round 6 and closed
      // in round 7.
      if (present[i]) lastSeen[i] = round;
      // A flow closes after missing two consecutive observations.
      bool wantOpen = lastSeen[i] >= 0 && round - lastSeen[i] < Tracker::kCloseAfter;
      Flow* f = t.find(keys[i]);
      ASSERT_EQ(f != nullptr, wantOpen) << "round " << round << " key " << i;
      ASSERT_EQ(t.flows().count(keys[i]), wantOpen ? 1u : 0u);
      if (f != nullptr) {
        EXPECT_EQ(f->key, keys[i]);
        // find must lead to the flow stored in the map itself, not to one left behind when flows
        // closed and the lookup changed.
        EXPECT_EQ(f, &t.flows().at(keys[i]));
        ++open;
      }
    }
    EXPECT_EQ(t.flows().size(), open);
    // The loop below indexes the samples by row, so too few of them must stop the test here.
    ASSERT_GE(res.samples.size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      EXPECT_EQ(res.samples[k].key, (core::FlowKey{rows[k].proto, rows[k].local, rows[k].remote}));
      EXPECT_FALSE(res.samples[k].closed);
    }
    for (size_t k = rows.size(); k < res.samples.size(); ++k) EXPECT_TRUE(res.samples[k].closed);
  }
}

// The tracker writes each result over the previous one. Leaving the samples
// in place must give what a caller who takes them away gets (fresh samples):
// no flag, count, process or text left over from an earlier sample.
TEST(TrackerReuse, ResultsMatchFreshSamples) {
  auto lookup = [](int pid, std::string_view name, core::Proc& out) {
    // The target is cleared first, as it may hold an earlier process. An odd pid sets no path and
    // would otherwise pass on a stale one.
    out = core::Proc{};
    out.pid = pid;
    out.name.assign(name);
    // Even pids get a path and multiples of three a user, so samples differ in which fields are
    // filled and a leftover would show.
    if (pid % 2 == 0) out.path = fmt::format("/Applications/A rather long application name {}.app", pid);
    if (pid % 3 == 0) out.user = "someone-with-a-long-user-name";
  };
  // The number of samples goes 3, 1, 3, 3, 1, 3, 1, so reused storage both shrinks and grows.
  // Closing samples land in places that held live rows before: 101 and 102 miss steps 1 and 2,
  // counted from 0, and close in step 2.
  const std::vector<std::vector<SockRow>> steps = {
      {row(100, Proto::kTCP, "10.0.0.1:1000", "17.0.0.1:443", "established", 10, 20),
       row(101, Proto::kUDP, "10.0.0.1:53", "0.0.0.0:0", "", 5, 5),
       row(102, Proto::kTCP, "10.0.0.1:1002", "17.0.0.2:443", "syn-sent", 1, 1)},
      {row(100, Proto::kTCP, "10.0.0.1:1000", "17.0.0.1:443", "established", 15, 20)},
      {row(100, Proto::kTCP, "10.0.0.1:1000", "17.0.0.1:443", "established", 15, 25)},  // two close
      {row(103, Proto::kTCP, "10.0.0.1:1003", "17.0.0.3:443", "", 7, 8),
       row(104, Proto::kUDP, "10.0.0.1:1004", "17.0.0.4:53", "", 9, 9),
       row(105, Proto::kTCP, "10.0.0.1:1005", "17.0.0.5:443", "listen", 0, 0)},
      {},
      {},  // all close
      {row(106, Proto::kTCP, "10.0.0.1:1006", "17.0.0.6:443", "established", 100, 200)},
  };
  Tracker kept, moved;
  for (size_t i = 0; i < steps.size(); ++i) {
    UpdateFlags flags = i == 0 ? kNettopFirst : kNettop;
    // Moving the samples out makes this tracker's next update start without them. The other
    // tracker is read through a reference and keeps its samples to write over.
    std::vector<FlowSample> fresh = std::move(moved.update(steps[i], flags, lookup).samples);
    const UpdateResult& res = kept.update(steps[i], flags, lookup);
    EXPECT_EQ(res.samples, fresh) << "step " << i;
  }
  // A spot check that the steps did what they are meant to.
  const UpdateResult& last = kept.update({}, kNettop, lookup);
  // The flow of the last step has been missed once, so there is neither a live sample nor a
  // closing one yet.
  EXPECT_TRUE(last.samples.empty());
}

}  // namespace
}  // namespace rr::monitor
