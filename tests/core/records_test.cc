/*
 * Pins down the text and JSON forms of the core records, their equality and ordering, and small
 * predicates such as port and app matching. The JSON tests compare whole strings or fragments, so
 * a change in member order, or in which members are left out when empty, fails here. Some feed the
 * encoded text back through the decoder and compare the result with the original. The last part
 * drives a minimal backend against a recording sink: Start calls the sink before it returns, so
 * the recorded values can be checked straight away without waiting.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "base/json.h"

namespace rr::core {
namespace {

namespace json = rr::base::json;

// A failed encode is reported but does not stop the test. The empty string returned then keeps the
// error result from being dereferenced and makes the caller's comparison fail as well.
template <class T>
std::string Enc(const T& v) {
  auto r = json::Encode(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

TEST(ProtoTest, TextForms) {
  struct Case {
    uint8_t value;
    // Only 17 reads as "udp"; every other number listed, known or not, falls back to "tcp". 58
    // therefore gives "tcp" and not a name of its own or a number.
    const char* text;
  } cases[] = {{6, "tcp"}, {17, "udp"}, {0, "tcp"}, {1, "tcp"}, {58, "tcp"}, {255, "tcp"}};
  for (const auto& c : cases) EXPECT_EQ(ProtoString(static_cast<Proto>(c.value)), c.text) << int(c.value);
  EXPECT_EQ(DirectionString(Direction::kOut), "out");
  EXPECT_EQ(DirectionString(Direction::kIn), "in");
}

TEST(ProtoTest, JsonForms) {
  EXPECT_EQ(Enc(Proto::kUDP), "17");
  EXPECT_EQ(Enc(Direction::kIn), "\"in\"");
  // A protocol decodes from a number or from a name, though it is encoded as a number. 0 gives
  // kAny, 256 fails because it is one past what eight bits hold, and an unknown name or a boolean
  // is an error.
  struct Case {
    const char* json;
    bool ok;
    Proto want;
  } cases[] = {{"6", true, Proto::kTCP}, {"\"udp\"", true, Proto::kUDP}, {"\"\"", true, Proto::kAny},
               {"0", true, Proto::kAny}, {"256", false, Proto::kAny},    {"\"icmp\"", false, Proto::kAny},
               {"true", false, Proto::kAny}};
  for (const auto& c : cases) {
    // Starts at kTCP so that a decode which succeeds without storing anything shows up in the rows
    // that want kUDP or kAny. What p holds after a failed decode is not checked.
    Proto p = Proto::kTCP;
    base::Error err = json::Decode(c.json, p);
    EXPECT_EQ(err.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(p, c.want) << c.json;
    }
  }
  Direction d = Direction::kOut;
  EXPECT_TRUE(json::Decode("\"in\"", d).ok());
  EXPECT_EQ(d, Direction::kIn);
  EXPECT_FALSE(json::Decode("\"sideways\"", d).ok());
}

TEST(PortRangeTest, Contains) {
  // A zero upper end means a single port: {443, 0} matches 443 but neither 444 nor 0. The ends may
  // come in either order, so {443, 80} matches 80 and 200 but not 79. Both ends are inclusive.
  struct Case {
    uint16_t from, to, port;
    bool want;
  } cases[] = {
      {443, 0, 443, true},   {443, 0, 444, false},  {443, 0, 0, false},  {80, 443, 80, true},
      {80, 443, 443, true},  {80, 443, 444, false}, {443, 80, 80, true}, {443, 80, 200, true},
      {443, 80, 79, false},  {0, 0, 0, true},       {0, 65535, 65535, true},
  };
  for (const auto& c : cases) {
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ((PortRange{c.from, c.to}.Contains(c.port)), c.want) << c.from << "-" << c.to << " " << c.port;
  }
}

TEST(ProcTest, JsonAlwaysCarriesStartTime) {
  // pid, path, name and startTime are written even when unset, with the zero time shown as year 1.
  // The user, service and bundle members drop out when empty.
  EXPECT_EQ(Enc(Proc{}), R"({"pid":0,"path":"","name":"","startTime":"0001-01-01T00:00:00Z"})");
  Proc p;
  p.pid = 42;
  p.path = "/Applications/A&B.app/Contents/MacOS/ab";
  p.name = "ab";
  p.user = "alice";
  // The second argument is nanoseconds, so 500000000 is half a second and prints as ".5" with the
  // trailing zeros dropped.
  p.startTime = base::Time::FromUnix(1700000000, 500000000).UTC();
  p.service = "svc";
  p.bundle = "com.example.ab";
  std::string text = Enc(p);
  EXPECT_EQ(text,
            R"({"pid":42,"path":"/Applications/A\u0026B.app/Contents/MacOS/ab","name":"ab","user":"alice",)"
            R"("startTime":"2023-11-14T22:13:20.5Z","service":"svc","bundle":"com.example.ab"})");
  Proc back;
  ASSERT_TRUE(json::Decode(text, back).ok());
  EXPECT_EQ(back, p);
}

TEST(PolicyTest, JsonLeavesOutAppSetsButEqualityCountsThem) {
  Policy p;
  p.enforce = true;
  p.askApps["/applications/x.app"] = true;
  p.knownApps["name:y"] = true;
  Limit l;
  l.app.name = "curl";
  l.in = 1000;
  p.limits.push_back(l);
  Block b;
  b.remote = {*ParsePrefix("10.0.0.0/8"), *ParsePrefix("2001:db8::/32")};
  b.ports = {{443, 0}};
  b.proto = Proto::kTCP;
  b.zone = "internet";
  p.blocks.push_back(b);
  Block allow;  // any app, nothing else
  allow.inbound = true;
  p.allows.push_back(allow);
  p.linkDown = 5;
  std::string text = Enc(p);
  // Inside a rule, empty lists, an unset protocol and an empty zone are left out, which is why the
  // allow entry shrinks to app and inbound. Numbers and flags of a limit stay, even as 0 or false.
  EXPECT_EQ(text, R"({"enforce":true,"limits":[{"app":{"name":"curl"},"in":1000,"out":0,"perConn":false,"priority":0}],)"
                  R"("blocks":[{"app":{},"remote":["10.0.0.0/8","2001:db8::/32"],"ports":[{"from":443,"to":0}],)"
                  R"("proto":6,"inbound":false,"zone":"internet"}],"allows":[{"app":{},"inbound":true}],)"
                  R"("askAll":false,"defaultDeny":false,"blockInternet":false,"blockLan":false,"blockAll":false,)"
                  R"("linkDown":5})");
  EXPECT_EQ(text.find("askApps"), std::string::npos);
  EXPECT_EQ(text.find("knownApps"), std::string::npos);

  Policy back;
  ASSERT_TRUE(json::Decode(text, back).ok());
  // Comparing the lists on their own first shows that the inequality below comes from the app sets
  // and not from a lossy list.
  EXPECT_EQ(back.blocks, p.blocks);
  EXPECT_EQ(back.limits, p.limits);
  EXPECT_NE(back, p);  // the app sets are not in the text
  back.askApps = p.askApps;
  back.knownApps = p.knownApps;
  EXPECT_EQ(back, p);
  // The stored flag takes part in equality, not just the key.
  back.knownApps["name:y"] = false;
  EXPECT_NE(back, p);

  // Never-created lists are null.
  EXPECT_NE(Enc(Policy{}).find(R"("limits":null,"blocks":null,"allows":null)"), std::string::npos);
}

TEST(RecordsTest, SmallRecordsJson) {
  Caps caps;
  caps.monitor = true;
  caps.mechanism = "m";
  EXPECT_EQ(Enc(caps), R"({"monitor":true,"monitorUdp":false,"limitOut":false,"limitIn":false,)"
                       R"("limitPerConn":false,"block":false,"blockInbound":false,"ask":false,"askHolds":false,)"
                       R"("priorities":false,"killConnection":false,"domainNames":false,"needsAdmin":false,)"
                       R"("mechanism":"m"})");
  caps.notes = {"n1"};
  // When present, notes sit just before mechanism, so the fragment checks their position too.
  EXPECT_NE(Enc(caps).find(R"("notes":["n1"],"mechanism":"m")"), std::string::npos);

  AskRequest req;
  req.id = 3;
  req.time = base::Time::FromUnix(0).UTC();
  req.proto = "tcp";
  req.direction = "out";
  req.local = "10.0.0.2:5000";
  req.remote = "1.1.1.1:443";
  EXPECT_EQ(Enc(req), R"({"id":3,"time":"1970-01-01T00:00:00Z","proc":{"pid":0,"path":"","name":"",)"
                      R"("startTime":"0001-01-01T00:00:00Z"},"proto":"tcp","direction":"out",)"
                      R"("local":"10.0.0.2:5000","remote":"1.1.1.1:443","held":false})");

  Decision d;
  // Member names match without regard to case, so "ID" fills id, and the unknown "extra" is
  // ignored instead of failing the decode.
  ASSERT_TRUE(json::Decode(R"({"ID":7,"allow":true,"remember":"app","minutes":30,"extra":1})", d).ok());
  EXPECT_EQ(d, (Decision{7, true, "app", 30}));

  NetworkInfo n;
  EXPECT_EQ(Enc(n), R"({"vpn":false})");
  n.ssid = "Home";
  n.gateway = "192.168.1.1";
  EXPECT_EQ(Enc(n), R"({"ssid":"Home","gateway":"192.168.1.1","vpn":false})");
}

TEST(RecordsTest, BadNetworkTextFailsDecoding) {
  Block b;
  // An IPv4 prefix has at most 32 bits, so /33 must fail the whole decode; below, a number in
  // place of the prefix text must fail too.
  base::Error err = json::Decode(R"({"remote":["10.0.0.0/33"]})", b);
  EXPECT_FALSE(err.ok());
  err = json::Decode(R"({"remote":[5]})", b);
  EXPECT_FALSE(err.ok());
}

TEST(RecordsTest, AppMatchMachineSelector) {
  // Only a match with both members empty selects the machine; setting either one is enough to make
  // it an app match.
  EXPECT_TRUE(AppMatch{}.IsMachine());
  EXPECT_FALSE((AppMatch{"", "curl"}.IsMachine()));
  EXPECT_FALSE((AppMatch{"/bin/x", ""}.IsMachine()));
  // A key stored with false counts as absent, the same as one that was never added.
  AppSet s{{"a", true}, {"b", false}};
  EXPECT_TRUE(AppSetHas(s, "a"));
  EXPECT_FALSE(AppSetHas(s, "b"));
  EXPECT_FALSE(AppSetHas(s, "c"));
}

TEST(RecordsTest, FlowKeyAsMapKey) {
  // The parse results are dereferenced unchecked, so the texts passed in must be valid.
  auto key = [](const char* l, const char* r, Proto p) {
    return FlowKey{p, *ParseAddrPort(l), *ParseAddrPort(r)};
  };
  std::unordered_map<FlowKey, int> m;
  m[key("10.0.0.2:5000", "1.1.1.1:443", Proto::kTCP)] = 1;
  m[key("10.0.0.2:5000", "1.1.1.1:443", Proto::kUDP)] = 2;
  m[key("[::1]:5000", "[::1]:443", Proto::kTCP)] = 3;
  // Equal to the first key, so it overwrites that value: four writes leave three entries.
  m[key("10.0.0.2:5000", "1.1.1.1:443", Proto::kTCP)] = 4;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ((m[key("10.0.0.2:5000", "1.1.1.1:443", Proto::kTCP)]), 4);
  // The addresses are equal, so the protocol decides the order: 6 sorts before 17.
  EXPECT_LT(key("10.0.0.2:5000", "1.1.1.1:443", Proto::kTCP), key("10.0.0.2:5000", "1.1.1.1:443", Proto::kUDP));
}

// A backend and a sink can be implemented and driven through the interfaces.
class RecordingSink : public Sink {
 public:
  void Ask(const AskRequest& r) override { asks.push_back(r.id); }
  // Keeps just the number of addresses; a second report for the same name replaces the first.
  void DNS(const std::string& d, const std::vector<Addr>& a) override { dns[d] = a.size(); }
  // Copies both views into a string, since the text they point at need not outlive the call.
  void Log(std::string_view level, std::string_view text) override { logs.push_back(std::string(level) + ":" + std::string(text)); }
  void Samples(const std::vector<FlowSample>& batch) override { samples += batch.size(); }
  std::vector<uint64_t> asks;
  std::map<std::string, size_t> dns;
  std::vector<std::string> logs;
  size_t samples = 0;
};

// Answers each call at once and holds no pending requests. Start uses the sink only during the
// call and does not keep the pointer.
class OneShotBackend : public Backend {
 public:
  base::Error Apply(const Policy& p) override { applied = p; return {}; }
  // The return type is qualified because the method's own name hides the type inside the class.
  rr::core::Caps Caps() override { return rr::core::Caps{}; }
  base::Error Close() override { return {}; }
  // Id 1 matches the request that Start raises. Nothing is used up, so the same id can be decided
  // again.
  base::Error Decide(uint64_t id, bool) override {
    return id == 1 ? base::Error() : base::Errorf("no pending request {}", id);
  }
  base::Error Kill(const FlowKey&) override { return base::Error::New("cannot close connections"); }
  std::string Name() override { return "test"; }
  base::Error Start(const base::ContextPtr&, Sink* sink) override {
    sink->Samples({FlowSample{}, FlowSample{}});
    AskRequest req;
    req.id = 1;
    sink->Ask(req);
    sink->Log("info", "started");
    sink->DNS("example.com", {*ParseAddr("1.2.3.4")});
    return {};
  }
  Policy applied;
};

TEST(RecordsTest, InterfacesCanBeImplemented) {
  RecordingSink sink;
  OneShotBackend be;
  // Held through the base type so that the Kill call below goes through the interface.
  std::unique_ptr<Backend> b = std::make_unique<OneShotBackend>();
  ASSERT_TRUE(be.Start(base::Background(), &sink).ok());
  EXPECT_EQ(sink.samples, 2u);
  EXPECT_EQ(sink.asks, std::vector<uint64_t>{1});
  EXPECT_EQ(sink.logs, std::vector<std::string>{"info:started"});
  EXPECT_EQ(sink.dns["example.com"], 1u);
  EXPECT_TRUE(be.Decide(1, true).ok());
  EXPECT_EQ(be.Decide(2, true).message(), "no pending request 2");
  EXPECT_FALSE(b->Kill(FlowKey{}).ok());
}

}  // namespace
}  // namespace rr::core
