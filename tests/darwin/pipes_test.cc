// Dummynet pipes: merged limits, wanted pipes, the numbering plan across a
// sequence of policies, and the dnctl words.
#include "darwin/pipes.h"

#include <gtest/gtest.h>

#include "pf_fixture.h"

namespace rr::darwin {
namespace {

using testing::byName;
using testing::byPath;

// Builds one limit. Rates are in bytes per second, and 0 leaves that direction without a limit. An
// empty match stands for the whole machine.
core::Limit limit(core::AppMatch app, uint64_t in, uint64_t out, bool perConn = false) {
  core::Limit l;
  l.app = std::move(app);
  l.in = in;
  l.out = out;
  l.perConn = perConn;
  return l;
}

// The id decides which limits are merged, so case, doubled slashes and a trailing slash must not
// make two ids for one path. When a match has both a path and a name, the path alone forms the id.
TEST(Pipes, LimitID) {
  EXPECT_EQ(limitID(byPath("/Applications//Safari.app/")), "path:/applications/safari.app");
  EXPECT_EQ(limitID(core::AppMatch{"/usr/bin/curl", "curl"}), "path:/usr/bin/curl");
  EXPECT_EQ(limitID(byName("Safari")), "name:safari");
  EXPECT_EQ(limitID({}), "machine");
}

TEST(Pipes, MergeLimits) {
  struct Case {
    const char* name;
    std::vector<core::Limit> limits;
    std::vector<AppLimit> want;
  };
  const core::AppMatch curl = byPath("/usr/bin/curl");
  // Each direction is merged on its own. In the first case the out rates 50000 and 30000 give
  // 30000, while in becomes 20000 because the first limit's 0 means no limit and not the lowest
  // rate. In the fourth case the shared 1000 replaces the per-connection 1000 for in, but the
  // second limit has 0 for out, so out stays per connection.
  const Case cases[] = {
      {"the lowest rate per direction wins; a one-sided limit still adds its direction",
       {limit(curl, 0, 50000), limit(byPath("/USR/bin/curl"), 20000, 30000)},
       {{curl, "path:/usr/bin/curl", {{{20000, false}, {30000, false}}}}}},
      {"name and path are separate entries, in order of first appearance",
       {limit(byName("Safari"), 1000, 0), limit(byPath("/Applications/Safari.app"), 2000, 0),
        limit(byName("safari"), 500, 0)},
       {{byName("Safari"), "name:safari", {{{500, false}, {0, false}}}},
        {byPath("/Applications/Safari.app"), "path:/applications/safari.app", {{{2000, false}, {0, false}}}}}},
      {"both rates zero: skipped", {limit(curl, 0, 0), limit({}, 0, 0)}, {}},
      {"at an equal rate a shared limit wins over a per-connection one",
       {limit(curl, 1000, 1000, true), limit(curl, 1000, 0, false)},
       {{curl, "path:/usr/bin/curl", {{{1000, false}, {1000, true}}}}}},
      {"but not the other way round",
       {limit(curl, 1000, 0, false), limit(curl, 1000, 0, true)},
       {{curl, "path:/usr/bin/curl", {{{1000, false}, {0, false}}}}}},
      {"a lower per-connection rate replaces a shared one",
       {limit(curl, 1000, 0, false), limit(curl, 999, 0, true)},
       {{curl, "path:/usr/bin/curl", {{{999, true}, {0, false}}}}}},
      {"the whole machine", {limit({}, 0, 7)}, {{{}, "machine", {{{0, false}, {7, false}}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(mergeLimits(c.limits), c.want) << c.name;
}

TEST(Pipes, WantedPipes) {
  core::Policy p;
  p.enforce = true;
  p.limits = {limit(byPath("/usr/bin/curl"), 0, 50000), limit(byPath("/usr/bin/curl"), 10000, 30000),
              limit({}, 5000000, 0, true)};
  // The two curl limits merge before any pipe is made: out is the lower of 50000 and 30000, times
  // 8, so 240000 bit/s. In comes before out, and a direction with rate 0 gets no pipe. A
  // per-connection limit has #conn in its key, so it never shares a pipe with a shared limit on
  // the same target.
  const std::vector<PipeWant> want = {
      {{"path:/usr/bin/curl", "in"}, {80000, 4, false}},
      {{"path:/usr/bin/curl", "out"}, {240000, 4, false}},
      {{"machine#conn", "in"}, {40000000, 100, true}},
  };
  EXPECT_EQ(wantedPipes(p), want);
  // The limits stay set here; clearing the enforce flag alone is enough to want no pipes.
  p.enforce = false;
  EXPECT_TRUE(wantedPipes(p).empty());

  struct Case {
    uint64_t rate;
    PipeConf want;
  };
  // Bandwidth is the rate times 8. The queue lengths fit one slot per started 15000 bytes per
  // second, held between 4 and 100: 100000 gives 7, 60001 gives 5, and 15000 is raised from 1 to
  // 4. From 268435455 on the bandwidth is pinned to 2147483647, although 8 times that rate is
  // still 2147483640. The bound has to be applied before multiplying, since large 64-bit rates
  // would wrap.
  const Case cases[] = {
      {100000, {800000, 7, false}},     {10000, {80000, 4, false}},         {5000000, {40000000, 100, false}},
      {15000, {120000, 4, false}},      {60001, {480008, 5, false}},        {1, {8, 4, false}},
      {268435454, {2147483632, 100, false}}, {268435455, {2147483647, 100, false}},
      {UINT64_MAX, {2147483647, 100, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(pipeConfFor(c.rate, false), c.want) << c.rate;
}

TEST(Pipes, DnctlWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(PipeConf({800000, 7, false}).args(52000),
            (V{"pipe", "52000", "config", "bw", "800000bit/s", "queue", "7"}));
  // The mask words are the only difference for a per-connection pipe; they make dummynet treat
  // each flow separately instead of sharing one bandwidth.
  EXPECT_EQ(PipeConf({80000, 4, true}).args(52001),
            (V{"pipe", "52001", "config", "bw", "80000bit/s", "queue", "4", "mask", "all"}));
  // Numbers keep the order they were given in. An empty list still yields the two leading words,
  // so checking for an empty list is up to the caller.
  EXPECT_EQ(deleteArgs({52003, 52001}), (V{"pipe", "delete", "52003", "52001"}));
  EXPECT_EQ(deleteArgs({}), (V{"pipe", "delete"}));
}

TEST(Pipes, ParseDnctlPipes) {
  const char* out =
      "52000: 800.000 Kbit/s    0 ms   7 sl. 1 queues (1 buckets) droptail\n"
      "    mask: 0x00 0x00000000/0x0000 -> 0x00000000/0x0000\n"
      "BKT Prot ___Source IP/port____ ____Dest. IP/port____ Tot_pkt/bytes Pkt/Byte Drp\n"
      "  0 tcp     10.0.0.2/50123        1.2.3.4/443          10     1000  0    0   0\n"
      "q52000: weight 1 sched 52000\n"
      "52001:\tunlimited\n"
      "00100: 1.000 Mbit/s\n"
      "53000: again\n"
      "53000: duplicate\n"
      "52002:no blank\n"
      "52003:\n"
      "99999999999999: too large\n"
      ": nothing\n";
  // A pipe line starts with digits, a colon and a blank or tab with text after it. That rules out
  // the q52000 line, the indented rows, "52002:no blank", the bare "52003:" and the number that
  // does not fit. The result is sorted and free of duplicates: 00100 reads as 100 and moves to the
  // front, and 53000 appears once.
  EXPECT_EQ(parseDnctlPipes(out), (std::vector<int>{100, 52000, 52001, 53000}));
  EXPECT_TRUE(parseDnctlPipes("").empty());
  EXPECT_TRUE(parseDnctlPipes("dnctl: cannot open\n").empty());
}

// Gives each test its own empty table. A plan is a proposal: the table learns what dnctl did
// through record and unconfigure, so a test can look at the state between the two.
class PipePlanTest : public ::testing::Test {
 protected:
  // Runs a plan the way the enforcer does when every dnctl command succeeds:
  // records each op, then deletes what is no longer wanted.
  PipePlan apply(const core::Policy& p) {
    PipePlan plan = table.plan(wantedPipes(p));
    // New numbers were chosen while the unwanted ones were still held, so recording first cannot
    // collide with the deletions that follow.
    for (const PipeOp& op : plan.ops) table.record(op.num, op.key, op.conf);
    for (int n : plan.unwanted) table.unconfigure(n);
    return plan;
  }
  static core::Policy policy(std::vector<core::Limit> limits) {
    core::Policy p;
    p.enforce = true;
    p.limits = std::move(limits);
    return p;
  }

  PipeTable table;
  const core::AppMatch curl = byPath("/usr/bin/curl");
  const core::AppMatch safari = byName("Safari");
};

// The steps share one table, and each expected number depends on what the earlier steps left
// behind.
TEST_F(PipePlanTest, AcrossASequenceOfPolicies) {
  const PipeKey curlOut{"path:/usr/bin/curl", "out"};
  const PipeKey machineIn{"machine", "in"};
  const PipeKey safariIn{"name:safari", "in"};

  // Add a limit: the first number of the range.
  PipePlan p = apply(policy({limit(curl, 0, 100000)}));
  // The last field is true when the key gets a new number and false when a number it already holds
  // is configured again.
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52000, curlOut, {800000, 7, false}, true}}));
  EXPECT_TRUE(p.unwanted.empty());

  // Unchanged: nothing to run.
  p = apply(policy({limit(curl, 0, 100000)}));
  EXPECT_TRUE(p.ops.empty());
  EXPECT_TRUE(p.unwanted.empty());

  // Another limit takes the next number.
  p = apply(policy({limit(curl, 0, 100000), limit({}, 1000000, 0)}));
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52001, machineIn, {8000000, 67, false}, true}}));

  // Lowering a rate reconfigures the same number.
  p = apply(policy({limit(curl, 0, 50000), limit({}, 1000000, 0)}));
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52000, curlOut, {400000, 4, false}, false}}));

  // Removing a limit gives its number up; a key added in the same plan does
  // not get that number, it is still in use until deleted.
  PipePlan removed = table.plan(wantedPipes(policy({limit({}, 1000000, 0), limit(safari, 1000, 0)})));
  EXPECT_EQ(removed.unwanted, std::vector<int>{52000});
  EXPECT_EQ(removed.ops, (std::vector<PipeOp>{{52002, safariIn, {8000, 4, false}, true}}));
  for (const PipeOp& op : removed.ops) table.record(op.num, op.key, op.conf);
  table.unconfigure(52000);
  EXPECT_EQ(table.numbers(), (std::vector<int>{52001, 52002}));

  // Once deleted, the lowest free number is used again.
  p = apply(policy({limit({}, 1000000, 0), limit(safari, 1000, 0), limit(curl, 0, 50000)}));
  // 52001 and 52002 are still held, so the gap at 52000 is filled before 52003 is tried.
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52000, curlOut, {400000, 4, false}, true}}));

  // A pipe that vanished (its configuration forgotten) is configured again
  // under the same number, and is not configured until then.
  table.forgetConf(52001);
  EXPECT_EQ(table.configured().count(machineIn), 0u);
  EXPECT_EQ(table.numbers(), (std::vector<int>{52000, 52001, 52002}));
  p = apply(policy({limit({}, 1000000, 0), limit(safari, 1000, 0), limit(curl, 0, 50000)}));
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52001, machineIn, {8000000, 67, false}, false}}));
  EXPECT_EQ(table.configured().at(machineIn), 52001);

  // Switching a direction to per connection is a new key.
  p = apply(policy({limit({}, 1000000, 0, true), limit(safari, 1000, 0), limit(curl, 0, 50000)}));
  // The old key machine holds 52001 until it is deleted, so the new key moves on to 52003 even
  // though both stand for the same direction.
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52003, {"machine#conn", "in"}, {8000000, 67, true}, true}}));
  EXPECT_EQ(p.unwanted, std::vector<int>{52001});

  // Nothing enforced: every number is given up.
  core::Policy off = policy({limit(curl, 0, 50000)});
  off.enforce = false;
  p = apply(off);
  EXPECT_TRUE(p.ops.empty());
  EXPECT_EQ(p.unwanted, (std::vector<int>{52000, 52002, 52003}));
  EXPECT_TRUE(table.numbers().empty());
}

TEST_F(PipePlanTest, DuplicateWantsAreSkipped) {
  PipeWant w{{"machine", "out"}, {8000, 4, false}};
  PipeWant other = w;
  other.conf.bits = 16000;
  // The first want for a key decides, so the second one with 16000 bits is dropped without using
  // up a number.
  PipePlan p = table.plan({w, other});
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52000, w.key, w.conf, true}}));
}

TEST_F(PipePlanTest, ExhaustingTheRange) {
  std::vector<PipeWant> wanted;
  for (int i = 0; i < PipeTable::kCount; ++i) wanted.push_back({{"name:app" + std::to_string(i), "out"}, {8000, 4, false}});
  PipePlan p = table.plan(wanted);
  // The range holds 4096 numbers, so the last one is 52000 + 4095 = 56095.
  ASSERT_EQ(p.ops.size(), 4096u);
  EXPECT_EQ(p.ops.front().num, 52000);
  EXPECT_EQ(p.ops.back().num, 56095);
  EXPECT_TRUE(p.unplaced.empty());
  for (const PipeOp& op : p.ops) table.record(op.num, op.key, op.conf);

  wanted.push_back({{"name:one-more", "in"}, {8000, 4, false}});
  p = table.plan(wanted);
  // The recorded keys are unchanged and need no command. The extra key is reported in unplaced
  // instead of taking a number from another key.
  EXPECT_TRUE(p.ops.empty());
  EXPECT_EQ(p.unplaced, (std::vector<PipeKey>{{"name:one-more", "in"}}));

  // Giving one number up frees it only after it was deleted.
  wanted.erase(wanted.begin() + 10);
  p = table.plan(wanted);
  EXPECT_EQ(p.unwanted, std::vector<int>{52010});
  // 52010 is unwanted but still in use, so the waiting key stays unplaced until the next plan
  // after the deletion.
  EXPECT_EQ(p.unplaced.size(), 1u);
  table.unconfigure(52010);
  p = table.plan(wanted);
  EXPECT_EQ(p.ops, (std::vector<PipeOp>{{52010, {"name:one-more", "in"}, {8000, 4, false}, true}}));
}

TEST_F(PipePlanTest, CustomRange) {
  // The arguments are the first number and the count, so only 100 and 101 exist. Wants are served
  // in the order given, which leaves c without a number.
  PipeTable small(100, 2);
  PipePlan p = small.plan({{{"a", "in"}, {8, 4, false}}, {{"b", "in"}, {8, 4, false}}, {{"c", "in"}, {8, 4, false}}});
  ASSERT_EQ(p.ops.size(), 2u);
  EXPECT_EQ(p.ops[0].num, 100);
  EXPECT_EQ(p.ops[1].num, 101);
  EXPECT_EQ(p.unplaced, (std::vector<PipeKey>{{"c", "in"}}));
}

}  // namespace
}  // namespace rr::darwin
