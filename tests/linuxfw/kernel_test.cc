// The enforcer against the real kernel, each case in a network namespace of
// its own: what nftables holds afterwards, and what the rules do to traffic
// on loopback (a rule that names loopback's address blocks it). Needs root;
// under CI it must run.
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "linuxfw/enforce.h"
#include "linuxmon/kernel_fixture.h"
#include "monitor/apps.h"
#include "temp_dir.h"

namespace rr::linuxfw {
namespace {

using Json = nlohmann::json;

// False makes the caller skip. Under CI the failure recorded here outweighs the skip, so the test
// is reported as failed.
bool needRoot() {
  if (::geteuid() == 0) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "the kernel tests must run as root under CI";
  return false;
}

// Someone else's table, present throughout.
constexpr const char* kOther =
    "table ip other {\n  set keep { type ipv4_addr; elements = { 192.0.2.1 } }\n"
    "  chain c {\n    type filter hook output priority 10; policy accept;\n    ip daddr @keep counter\n  }\n}\n";

// Records the failure and returns null, since ASSERT cannot be used in a function that returns a
// value; callers assert on the pointer before using it.
std::unique_ptr<Nft> openNft() {
  base::Result<std::unique_ptr<Nft>> n = OpenNft();
  EXPECT_TRUE(n.ok()) << (n.ok() ? "" : n.error().message());
  return n.ok() ? std::move(*n) : nullptr;
}

// nftables with someone else's table loaded (kOther); null on failure.
std::unique_ptr<Nft> openNftBesideAnother() {
  std::unique_ptr<Nft> nft = openNft();
  if (!nft) return nullptr;
  base::Error err = nft->Run(kOther);
  EXPECT_FALSE(err) << err.message();
  return err ? nullptr : std::move(nft);
}

// The tests compare this text from before and after to show that the other table is untouched and
// ours is gone.
std::string ruleset(Nft& nft) {
  base::Result<std::string> r = nft.List("list ruleset", false);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

// Our table as nft lists it: each set's elements as text, and the number of
// rules per chain.
struct Listed {
  std::map<std::string, std::set<std::string>> sets;
  std::map<std::string, size_t> rules;
};

std::string elementText(const Json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (e.is_number()) return std::to_string(e.get<long>());
  if (e.is_object() && e.contains("prefix")) {
    return e["prefix"]["addr"].get<std::string>() + "/" + std::to_string(e["prefix"]["len"].get<int>());
  }
  return e.dump();
}

Listed list(Nft& nft) {
  Listed out;
  base::Result<std::string> text = nft.List("list table inet rarorere", true);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().message());
  if (!text.ok()) return out;
  const Json j = Json::parse(*text);
  // The array is flat: sets and rules are sibling items, and a rule names the chain it belongs to.
  for (const Json& item : j["nftables"]) {
    if (item.contains("set")) {
      // Creates the entry even when the set has no elements, so empty sets still count when the
      // number of sets is compared.
      auto& s = out.sets[item["set"]["name"]];
      if (item["set"].contains("elem")) {
        for (const Json& e : item["set"]["elem"]) s.insert(elementText(e));
      }
    } else if (item.contains("rule")) {
      ++out.rules[item["rule"]["chain"]];
    }
  }
  return out;
}

// As a std::set, so that the order nft lists elements in does not matter.
std::set<std::string> wanted(const NftSet& s) {
  std::set<std::string> out;
  for (const std::string& e : s.elements) out.insert(e);
  return out;
}

monitor::ProcSockets procOf(int pid, const std::string& path, std::map<uint16_t, monitor::PortUse> tcp) {
  monitor::ProcSockets ps;
  ps.proc.pid = pid;
  ps.proc.path = path;
  ps.proc.name = path;
  // The key is derived from `proc`, so its fields must be filled in first.
  ps.key = monitor::appKey(ps.proc);
  ps.tcp = std::move(tcp);
  return ps;
}

TEST(KernelTest, HostileFieldsLoadAsExactlyTheNumbersAndAddressesMeant) {
  if (!needRoot()) GTEST_SKIP() << "needs root for network namespaces and nftables";
  // The body is a lambda, so a failed ASSERT inside it leaves the lambda and not the test
  // function.
  linuxmon::inOwnNetns([] {
    std::unique_ptr<Nft> nft = openNftBesideAnother();
    ASSERT_TRUE(nft);
    const std::string before = ruleset(*nft);
    // The strings try to close a quote, end a statement, open a table or start a comment. Any that
    // reached nft as syntax would change the listing or make the load fail.
    const std::vector<std::string> hostile = {
        "/tmp/a\"; flush ruleset; \"", "/tmp/b } table ip x { chain y { drop", "/tmp/c\nflush ruleset\n",
        "/tmp/d # comment", "/tmp/table inet rarorere", "/tmp/e'$(reboot)'", "delete table ip other"};
    FwInput in;
    in.policy.enforce = true;
    for (size_t i = 0; i < hostile.size(); ++i) {
      // Each path gets a port of its own, 41000 + i, so block i's port set shows which process it
      // took: b0to must hold 41000 and nothing else.
      in.procs.push_back(procOf(100 + static_cast<int>(i), hostile[i], {{static_cast<uint16_t>(41000 + i), 0}}));
      core::Block b;
      b.app.path = hostile[i];
      b.app.name = hostile[i];
      b.zone = i % 3 == 0 ? "" : (i % 3 == 1 ? "lan" : "internet");
      b.remote = {*core::ParsePrefix("10.7.0.0/16"), *core::ParsePrefix("203.0.113.9/32"),
                  *core::ParsePrefix("2001:db8::/48")};
      in.policy.blocks.push_back(b);
      in.policy.allows.push_back(b);
    }
    rr::testing::TempDir dir{"linuxfw"};
    std::vector<std::string> warnings;
    Enforcer enf(*nft, statePathFor(dir.path()),
                 [&](std::string_view, std::string_view m) { warnings.emplace_back(m); });
    ASSERT_FALSE(enf.reconcile(in));
    const Listed got = list(*nft);
    const Ruleset& want = enf.loaded();
    // Equal counts here plus the lookup of each wanted name below mean that the kernel holds no
    // set beyond the wanted ones.
    ASSERT_EQ(got.sets.size(), want.sets.size());
    for (const NftSet& s : want.sets) {
      ASSERT_TRUE(got.sets.count(s.name)) << s.name;
      EXPECT_EQ(got.sets.at(s.name), wanted(s)) << s.name;
    }
    // Rules are compared by number per chain, which catches one that was added or lost but not one
    // that differs in text.
    EXPECT_EQ(got.rules.at("filter_out"), want.out.size());
    EXPECT_EQ(got.rules.at("filter_in"), want.in.size());
    EXPECT_EQ(got.sets.at("b0to"), std::set<std::string>{"41000"});
    EXPECT_EQ(got.sets.at("b2r4"), std::set<std::string>{"203.0.113.9"});
    EXPECT_EQ(got.sets.at("b1r4"), std::set<std::string>{"10.7.0.0/16"});

    // A port moves: one batch, the sets follow; unchanged: none.
    in.procs[0].tcp = {{42000, 0}};
    // Taken before the changes, so the checks below count batches relative to the first load.
    const int batches = enf.batches();
    ASSERT_FALSE(enf.reconcile(in));
    ASSERT_FALSE(enf.reconcile(in));
    EXPECT_EQ(enf.batches(), batches + 1);
    EXPECT_EQ(list(*nft).sets.at("b0to"), std::set<std::string>{"42000"});
    // A domain resolves anew: its addresses change in place too.
    in.policy.blocks[0].remote = {*core::ParsePrefix("10.7.0.0/16"), *core::ParsePrefix("198.51.100.0/24"),
                                  *core::ParsePrefix("2001:db8::/48")};
    ASSERT_FALSE(enf.reconcile(in));
    EXPECT_EQ(enf.batches(), batches + 2);
    // A fallback reload would leave the same elements and return no error, so the warnings are
    // what tells it from an update in place. front() is evaluated only when the check fails, and
    // the list then has an entry.
    EXPECT_TRUE(warnings.empty()) << "an update failed and the table was reloaded: " << warnings.front();
    EXPECT_EQ(list(*nft).sets.at("b0r4"), (std::set<std::string>{"10.7.0.0/16", "198.51.100.0/24"}));

    // Only our table may go: the listing must match the one taken before the first load, with the
    // other table still in it.
    ASSERT_FALSE(enf.cleanup());
    EXPECT_EQ(ruleset(*nft), before);
  });
}

TEST(KernelTest, ACrashedRunsTableGoesAtTheNextStartAndNothingElseDoes) {
  if (!needRoot()) GTEST_SKIP() << "needs root for network namespaces and nftables";
  linuxmon::inOwnNetns([] {
    std::unique_ptr<Nft> nft = openNftBesideAnother();
    ASSERT_TRUE(nft);
    const std::string before = ruleset(*nft);
    rr::testing::TempDir dir{"linuxfw"};
    {
      FwInput in;
      in.policy.enforce = true;
      in.policy.blockAll = true;
      Enforcer crashed(*nft, statePathFor(dir.path()), nullptr);
      ASSERT_FALSE(crashed.reconcile(in));
      // Gone without a cleanup.
    }
    // Leaving the scope destroyed the Enforcer but not its table, which is the state a crash
    // leaves behind.
    EXPECT_NE(ruleset(*nft), before);
    // A new object on the same state path has nothing in memory from the first one, so the removal
    // cannot rely on what that one had loaded.
    Enforcer next(*nft, statePathFor(dir.path()), nullptr);
    ASSERT_FALSE(next.removeLeftovers(false));
    EXPECT_EQ(ruleset(*nft), before);
    // Again with nothing left: still fine.
    ASSERT_FALSE(Cleanup(dir.path(), nullptr, nft.get()));
    EXPECT_EQ(ruleset(*nft), before);
  });
}

// Whether `n` bytes sent on `from` arrive at `to` within the wait.
bool arrives(int from, int to, int waitMs) {
  const char buf[100] = {};
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
  // program. A full send only means that the kernel queued the bytes; whether they got through is
  // decided at the receiving end.
  if (::send(from, buf, sizeof buf, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buf)) return false;
  pollfd p{to, POLLIN, 0};
  // A timeout gives 0 and an error -1; both count as not arrived.
  if (::poll(&p, 1, waitMs) != 1) return false;
  char got[100];
  return ::recv(to, got, sizeof got, MSG_DONTWAIT) > 0;
}

TEST(KernelTest, RulesCutTheBlockedAppOnlyAndAnAllowOpensAHole) {
  if (!needRoot()) GTEST_SKIP() << "needs root for network namespaces and nftables";
  linuxmon::inOwnNetns([] {
    std::unique_ptr<Nft> nft = openNft();
    ASSERT_TRUE(nft);
    linuxmon::Conn blocked, other;
    ASSERT_TRUE(blocked.ok() && other.ok());
    // Shows that the connection carries before any rule is loaded; without this the later failure
    // to arrive would prove nothing.
    ASSERT_TRUE(arrives(blocked.client, blocked.server, 1000));
    FwInput in;
    in.policy.enforce = true;
    // These are the client ends' local ports. The client sends in arrives(), so the packets leave
    // with the blocked port as their source.
    in.procs = {procOf(10, "/usr/bin/blocked", {{blocked.clientAddr.Port(), 0}}),
                procOf(20, "/usr/bin/other", {{other.clientAddr.Port(), 0}})};
    core::Block b;
    b.app.path = "/usr/bin/blocked";
    b.remote = {*core::ParsePrefix("127.0.0.0/8")};  // loopback only when named
    in.policy.blocks = {b};
    Enforcer enf(*nft, "", nullptr);
    ASSERT_FALSE(enf.reconcile(in));
    EXPECT_FALSE(arrives(blocked.client, blocked.server, 300)) << "the blocked app's connection still carries";
    // Both connections run over loopback, so only the port tells them apart; a rule matching on
    // the address alone would cut this one too.
    EXPECT_TRUE(arrives(other.client, other.server, 1000)) << "another app was cut too";

    // An allow for the same app and address opens a hole in the block.
    in.policy.allows = {b};
    ASSERT_FALSE(enf.reconcile(in));
    // The bytes dropped above are still queued in TCP and go out again by retransmission, whose
    // delay grows with each try. The wait has to outlast that delay, so it is far longer than the
    // 300 ms used for the block.
    EXPECT_TRUE(arrives(blocked.client, blocked.server, 3000)) << "the allow did not open the block";
    ASSERT_FALSE(enf.cleanup());
  });
}

}  // namespace
}  // namespace rr::linuxfw
