// Whole anchors: a policy and the machine's sockets in, the exact text out.
#include "darwin/pf_rules.h"

#include <gtest/gtest.h>

#include "pf_fixture.h"

namespace rr::darwin {
namespace {

using testing::byName;
using testing::byPath;
using testing::kExemptions;
using testing::prefix;
using testing::proc;
using testing::sockets;
using testing::WellFormed;
using monitor::appKey;
using monitor::ProcSockets;
using monitor::useConnected;
using monitor::useListen;
using monitor::useUnconnected;

// Renders whole anchors from a policy, a fixed set of processes with their ports, and the
// configured pipes, and compares the text character for character. Small builders make the policy
// entries and a default input; goldens() alters a fresh copy of that input per case, and one loop
// renders it, compares text and pipes and parses the result. Later tests call the renderer's parts
// directly where a whole anchor would bury the rule in question. Since pf stops at the first
// matching quick rule, the order of the expected lines is behaviour, not layout.
const std::string kHeader(kAnchorHeader);

// A small Mac: a browser, curl, a web server, configd, the engine itself and
// a process the tools could not name.
std::vector<ProcSockets> machine() {
  // Each process has port numbers of its own, so a port in an expected line points to one process:
  // 51000 is curl, 8080 is httpd, 50000 to 50002 are Safari. Positions count too, as one test
  // takes httpd by index 3, and the list is in ascending pid order.
  return {
      sockets(proc(50, "/usr/libexec/configd", "configd", "root"), {}, {{68, useUnconnected}}),
      sockets(proc(200, "/Applications/Safari.app/Contents/MacOS/Safari", "Safari"),
              {{50000, useConnected}, {50001, useConnected}, {50002, useConnected}}, {{55000, useConnected}}),
      sockets(proc(300, "/usr/bin/curl", "curl"), {{51000, useConnected}}),
      sockets(proc(400, "/usr/local/bin/httpd", "httpd"), {{8080, useListen | useConnected}},
              {{5353, useUnconnected}, {60000, useUnconnected}}),
      sockets(proc(600, "", ""), {{40000, useConnected}}),
      sockets(proc(999, "/usr/local/bin/rarorere", "rarorere", "root"), {{52999, useConnected}}),
  };
}

// Leaves remote, ports, protocol and zone unset. An empty app therefore gives an entry for the
// whole machine, outbound unless asked otherwise. The same type serves as an allow; only the
// policy list it is put in decides which it is.
core::Block block(core::AppMatch app, bool inbound = false) {
  core::Block b;
  b.app = std::move(app);
  b.inbound = inbound;
  return b;
}

// The inbound rate comes before the outbound one, and cases interested in one direction pass 0 for
// the other. A per-connection limit looks up its pipes under a key ending in "#conn".
core::Limit limit(core::AppMatch app, uint64_t in, uint64_t out, bool perConn = false) {
  core::Limit l;
  l.app = std::move(app);
  l.in = in;
  l.out = out;
  l.perConn = perConn;
  return l;
}

// Enforcement is on but the policy is otherwise untouched, so a test adds just the entries it is
// about. 999 is the pid of the last process in machine(), the engine itself, whose port 52999 must
// stay out of default deny.
AnchorInput input() {
  AnchorInput in;
  in.policy.enforce = true;
  in.procs = machine();
  in.self = 999;
  return in;
}

// The pipes are the numbers the text refers to, not those configured: the case without enforcement
// configures two and expects none.
struct Golden {
  const char* name;
  AnchorInput in;
  std::string want;
  std::set<int> pipes;
};

std::vector<Golden> goldens() {
  std::vector<Golden> g;
  {
    AnchorInput in = input();
    // With limits alone nothing is dropped, so the exemption lines for DHCP and neighbour
    // discovery are absent; they appear once the anchor has block rules.
    in.policy.limits = {limit(byPath("/usr/bin/curl"), 0, 100000)};
    in.pipes = {{{"path:/usr/bin/curl", "out"}, 52000}};
    g.push_back({"only limits", in,
                 kHeader + "dummynet out quick on ! lo0 proto tcp from any port 51000 to any pipe 52000\n", {52000}});
  }
  {
    AnchorInput in = input();
    core::Block a = block(byPath("/usr/bin/curl"));
    a.remote = {prefix("1.2.3.4/32")};
    // Allows only make exceptions to blocks. With no block to open, even a machine-wide allow
    // renders nothing, and the header is left out as well.
    in.policy.allows = {a, block({})};
    g.push_back({"only allows", in, "", {}});
  }
  {
    AnchorInput in = input();
    in.policy.blocks = {block({})};
    g.push_back({"one machine-wide block", in, kHeader + kExemptions + "block drop out quick on ! lo0 all\n", {}});
  }
  {
    AnchorInput in = input();
    // Switching enforcement off empties the anchor completely, limits included, even though both
    // pipes are ready.
    in.policy.enforce = false;
    in.policy.blocks = {block({})};
    in.policy.limits = {limit({}, 1000, 1000)};
    in.pipes = {{{"machine", "in"}, 52000}, {{"machine", "out"}, 52001}};
    g.push_back({"not enforced", in, "", {}});
  }
  {
    AnchorInput in = input();
    in.policy.blockInternet = true;
    in.policy.blockLan = true;
    g.push_back({"zone blocks", in,
                 kHeader +
                     "table <al_lan> const { 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 224.0.0.0/4 "
                     "255.255.255.255 fc00::/7 fe80::/10 ff00::/8 }\n"
                     "table <al_local> const { 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 224.0.0.0/4 "
                     "255.255.255.255 fc00::/7 fe80::/10 ff00::/8 127.0.0.0/8 ::1 }\n" +
                     kExemptions +
                     "block drop out quick from any to ! <al_local>\n"
                     "block drop in quick from ! <al_local> to any\n"
                     "block drop out quick from any to <al_lan>\n"
                     "block drop in quick from <al_lan> to any\n",
                 {}});
  }
  {
    AnchorInput in = input();
    // Blocking everything makes the zone switches redundant: two rules cover both directions, and
    // no zone table is written because no rule names one.
    in.policy.blockAll = true;
    in.policy.blockInternet = true;
    in.policy.blockLan = true;
    g.push_back({"block everything", in,
                 kHeader + kExemptions + "block drop out quick on ! lo0 all\nblock drop in quick on ! lo0 all\n", {}});
  }
  {
    AnchorInput in = input();
    core::Block b = block({});
    // A prefix combined with a zone cannot use a shared table. The entry gets al_block0, numbered
    // by its position in the block list. Loopback is excluded by the table itself, so the rule
    // carries no "on ! lo0".
    b.remote = {prefix("0.0.0.0/0")};
    b.zone = "internet";
    in.policy.blocks = {b};
    g.push_back({"internet-zone table", in,
                 kHeader +
                     "table <al_block0> const { 0.0.0.0/0 !10.0.0.0/8 !172.16.0.0/12 !192.168.0.0/16 "
                     "!169.254.0.0/16 !224.0.0.0/4 !255.255.255.255 !127.0.0.0/8 }\n" +
                     kExemptions + "block drop out quick from any to <al_block0>\n",
                 {}});
  }
  {
    AnchorInput in = input();
    in.policy.defaultDeny = true;
    // A known app is left out of default deny, so curl's 51000 is missing, as are configd's 68,
    // the nameless process's 40000 and the engine's 52999. The rest follow the sockets: Safari
    // only connects out and gets outbound rules, while httpd's TCP port only listens and gets an
    // inbound one. UDP 60000 is blocked inbound here, although an inbound block entry would spare
    // it.
    in.policy.knownApps = {{"/usr/bin/curl", true}};
    g.push_back({"default deny with exempt and known apps", in,
                 kHeader + kExemptions +
                     "block drop out quick proto tcp from any port 50000:50002 to any\n"
                     "block drop out quick proto udp from any port 55000 to any\n"
                     "block drop in quick proto tcp from any to any port 8080\n"
                     "block drop out quick proto udp from any port { 5353 60000 } to any\n"
                     "block drop in quick proto udp from any to any port { 5353 60000 }\n",
                 {}});
  }
  {
    AnchorInput in = input();
    in.policy.defaultDeny = true;
    // Safari is allowed and gets no rule at all. The rule for curl comes from the blocked set,
    // ahead of default deny, which is left with httpd alone. The key is the lower-case bundle
    // path, not the path of the executable inside it.
    in.allowed = {{"/applications/safari.app", true}};
    in.blocked = {{"/usr/bin/curl", true}};
    g.push_back({"default deny leaves answered apps to their answers", in,
                 kHeader + kExemptions +
                     "block drop out quick proto tcp from any port 51000 to any\n"
                     "block drop in quick proto tcp from any to any port 8080\n"
                     "block drop out quick proto udp from any port { 5353 60000 } to any\n"
                     "block drop in quick proto udp from any to any port { 5353 60000 }\n",
                 {}});
  }
  {
    AnchorInput in = input();
    in.blocked = {{"/usr/bin/curl", true}, {"/applications/safari.app", true}, {"name:nothing", true}};
    // Safari is both blocked and known, and being known wins. The key "name:nothing" belongs to no
    // running process and adds no line, which leaves curl.
    in.policy.knownApps = {{"/applications/safari.app", true}};
    g.push_back({"ask rules", in, kHeader + kExemptions + "block drop out quick proto tcp from any port 51000 to any\n",
                 {}});
  }
  {
    AnchorInput in = input();
    // The lines do not follow the order written here: curl comes out before httpd.
    in.blocked = {{"/usr/local/bin/httpd", true}, {"/usr/bin/curl", true}};
    // The selector is in capitals on purpose, as names match regardless of case. The pass lines
    // must precede curl's drop line, since the first quick match decides. They keep no state, so
    // replies need a second rule with the two sides swapped.
    core::Block allow = block(byName("CURL"));
    allow.remote = {prefix("93.184.216.34/32")};
    allow.ports = {{443, 0}};
    allow.proto = core::Proto::kTCP;
    in.policy.allows = {allow};
    g.push_back({"an allow opens a hole in an ask block", in,
                 kHeader + "table <al_allow0> const { 93.184.216.34 }\n" + kExemptions +
                     "pass out quick proto tcp from any port 51000 to <al_allow0> port 443 no state\n"
                     "pass in quick proto tcp from <al_allow0> port 443 to any port 51000 no state\n"
                     "block drop out quick proto tcp from any port 51000 to any\n"
                     "block drop in quick proto tcp from any to any port 8080\n"
                     "block drop out quick proto udp from any port { 5353 60000 } to any\n"
                     "block drop in quick proto udp from any to any port { 5353 60000 }\n",
                 {}});
  }
  {
    AnchorInput in = input();
    core::Block allow = block(byPath("/usr/bin/curl"));
    allow.remote = {prefix("93.184.216.34/32")};
    allow.ports = {{443, 0}};
    allow.proto = core::Proto::kTCP;
    // With no app there is no local port to name, so these rules apply to every process. Port 53
    // is the remote one: it stands after "to" on the way out and after "from" on the way back.
    core::Block allowDns = block({});
    allowDns.proto = core::Proto::kUDP;
    allowDns.ports = {{53, 0}};
    core::Block allowLan = block({});
    allowLan.zone = "lan";
    core::Block curl = block(byPath("/usr/bin/curl"));
    // Second in the block list, hence al_block1; the first entry has no remote and leaves no
    // al_block0 behind.
    core::Block hosts = block({});
    hosts.remote = {prefix("10.1.2.3/32"), prefix("192.168.0.0/16")};
    // For TCP, "flags S/SA" matches only the packet that opens a connection, so replies to
    // connections this Mac opened still get in. UDP has no such mark, so the rule lists serving
    // ports instead: 68 and 5353, but not 60000, which looks like a reply port.
    core::Block inbound = block({}, true);
    // The pattern covers the engine's path as well, but its one socket is an outgoing connection,
    // so only httpd's 8080 and 5353 appear.
    core::Block httpdIn = block(byPath("/usr/local/bin/*"), true);
    httpdIn.zone = "internet";
    // Tables come before the rules, in name order and once each: al_lan is defined a single time
    // though two rules use it.
    in.policy.allows = {allow, allowDns, allowLan};
    in.policy.blocks = {curl, hosts, inbound, httpdIn};
    g.push_back({"mixed blocks and allows with tables", in,
                 kHeader +
                     "table <al_allow0> const { 93.184.216.34 }\n"
                     "table <al_block1> const { 10.1.2.3 192.168.0.0/16 }\n"
                     "table <al_lan> const { 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 224.0.0.0/4 "
                     "255.255.255.255 fc00::/7 fe80::/10 ff00::/8 }\n"
                     "table <al_local> const { 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 224.0.0.0/4 "
                     "255.255.255.255 fc00::/7 fe80::/10 ff00::/8 127.0.0.0/8 ::1 }\n" +
                     kExemptions +
                     "pass out quick proto tcp from any port 51000 to <al_allow0> port 443 no state\n"
                     "pass in quick proto tcp from <al_allow0> port 443 to any port 51000 no state\n"
                     "pass out quick proto udp from any to any port 53 no state\n"
                     "pass in quick proto udp from any port 53 to any no state\n"
                     "pass out quick from any to <al_lan> no state\n"
                     "pass in quick from <al_lan> to any no state\n"
                     "block drop out quick proto tcp from any port 51000 to any\n"
                     "block drop out quick from any to <al_block1>\n"
                     "block drop in quick on ! lo0 proto tcp all flags S/SA\n"
                     "block drop in quick on ! lo0 proto udp from any to any port { 68 5353 }\n"
                     "block drop in quick proto tcp from ! <al_local> to any port 8080\n"
                     "block drop in quick proto udp from ! <al_local> to any port 5353\n",
                 {}});
  }
  {
    AnchorInput in = input();
    in.policy.limits = {limit({}, 1000000, 500000)};
    in.pipes = {{{"machine", "in"}, 52000}, {{"machine", "out"}, 52001}};
    // Named interfaces replace the "on ! lo0" condition, and two or more are put in braces.
    in.ifaces = {"en0", "en1"};
    g.push_back({"whole-machine limit on the physical interfaces", in,
                 kHeader + "dummynet out quick on { en0 en1 } all pipe 52001\n"
                           "dummynet in quick on { en0 en1 } all pipe 52000\n",
                 {52000, 52001}});
  }
  {
    AnchorInput in = input();
    in.policy.limits = {limit({}, 0, 500000)};
    // There is a pipe for one direction only, and the interface list is empty, so the rule falls
    // back to everything except loopback.
    in.pipes = {{{"machine", "out"}, 52003}};
    g.push_back({"whole-machine limit without interfaces", in,
                 kHeader + "dummynet out quick on ! lo0 all pipe 52003\n", {52003}});
  }
  {
    AnchorInput in = input();
    in.policy.limits = {limit({}, 0, 500000)};
    in.pipes = {{{"machine", "out"}, 52003}};
    // A space, a brace or a "#" would end the interface operand and start something else in the
    // line. Only en0 passes, and a single name is written without braces.
    in.ifaces = {"en0", "en0 all pass", "utun}", "x#y"};
    g.push_back({"interfaces that would break the syntax are left out", in,
                 kHeader + "dummynet out quick on en0 all pipe 52003\n", {52003}});
  }
  {
    AnchorInput in = input();
    // The machine-wide limit is listed first but must be rendered last. Its rule matches all
    // traffic, so ahead of the others it would take Safari's packets before their own pipes were
    // reached.
    in.policy.limits = {limit({}, 0, 1000000), limit(byPath("/Applications/Safari.app"), 100000, 50000, true)};
    // The "#conn" suffix keeps the per-connection pipes apart from a shared pipe for the same app,
    // and the path in the key is in lower case.
    in.pipes = {{{"machine", "out"}, 52002},
                {{"path:/applications/safari.app#conn", "in"}, 52000},
                {{"path:/applications/safari.app#conn", "out"}, 52001}};
    g.push_back({"per-connection pipes before the machine limit", in,
                 kHeader +
                     "dummynet out quick on ! lo0 proto tcp from any port 50000:50002 to any pipe 52001\n"
                     "dummynet in quick on ! lo0 proto tcp from any to any port 50000:50002 pipe 52000\n"
                     "dummynet out quick on ! lo0 proto udp from any port 55000 to any pipe 52001\n"
                     "dummynet in quick on ! lo0 proto udp from any to any port 55000 pipe 52000\n"
                     "dummynet out quick on ! lo0 all pipe 52002\n",
                 {52000, 52001, 52002}});
  }
  {
    AnchorInput in = input();
    in.policy.limits = {limit(byPath("/usr/bin/curl"), 100000, 100000)};
    in.pipes = {{{"path:/usr/bin/curl", "out"}, 52001}};  // the "in" pipe failed to configure
    in.policy.blocks = {block(byPath("/usr/bin/curl"), true)};  // curl serves nothing: no rule
    // As the block renders nothing, the exemptions are missing too, just as in the case with only
    // limits.
    g.push_back({"a pipe that is not configured gets no rule", in,
                 kHeader + "dummynet out quick on ! lo0 proto tcp from any port 51000 to any pipe 52001\n",
                 {52001}});
  }
  return g;
}

TEST(PfRules, GoldenAnchors) {
  // The pipe set is compared separately because the caller gets it next to the text. The syntax
  // check accepts an empty text, so cases that render nothing pass it too.
  for (const Golden& g : goldens()) {
    Anchor a = renderAnchor(g.in);
    EXPECT_EQ(a.text, g.want) << g.name;
    EXPECT_EQ(a.pipes, g.pipes) << g.name;
    EXPECT_TRUE(WellFormed(a.text)) << g.name;
    // Rendering is deterministic.
    EXPECT_EQ(renderAnchor(g.in).text, a.text) << g.name;
  }
}

TEST(PfRules, OrderOfAnAnchor) {
  // Every family at once: exemptions, allows, ask, default deny, blocks,
  // zones, then limits.
  AnchorInput in = input();
  in.blocked = {{"/usr/bin/curl", true}};
  in.policy.defaultDeny = true;
  // Being known keeps httpd out of default deny, so its only block lines come from the inbound
  // entry: 8080 and 5353, without 60000.
  in.policy.knownApps = {{"/usr/local/bin/httpd", true}};
  // Safari is still subject to default deny, so its ports appear twice, first in pass lines and
  // then in drop lines. The earlier pass lines win.
  in.policy.allows = {block(byName("safari"))};
  in.policy.blocks = {block(byName("httpd"), true)};
  in.policy.blockLan = true;
  // A limit covers all ports of the app, not just outgoing connections: httpd only listens on
  // 8080, yet what it sends from there goes through the pipe.
  in.policy.limits = {limit(byName("httpd"), 0, 1000)};
  in.pipes = {{{"name:httpd", "out"}, 52000}};
  Anchor a = renderAnchor(in);
  EXPECT_EQ(a.text, kHeader +
                        "table <al_lan> const { 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 169.254.0.0/16 "
                        "224.0.0.0/4 255.255.255.255 fc00::/7 fe80::/10 ff00::/8 }\n" +
                        kExemptions +
                        "pass out quick proto tcp from any port 50000:50002 to any no state\n"
                        "pass in quick proto tcp from any to any port 50000:50002 no state\n"
                        "pass out quick proto udp from any port 55000 to any no state\n"
                        "pass in quick proto udp from any to any port 55000 no state\n"
                        "block drop out quick proto tcp from any port 51000 to any\n"
                        "block drop out quick proto tcp from any port 50000:50002 to any\n"
                        "block drop out quick proto udp from any port 55000 to any\n"
                        "block drop in quick proto tcp from any to any port 8080\n"
                        "block drop in quick proto udp from any to any port 5353\n"
                        "block drop out quick from any to <al_lan>\n"
                        "block drop in quick from <al_lan> to any\n"
                        "dummynet out quick on ! lo0 proto tcp from any port 8080 to any pipe 52000\n"
                        "dummynet out quick on ! lo0 proto udp from any port { 5353 60000 } to any pipe 52000\n");
  EXPECT_TRUE(WellFormed(a.text));
}

TEST(PfRules, AppBlockOfOneApp) {
  std::vector<ProcSockets> procs = machine();
  // No process has to mean no rule. A rule built from an empty port list would carry no port and
  // match everyone's traffic.
  EXPECT_TRUE(appBlock({}).empty());
  std::string text;
  // Index 3 is httpd. It has no outgoing TCP connection and so gets no outbound TCP rule, while
  // its unconnected UDP ports can both send and receive and are blocked in both directions.
  for (const Rule& r : appBlock({&procs[3]})) text += r.String() + "\n";
  EXPECT_EQ(text,
            "block drop in quick proto tcp from any to any port 8080\n"
            "block drop out quick proto udp from any port { 5353 60000 } to any\n"
            "block drop in quick proto udp from any to any port { 5353 60000 }\n");
}

TEST(PfRules, InboundUdpBlockSparesReplyPorts) {
  struct Case {
    uint16_t udpPort;
    bool tcpListener;
    std::string want;
  };
  // An unconnected UDP port as high as 60000 is taken for one where an app waits for replies, so
  // blocking it would break the app's own requests. A TCP listener on the same number marks it as
  // a service. Port 5353 is low enough to be blocked without one.
  const Case cases[] = {
      {60000, false, ""},
      {60000, true,
       "block drop in quick proto tcp from any to any port 60000\n"
       "block drop in quick proto udp from any to any port 60000\n"},
      {5353, false, "block drop in quick proto udp from any to any port 5353\n"},
  };
  for (const Case& c : cases) {
    AnchorInput in = input();
    in.procs = {c.tcpListener ? sockets(proc(10, "/usr/bin/app", "app"), {{c.udpPort, useListen}},
                                        {{c.udpPort, useUnconnected}})
                              : sockets(proc(10, "/usr/bin/app", "app"), {}, {{c.udpPort, useUnconnected}})};
    // Asks the renderer for the rules of a single entry, which keeps the header and the exemptions
    // out of the compared text.
    Renderer r(in);
    std::string text;
    for (const Rule& rule : r.blockRules(0, block(byPath("/usr/bin/app"), true))) text += rule.String() + "\n";
    EXPECT_EQ(text, c.want) << c.udpPort << " " << c.tcpListener;
  }
}

TEST(PfRules, MachineWideInboundBlock) {
  AnchorInput in = input();
  in.procs = {sockets(proc(10, "/usr/bin/app", "app"), {{50000, useConnected}})};
  Renderer r(in);
  auto lines = [](const std::vector<Rule>& rules) {
    std::string text;
    for (const Rule& rule : rules) text += rule.String() + "\n";
    return text;
  };
  // Nothing serves UDP: only the TCP rule (any to any without ports is
  // written "all", options after it).
  EXPECT_EQ(lines(r.blockRules(0, block({}, true))),
            "block drop in quick on ! lo0 proto tcp all flags S/SA\n");
  // With a table the loopback exclusion is not needed.
  core::Block hosts = block({}, true);
  // The index passed below becomes part of the table name, here al_block1. For an inbound entry
  // the ports are those of the remote side, so 1000:2000 follows the table after "from".
  hosts.remote = {prefix("203.0.113.0/24")};
  hosts.ports = {{1000, 2000}};
  EXPECT_EQ(lines(r.blockRules(1, hosts)), "block drop in quick proto tcp from <al_block1> port 1000:2000 to any flags S/SA\n");
  // Outbound with a protocol: one rule per protocol, no loopback traffic.
  core::Block udp = block({});
  udp.proto = core::Proto::kUDP;
  EXPECT_EQ(lines(r.blockRules(2, udp)), "block drop out quick on ! lo0 proto udp all\n");
  core::Block web = block({});
  // pf takes a port only together with a protocol, so an entry without one is written twice, for
  // TCP and for UDP.
  web.ports = {{80, 0}, {443, 0}};
  EXPECT_EQ(lines(r.blockRules(3, web)),
            "block drop out quick on ! lo0 proto tcp from any to any port { 80 443 }\n"
            "block drop out quick on ! lo0 proto udp from any to any port { 80 443 }\n");
  // The renderer collects tables as a side effect of rendering rules and keeps them through the
  // two later calls.
  EXPECT_EQ(r.tables().count("al_block1"), 1u);
}

TEST(PfRules, UnusableEntriesRenderNothing) {
  AnchorInput in = input();
  core::Block lanOnly = block(byPath("/usr/bin/curl"));
  lanOnly.remote = {prefix("8.8.8.8/32")};
  lanOnly.zone = "lan";
  core::Block badZone = block({});
  badZone.zone = "wan";
  core::Block badPrefix = block({});
  badPrefix.remote = {core::Prefix(), prefix("::ffff:0.0.0.0/90")};
  core::Block noSockets = block(byPath("/Applications/Mail.app"));
  noSockets.remote = {prefix("1.1.1.1/32")};
  // Four ways to end up with nothing: an address outside the zone, an unknown zone, prefixes that
  // are all dropped, and an app that is not running. Each entry has to vanish entirely. Two of
  // them name no app, so treating their unusable remote as "any" would cut off the whole machine.
  in.policy.blocks = {lanOnly, badZone, badPrefix, noSockets};
  EXPECT_EQ(renderAnchor(in).text, "");
  // An entry that renders nothing registers no table either.
  in.policy.blocks.push_back(block({}));
  EXPECT_EQ(renderAnchor(in).text, kHeader + kExemptions + "block drop out quick on ! lo0 all\n");
}

TEST(PfRules, TightestLimitWinsPerProcess) {
  struct Case {
    uint64_t perConnRate;
    std::string want;
  };
  const Case cases[] = {
      // Equal rates: the shared pipe carries the process.
      {100000, "dummynet out quick on ! lo0 proto tcp from any port 51000 to any pipe 52001\n"},
      // A lower per-connection rate wins.
      {50000, "dummynet out quick on ! lo0 proto tcp from any port 51000 to any pipe 52000\n"},
  };
  for (const Case& c : cases) {
    AnchorInput in = input();
    // Both limits select the same process, one by path and one by name, and only one may carry it.
    // The listing order stays the same in both cases, so the rates alone decide.
    in.policy.limits = {limit(byPath("/usr/bin/curl"), 0, c.perConnRate, true), limit(byName("curl"), 0, 100000)};
    in.pipes = {{{"path:/usr/bin/curl#conn", "out"}, 52000}, {{"name:curl", "out"}, 52001}};
    Anchor a = renderAnchor(in);
    EXPECT_EQ(a.text, kHeader + c.want) << c.perConnRate;
    // The pipe of the limit that lost is configured but not reported as used.
    EXPECT_EQ(a.pipes.size(), 1u);
  }
}

TEST(PfRules, MatchingAndProtocols) {
  AnchorInput in = input();
  Renderer r(in);
  EXPECT_EQ(r.matching(byName("SAFARI")).size(), 1u);
  // The path of a bundle also matches the executable inside it.
  EXPECT_EQ(r.matching(byPath("/Applications/Safari.app")).size(), 1u);
  EXPECT_EQ(r.matching(byPath("/usr/*")).size(), 4u);  // configd, curl, httpd, the engine
  // An empty selector matches no process here, although an entry with one covers the whole
  // machine. Such entries are rendered without local ports instead of through a process list.
  EXPECT_TRUE(r.matching({}).empty());
  // A plain path has to match up to the end of a component; being the beginning of curl's path is
  // not enough without a "*".
  EXPECT_TRUE(r.matching(byPath("/usr/bin/cur")).empty());
  EXPECT_EQ(protoList(core::Proto::kTCP), std::vector<core::Proto>{core::Proto::kTCP});
  EXPECT_EQ(protoList(core::Proto::kUDP), std::vector<core::Proto>{core::Proto::kUDP});
  // TCP comes before UDP, the order in which the per-protocol lines of the anchors appear.
  EXPECT_EQ(protoList(core::Proto::kAny), (std::vector<core::Proto>{core::Proto::kTCP, core::Proto::kUDP}));
}

TEST(PfRules, HostileValuesRenderOnlyWellFormedLines) {
  // Both strings contain characters that mean something to pf: quotes, braces, a "#" and, in the
  // path, a line break. Printed as they are, they could close a list or begin a new rule.
  const std::string evilPath = "/Applications/Evil \"App\" {x}.app/Contents/MacOS/run\n} pass all # ";
  const std::string evilName = "} pass quick all #";
  AnchorInput in = input();
  // A connection, a listener and an unconnected UDP port give this process something to render in
  // both directions and for both protocols.
  in.procs.push_back(sockets(proc(700, evilPath, evilName), {{45000, useConnected}, {8443, useListen}},
                             {{45001, useUnconnected}}));
  in.procs.push_back(sockets(proc(701, "", evilName + "\n"), {{45002, useConnected}}));
  // The new pids 700 and 701 were appended after 999, so sorting restores the ascending order that
  // machine() has.
  std::sort(in.procs.begin(), in.procs.end(),
            [](const ProcSockets& a, const ProcSockets& b) { return a.proc.pid < b.proc.pid; });
  in.policy.defaultDeny = true;
  // Process 701 has no path, so its key is taken from appKey instead of being spelled out.
  in.blocked = {{appKey(proc(701, "", evilName + "\n")), true}, {evilPath, true}};
  in.allowed = {{"name:" + evilName, true}};
  in.policy.knownApps = {{evilPath + "*", true}};
  core::Block b1 = block(byPath(evilPath));
  // The zones of b1, b2 and a1 are real zone names with extra characters, which must not reach the
  // text.
  b1.zone = "lan pass";
  core::Block b2 = block(byName(evilName), true);
  b2.zone = "internet ";
  core::Block b3 = block(byName(evilName));
  b3.remote = {prefix("::ffff:0.0.0.0/90")};
  core::Block b4 = block(byPath(evilPath + "*"));
  b4.zone = "INTERNET";
  // A reversed range; rangeOperand prints such a pair in ascending order.
  b4.ports = {{443, 80}};
  in.policy.blocks = {b1, b2, b3, b4};
  core::Block a1 = block(byName(evilName));
  a1.zone = "lan\n";
  in.policy.allows = {a1, block(byPath(evilPath))};
  in.policy.limits = {limit(byPath(evilPath), 1000, 1000, true), limit(byName(evilName), 2000, 0)};
  // Keys built with limitID follow the selector strings, so the limits find their pipes even with
  // these odd names.
  in.pipes = {{{limitID(byPath(evilPath)) + "#conn", "in"}, 52000},
              {{limitID(byPath(evilPath)) + "#conn", "out"}, 52001},
              {{limitID(byName(evilName)), "in"}, 52002}};
  in.ifaces = {"en0 pass", "}", "en1"};
  in.policy.blockInternet = true;

  Anchor a = renderAnchor(in);
  // Every search below would succeed on an empty text and prove nothing, so the test stops here in
  // that case.
  ASSERT_FALSE(a.text.empty());
  EXPECT_TRUE(WellFormed(a.text));
  // Fragments of the strings above, plus the quote character. Finding "} pass" would mean that a
  // name had closed a list and started a rule of its own.
  for (const char* needle : {"Evil", "evil", "\"", "run", "} pass", "en0 pass"}) {
    EXPECT_EQ(a.text.find(needle), std::string::npos) << needle << "\n" << a.text;
  }
  // Only the header carries "#".
  EXPECT_EQ(a.text.find('#', 1), std::string::npos) << a.text;
  EXPECT_EQ(renderAnchor(in).text, a.text);
}

}  // namespace
}  // namespace rr::darwin
