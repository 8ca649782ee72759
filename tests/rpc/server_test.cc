/*
 * Drives an rpc::Server through real pipes and checks, mostly as exact lines, what it answers,
 * what it broadcasts, when it ends a connection and what it logs. A ServerTest fixture builds a
 * fresh server with two stock methods, "raw" and "echo"; a test adds its own handlers and settings
 * and talks through ServedConn, which runs the connection on another thread. Handlers run apart
 * from the test's thread, so what they share with it goes through a mutex, an atomic, a promise or
 * a Gate. The PreAuthTest cases open untrusted connections, which must authenticate before
 * ordinary methods work. The last two tests call the authentication helpers and ToWire directly,
 * with no server.
 */
#include "rpc/server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "rpc/auth.h"
#include "rpc/served_conn.h"

namespace rr::rpc {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using rr::rpc::testing::ServedConn;

// A gate that handlers wait on until the test opens it.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter either sees it in its loop condition or is
  // already waiting on cv_ when the notification comes. A Gate is never closed again: later waits
  // return at once.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until open or `ctx` is done; true when opened.
  bool Wait(const base::ContextPtr& ctx) {
    // The flag is tested before the context, so a gate that is open counts as opened even if `ctx`
    // is done too. A null `ctx` leaves Open as the sole way out.
    std::unique_lock lk(mu_);
    while (!open_) {
      if (ctx && ctx->Done()) return false;
      // Nothing notifies cv_ when a context ends, so the wait is cut into 5 ms slices and the loop
      // looks at `ctx` again after each one. With a plain wait, a cancelled handler would sleep
      // until Open.
      cv_.wait_for(lk, milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Parameters of the echo methods. Members missing from the request, or null, keep the defaults
// given here, which is why an empty request echoes as {"text":"","count":0}.
struct EchoParams {
  std::string text;
  int count = 0;
  // Maps JSON names to members for the JSON layer. The name and the C++ type show up in its error
  // texts: a string for `count` is reported as field "count" of type int32.
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("text", &EchoParams::text), j::Field("count", &EchoParams::count));
  }
};

// The fields are written in the order JsonFields lists them. The tests compare whole lines, so
// swapping the two entries would break the expected texts even though the JSON would mean the
// same.
struct EchoResult {
  std::string text;
  int count = 0;
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("text", &EchoResult::text), j::Field("count", &EchoResult::count));
  }
};

// A result that cannot be encoded, since JSON has no NaN. It makes encoding fail after a handler
// has succeeded, and likewise for an event's data.
struct NaNResult {
  double x = std::numeric_limits<double>::quiet_NaN();
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("x", &NaNResult::x));
  }
};

// Common ground of the server tests: a new server for each test, a captured log and a record of
// what the "raw" method was given.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = NewServer();
    // log_ and the server's Log share one capture, so a test reads through log_.Text() what the
    // server wrote.
    log_ = base::Logger::Capture();
    srv_->Log = log_;
    // Answers the same "done" whatever it gets; tests look at calls() and lastParams() instead.
    // Both are written before the reply is returned, so a test that has read the reply sees the
    // values of that call.
    srv_->Handle("raw", [this](const base::ContextPtr&, Conn&, std::string_view params) -> base::Result<Reply> {
      std::lock_guard lk(mu_);
      lastParams_ = std::string(params);
      calls_++;
      return Reply::FromJSON("\"done\"");
    });
    // Goes through the typed registration, so the request's params are bound to EchoParams and the
    // returned record is encoded, with no JSON handled here.
    HandleFunc(*srv_, "echo", [](const base::ContextPtr&, const EchoParams& p) -> base::Result<EchoResult> {
      return EchoResult{p.text, p.count};
    });
  }

  // Returns a copy made under the lock, as a handler on another thread may assign lastParams_ at
  // any moment.
  std::string lastParams() {
    std::lock_guard lk(mu_);
    return lastParams_;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::shared_ptr<Server> srv_;
  base::Logger log_;
  // Guards lastParams_ and calls_, which handlers write while the test's thread reads them.
  std::mutex mu_;
  std::string lastParams_;
  int calls_ = 0;
};

// The cases run in order over one connection, so each also shows that the one before left the
// connection usable and sent no extra line.
TEST_F(ServerTest, Dispatch) {
  // Supplies the result of "hello" and also that of a successful "auth", as cases 2 and 5 show.
  // Where a test leaves Info unset, both answer {}.
  srv_->Info = [] { return Reply::FromJSON(R"({"name":"x"})"); };
  ServedConn c(srv_, true);
  struct Case {
    std::string request;
    std::string response;
  };
  // Some texts use the delimiter R"j(...)j" because they contain a closing parenthesis followed by
  // a quote, which would end a plain R"(...)" literal early.
  std::vector<Case> cases = {
      {R"({"id":1,"method":"ping"})", R"({"id":1,"result":"pong"})"},
      {R"({"id":2,"method":"hello"})", R"({"id":2,"result":{"name":"x"}})"},
      {R"({"id":3,"method":"nope"})",
       R"({"id":3,"result":null,"error":{"code":"UNKNOWN_METHOD","message":"unknown method nope"}})"},
      {R"({"id":4,"method":"raw"})", R"({"id":4,"result":"done"})"},
      {R"({"id":5,"method":"auth"})",
       R"({"id":5,"result":{"name":"x"}})"},  // the trusted connection passes at once
      {R"({"id":6,"method":"auth.challenge","params":{"nonce":"00112233445566778899aabbccddeeff"}})",
       R"j({"id":6,"result":null,"error":{"code":"AUTH","message":"not allowed: the service has no token (reinstall the service from the app)"}})j"},
      // Member names match without regard to case.
      {R"({"ID":7,"METHOD":"ping"})", R"({"id":7,"result":"pong"})"},
      // A later member of the same name wins.
      {R"({"id":8,"method":"nope","method":"ping"})", R"({"id":8,"result":"pong"})"},
      // White space around the object.
      {"  {\"id\":9,\"method\":\"ping\"}  \t", R"({"id":9,"result":"pong"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(c.Call(tc.request), tc.response);
  }
}

TEST_F(ServerTest, IdIsEchoedByteForByte) {
  ServedConn c(srv_, true);
  for (std::string id : std::vector<std::string>{"0", "-1.50", "1e999", "123456789012345678901234567890", R"("x")",
                         R"("\u00e9\n")", "null", "true", R"({"a":[1,{"b":null}]})", "[]",
                         "\"" + std::string(70000, 'i') + "\""}) {
    SCOPED_TRACE(id.substr(0, 40));
    EXPECT_EQ(c.Call(R"({"id":)" + id + R"(,"method":"ping"})"), R"({"id":)" + id + R"(,"result":"pong"})");
  }
}

// Without an id there is nothing to match an answer to, so both success and failure stay silent.
TEST_F(ServerTest, RequestWithoutIdRunsButIsNotAnswered) {
  ServedConn c(srv_, true);
  ASSERT_TRUE(c.SendLine(R"({"method":"raw"})"));
  ASSERT_TRUE(c.SendLine(R"({"method":"nope"})"));  // fails, still silent
  // The ping's answer must be the very next line; an answer to either earlier request would show
  // up here in its place.
  EXPECT_EQ(c.Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  // The request ran (it may finish after the ping: wait a little).
  for (int i = 0; i < 500 && calls() == 0; i++) std::this_thread::sleep_for(milliseconds(2));
  // The loop above waits up to 500 times 2 ms, about a second. The count is then exactly 1, as
  // "nope" has no handler that could raise it.
  EXPECT_EQ(calls(), 1);
  // Catches an answer that would come late, after the ping's.
  EXPECT_EQ(c.ReadLine(milliseconds(100)), std::nullopt);
}

// The handler sees the member's own text, spaces included: {"a": [1, 2]} is not rewritten as
// {"a":[1,2]}. An explicit null arrives as "null"; just a missing member becomes "{}".
TEST_F(ServerTest, ParamsReachTheHandlerRawAndDefaultToAnEmptyObject) {
  ServedConn c(srv_, true);
  struct Case {
    std::string params_member;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{{"", "{}"},
                                          {R"(,"params":{"a": [1, 2]})", R"({"a": [1, 2]})"},
                                          {R"(,"params":null)", "null"},
                                          {R"(,"params":7)", "7"}}) {
    ASSERT_EQ(c.Call(R"({"id":1,"method":"raw")" + tc.params_member + "}"), R"({"id":1,"result":"done"})");
    EXPECT_EQ(lastParams(), tc.want);
  }
}

TEST_F(ServerTest, BadLinesAreIgnoredAndTheConnectionStaysUp) {
  ServedConn c(srv_, true);
  // The line with a NUL is given its length, 25, since a std::string built from the bare literal
  // would stop at the NUL. The last two probe deep nesting: 100000 open brackets never closed, and
  // 5000 properly closed, which is valid JSON but an array and not a request.
  std::vector<std::string> bad = {
      "",
      "   ",
      "not json",
      "[1,2,3]",
      "null",
      "42",
      R"("a string")",
      R"({"id":1,"method":5})",  // method of the wrong type
      R"({"id":1,"method":"ping")",  // cut short
      R"({"id":1,"method":"ping"} trailing)",
      std::string("{\"id\":1,\"method\":\"ping\0\"}", 25),
      "\xff\xfe\xfd",
      std::string(100000, '['),
      std::string(5000, '[') + std::string(5000, ']'),
  };
  // Nothing is read between these sends, because no answer is due, not even for the lines that
  // carry an id.
  for (const auto& line : bad) ASSERT_TRUE(c.SendLine(line));
  // If any bad line had been answered, that answer would come first and this comparison would
  // fail.
  EXPECT_EQ(c.Call(R"({"id":"after","method":"ping"})"), R"({"id":"after","result":"pong"})");
  EXPECT_EQ(c.ReadLine(milliseconds(100)), std::nullopt);
}

// A stray byte inside a string does not spoil the line, whereas the line of bare bytes
// "\xff\xfe\xfd" in the test above is no JSON at all and is dropped. Just the error code is
// compared, so how the message renders the byte is left open.
TEST_F(ServerTest, InvalidUTF8InsideStringsIsStillARequest) {
  ServedConn c(srv_, true);
  auto resp = c.Call("{\"id\":1,\"method\":\"no\xffpe\"}");
  ASSERT_TRUE(resp);
  EXPECT_THAT(*resp, HasSubstr(R"("code":"UNKNOWN_METHOD")"));
  EXPECT_EQ(c.Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
}

// Shows how each kind of handler error looks on the wire. Code and hint are left out when the
// error has none, as the answer to "plain" shows.
TEST_F(ServerTest, HandlerErrors) {
  const base::Error sentinel = base::Error::Sentinel("plain failure");
  srv_->Handle("coded", [](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    return base::Error::WithCode("NOT_FOUND", "no rule r1", "list the rules first");
  });
  srv_->Handle("plain", [&](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    return sentinel;
  });
  // The coded error inside the wrapping is what the client gets: "outer text" does not appear in
  // the answer, just BUSY and "inner 1".
  srv_->Handle("wrapped", [](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    return base::Error::Wrap("outer text", Errorf("BUSY", "inner {}", 1));
  });
  srv_->Handle("special", [](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    return base::Error::New("a <b> & \"c\"\n");
  });
  // The handler itself succeeds; the failure comes when its result is encoded and is reported as
  // INTERNAL.
  HandleFunc(*srv_, "nan", [](const base::ContextPtr&, const EchoParams&) -> base::Result<NaNResult> {
    return NaNResult{};
  });
  ServedConn c(srv_, true);
  EXPECT_EQ(c.Call(R"({"id":1,"method":"coded"})"),
            R"({"id":1,"result":null,"error":{"code":"NOT_FOUND","message":"no rule r1","hint":"list the rules first"}})");
  EXPECT_EQ(c.Call(R"({"id":2,"method":"plain"})"),
            R"({"id":2,"result":null,"error":{"message":"plain failure"}})");
  EXPECT_EQ(c.Call(R"({"id":3,"method":"wrapped"})"),
            R"({"id":3,"result":null,"error":{"code":"BUSY","message":"inner 1"}})");
  EXPECT_EQ(c.Call(R"({"id":4,"method":"special"})"),
            R"({"id":4,"result":null,"error":{"message":"a \u003cb\u003e \u0026 \"c\"\n"}})");
  auto nan = c.Call(R"({"id":5,"method":"nan"})");
  ASSERT_TRUE(nan);
  // Just the start is compared, as the rest is the encoder's own wording.
  EXPECT_THAT(*nan, StartsWith(R"({"id":5,"result":null,"error":{"code":"INTERNAL","message":"could not encode the result: )"));
}

// Names match in any case, unknown members are skipped and null counts as no params.
TEST_F(ServerTest, HandleFuncBindsParamsAndResult) {
  ServedConn c(srv_, true);
  struct Case {
    std::string request;
    std::string response;
  };
  std::vector<Case> cases = {
      {R"({"id":1,"method":"echo","params":{"text":"hi","count":3}})",
       R"({"id":1,"result":{"text":"hi","count":3}})"},
      {R"({"id":2,"method":"echo","params":{"TEXT":"case","extra":[1]}})",
       R"({"id":2,"result":{"text":"case","count":0}})"},
      {R"({"id":3,"method":"echo"})", R"({"id":3,"result":{"text":"","count":0}})"},
      {R"({"id":4,"method":"echo","params":null})", R"({"id":4,"result":{"text":"","count":0}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(c.Call(tc.request), tc.response);
  }
  // Values that do not fit the record exactly are refused, not converted: 1.5 is not cut to 1, and
  // 99999999999 is above the int32 maximum of 2147483647. The message names the method and then
  // gives the JSON layer's text, of which just the start is fixed here.
  for (std::string params : std::vector<std::string>{R"({"count":"three"})", R"({"count":1.5})", "[1]", R"("text")",
                             R"({"count":99999999999})"}) {
    SCOPED_TRACE(params);
    auto resp = c.Call(R"({"id":9,"method":"echo","params":)" + params + "}");
    ASSERT_TRUE(resp);
    EXPECT_THAT(*resp, StartsWith(R"({"id":9,"result":null,"error":{"code":"BAD_PARAMS","message":"invalid parameters for echo: )"));
  }
}

// One record read in each mode: what each answers for the same params.
TEST_F(ServerTest, BinderReadsParamsAsItsModeSays) {
  // The same handler is registered three times, so any difference between the answers comes from
  // the mode alone.
  Binder bind(*srv_);
  auto echo = [](const base::ContextPtr&, const EchoParams& p) -> base::Result<EchoResult> {
    return EchoResult{p.text, p.count};
  };
  bind.Method("named", ParamsMode::kStrictNamed, echo);
  bind.Method("plain", ParamsMode::kStrict, echo);
  bind.Method("lenient", ParamsMode::kLenient, echo);
  ServedConn c(srv_, true);

  // A result's JSON, or (starting with '!') the message of a BAD_PARAMS
  // answer; <m> stands for the method's name.
  struct Case {
    std::string params;  // empty: no params member
    std::string named, plain, lenient;
  };
  const std::string none = R"({"text":"","count":0})";
  const std::string hi3 = R"({"text":"hi","count":3})";
  // Inside a raw string \" is a backslash and a quote. That is what the reply line holds, because
  // the expected text is pasted into the JSON as it stands, without being encoded.
  const std::string countType = R"(json: cannot unmarshal string into field \"count\" of type int32)";
  const std::string notObject = "json: cannot unmarshal array into value of type object";
  // The modes agree wherever the params fit. Where they do not, the two strict modes refuse the
  // whole request and differ just in naming the method, while the lenient one keeps what it can
  // read: {"text":5,"count":3} gives an empty text and count 3. In the last case it keeps 3, as
  // the later "x" is unreadable, although a later readable member would win.
  const std::vector<Case> cases = {
      {"", none, none, none},
      {"null", none, none, none},
      {"{}", none, none, none},
      {R"({"text":"hi","count":3})", hi3, hi3, hi3},
      // Member names in any case, unknown members skipped.
      {R"({"TEXT":"hi","Count":3})", hi3, hi3, hi3},
      {R"({"extra":[1,{"x":2}],"text":"hi","count":3,"more":null})", hi3, hi3, hi3},
      // Null keeps the default.
      {R"({"text":null,"count":null})", none, none, none},
      // Wrong types: refused, or read member by member.
      {R"({"text":"hi","count":"three"})", "!invalid parameters for <m>: " + countType,
       "!invalid parameters: " + countType, R"({"text":"hi","count":0})"},
      {R"({"text":5,"count":3})", R"(!invalid parameters for <m>: json: cannot unmarshal number into field \"text\" of type string)",
       R"(!invalid parameters: json: cannot unmarshal number into field \"text\" of type string)",
       R"({"text":"","count":3})"},
      {R"({"count":1.5})", R"(!invalid parameters for <m>: json: cannot unmarshal number 1.5 into field \"count\" of type int32)",
       R"(!invalid parameters: json: cannot unmarshal number 1.5 into field \"count\" of type int32)", none},
      {"[1]", "!invalid parameters for <m>: " + notObject, "!invalid parameters: " + notObject, none},
      {R"("text")", "!invalid parameters for <m>: json: cannot unmarshal string into value of type object",
       "!invalid parameters: json: cannot unmarshal string into value of type object", none},
      {"7", "!invalid parameters for <m>: json: cannot unmarshal number into value of type object",
       "!invalid parameters: json: cannot unmarshal number into value of type object", none},
      // The lenient read keeps the last member of a name that it can read.
      {R"({"count":3,"count":"x","text":"hi"})", "!invalid parameters for <m>: " + countType,
       "!invalid parameters: " + countType, hi3},
  };
  // Each of the 14 cases is sent in three modes, so the ids run from 1 to 42 and an answer to the
  // wrong request cannot pass for the right one.
  int id = 0;
  for (const Case& tc : cases) {
    for (const auto& [method, want] : {std::pair{"named", tc.named}, std::pair{"plain", tc.plain},
                                       std::pair{"lenient", tc.lenient}}) {
      SCOPED_TRACE(std::string(method) + " " + tc.params);
      std::string req = R"({"id":)" + std::to_string(++id) + R"(,"method":")" + method + "\"";
      // The member is left out altogether for an empty string; pasting it in would give broken
      // JSON, which the server ignores without an answer.
      if (!tc.params.empty()) req += R"(,"params":)" + tc.params;
      req += "}";
      std::string expected = R"({"id":)" + std::to_string(id);
      // The leading '!' is a mark of the table and is cut off. For "named", "!invalid parameters
      // for <m>: ..." becomes "invalid parameters for named: ..."; the texts for "plain" have no
      // <m>, so nothing is replaced there.
      if (want.starts_with("!")) {
        std::string msg = want.substr(1);
        if (auto at = msg.find("<m>"); at != std::string::npos) msg.replace(at, 3, method);
        expected += R"(,"result":null,"error":{"code":"BAD_PARAMS","message":")" + msg + "\"}}";
      } else {
        expected += R"(,"result":)" + want + "}";
      }
      EXPECT_EQ(c.Call(req), expected);
    }
  }
}

// What a bound method returns, how its record reaches it, and the owner it
// is registered with.
TEST_F(ServerTest, BinderPassesRecordsResultsAndOwner) {
  // The reference count of this object is the measure of who holds on to the owner; its value is
  // not used.
  auto owner = std::make_shared<int>(1);
  {
    // The block ends the Binder before the count is taken, so a reference of its own cannot blur
    // the result.
    Binder bind(*srv_, owner);
    bind.Method("json", ParamsMode::kStrict,
                [](const base::ContextPtr&, NoParams) -> base::Result<Reply> { return Reply::FromJSON("[1,{\"a\":2}]"); });
    // Takes the record as an rvalue. In the lenient mode a count of "2", a string, is unreadable
    // and stays 0, so the answer is false instead of an error.
    bind.Method("flag", ParamsMode::kLenient,
                [](const base::ContextPtr&, EchoParams&& p) -> base::Result<bool> { return p.count > 0; });
    // Takes the record by value, so its text can be moved out freely.
    bind.Method("take", ParamsMode::kStrict, [](const base::ContextPtr&, EchoParams p) -> base::Result<std::string> {
      std::string kept = std::move(p.text);
      return kept + "!";
    });
    // NoParams in the lenient mode accepts {"any":1}, so the request gets as far as the handler's
    // own error.
    bind.Method("fail", ParamsMode::kLenient, [](const base::ContextPtr&, NoParams) -> base::Result<EchoResult> {
      return Errorf("NOT_FOUND", "no such {}", "thing");
    });
    // Takes the place of the fixture's "raw". The answer "seen" in place of "done" shows which of
    // the two ran.
    bind.Raw("raw", [this](const base::ContextPtr&, std::string_view raw) -> base::Result<Reply> {
      std::lock_guard lk(mu_);
      lastParams_ = std::string(raw);
      return Reply::FromJSON("\"seen\"");
    });
  }
  EXPECT_EQ(owner.use_count(), 6);  // the test's and one per method
  ServedConn c(srv_, true);
  struct Case {
    std::string request;
    std::string response;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"json"})", R"({"id":1,"result":[1,{"a":2}]})"},
      // NoParams in a strict mode still wants an object.
      {R"({"id":2,"method":"json","params":[1]})",
       R"({"id":2,"result":null,"error":{"code":"BAD_PARAMS","message":"invalid parameters: json: cannot unmarshal array into value of type object"}})"},
      {R"({"id":3,"method":"flag","params":{"count":2}})", R"({"id":3,"result":true})"},
      {R"({"id":4,"method":"flag","params":{"count":"2"}})", R"({"id":4,"result":false})"},
      {R"({"id":5,"method":"take","params":{"text":"mine"}})", R"({"id":5,"result":"mine!"})"},
      {R"({"id":6,"method":"fail","params":{"any":1}})",
       R"({"id":6,"result":null,"error":{"code":"NOT_FOUND","message":"no such thing"}})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    EXPECT_EQ(c.Call(tc.request), tc.response);
  }
  // The raw method sees the params' text as it came, "{}" when there were none.
  for (const auto& [params, seen] : std::vector<std::pair<std::string, std::string>>{
           {"", "{}"}, {R"({ "B" : [1, 2] ,"a":"<"})", R"({ "B" : [1, 2] ,"a":"<"})"}, {"[true]", "[true]"}}) {
    SCOPED_TRACE(params);
    std::string req = R"({"id":7,"method":"raw")";
    if (!params.empty()) req += R"(,"params":)" + params;
    // The answer is read before lastParams(), so the handler has already stored the text by then.
    EXPECT_EQ(c.Call(req + "}"), R"({"id":7,"result":"seen"})");
    EXPECT_EQ(lastParams(), seen);
  }
  // The owner goes with the methods.
  srv_->Unhandle(owner.get());
  // Removing the methods also frees the references they held: 6 drops to 1 at once, and the open
  // connection then finds "json" unknown.
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(c.Call(R"({"id":8,"method":"json"})"),
            R"({"id":8,"result":null,"error":{"code":"UNKNOWN_METHOD","message":"unknown method json"}})");
}

// An exception thrown by a handler costs that one request an INTERNAL answer. It must not escape
// the thread the handler runs on, which would end the whole process.
TEST_F(ServerTest, AFailingHandlerIsAnsweredAndTheConnectionGoesOn) {
  srv_->Handle("boom", [](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    throw std::runtime_error("kaboom");
  });
  // An int has no what() text, so the test checks just the part of the message before the detail.
  srv_->Handle("odd", [](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    throw 42;
  });
  ServedConn c(srv_, true);
  EXPECT_EQ(c.Call(R"({"id":1,"method":"boom"})"),
            R"({"id":1,"result":null,"error":{"code":"INTERNAL","message":"internal error in boom: kaboom"}})");
  auto odd = c.Call(R"({"id":2,"method":"odd"})");
  ASSERT_TRUE(odd);
  EXPECT_THAT(*odd, HasSubstr(R"("code":"INTERNAL","message":"internal error in odd: )"));
  EXPECT_EQ(c.Call(R"({"id":3,"method":"ping"})"), R"({"id":3,"result":"pong"})");
  // The client's answer says "internal error in boom"; the log has its own wording, "panic in
  // boom".
  EXPECT_THAT(log_.Text(), HasSubstr("panic in boom: kaboom\n"));
}

// The gate stays closed while the other requests are timed, so neither the echo nor the ping can
// owe its answer to a slow handler finishing.
TEST_F(ServerTest, ASlowHandlerHoldsUpNoOtherConnection) {
  Gate gate;
  srv_->Handle("slow", [&](const base::ContextPtr& ctx, Conn&, std::string_view) -> base::Result<Reply> {
    gate.Wait(ctx);
    return Reply::FromJSON("1");
  });
  ServedConn a(srv_, true);
  ServedConn b(srv_, true);
  // More slow requests than the executor's core threads.
  for (int i = 0; i < 3 * static_cast<int>(Executor::kCoreThreads); i++) {
    ASSERT_TRUE(a.SendLine(R"({"id":"s","method":"slow"})"));
  }
  auto start = std::chrono::steady_clock::now();
  // An echo runs a registered handler, so this shows that a thread is still found for it while
  // more slow requests than the core threads are outstanding.
  EXPECT_EQ(b.Call(R"({"id":1,"method":"echo","params":{"text":"quick"}})"),
            R"({"id":1,"result":{"text":"quick","count":0}})");
  EXPECT_EQ(a.Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  // The bound lies below ReadLine's 5 second default, so answers that arrive but arrive late also
  // fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  gate.Open();
  // The slow requests share the id "s", so their answers are equal lines and may come in any
  // order.
  for (int i = 0; i < 3 * static_cast<int>(Executor::kCoreThreads); i++) {
    EXPECT_EQ(a.ReadLine(), R"({"id":"s","result":1})");
  }
}

// Waking a writer for an event never waits behind request handlers: with
// every handler thread taken (and more requests queued for them), an event
// still reaches a client whose writer sleeps.
TEST_F(ServerTest, EventsReachClientsWhileEveryHandlerThreadIsBusy) {
  // Two threads against four slow requests: two run and block on the gate, two stay queued. The
  // value is set before any connection exists.
  srv_->MaxHandlerThreads = 2;
  Gate gate;
  std::atomic<int> running{0};
  srv_->Handle("slow", [&](const base::ContextPtr& ctx, Conn&, std::string_view) -> base::Result<Reply> {
    running++;
    gate.Wait(ctx);
    return Reply::FromJSON("1");
  });
  ServedConn busy(srv_, true);
  ServedConn idle(srv_, true);
  // A full round trip shows that this connection is being served, so the event sent later cannot
  // miss it.
  ASSERT_EQ(idle.Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  constexpr int kSlow = 4;
  for (int i = 0; i < kSlow; i++) ASSERT_TRUE(busy.SendLine(R"({"id":"s","method":"slow"})"));
  // Waits up to about 5 seconds for both handler threads to be taken. Sending the event earlier
  // could find a free thread and prove nothing.
  for (int i = 0; i < 2500 && running.load() < 2; i++) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(running.load(), 2);
  EXPECT_LE(srv_->executor().Threads(), 2u);  // the maximum holds

  srv_->BroadcastJSON("e", "1");
  EXPECT_EQ(idle.ReadLine(std::chrono::seconds(1)), R"({"event":"e","data":1})");
  EXPECT_EQ(busy.ReadLine(std::chrono::seconds(1)), R"({"event":"e","data":1})");
  // Still two: the events got through without a slow handler finishing and without a further one
  // being started.
  EXPECT_EQ(running.load(), 2);

  gate.Open();
  for (int i = 0; i < kSlow; i++) EXPECT_EQ(busy.ReadLine(), R"({"id":"s","result":1})");
}

// On a trusted connection OnShutdown is called twice, once for the request and once for the end of
// the connection.
TEST_F(ServerTest, ShutdownOnTheTrustedConnection) {
  std::promise<void> called;
  std::atomic<int> count{0};
  srv_->OnShutdown = [&] {
    // A promise can be set just once and throws on a second set_value, so only the first call sets
    // it; later calls are merely counted.
    if (count++ == 0) called.set_value();
  };
  {
    ServedConn c(srv_, true);
    EXPECT_EQ(c.Call(R"({"id":1,"method":"shutdown"})"), R"({"id":1,"result":true})");
    EXPECT_EQ(called.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The connection stays open after a shutdown request.
    EXPECT_EQ(c.Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  }
  // Its end calls OnShutdown again (the app is gone).
  EXPECT_EQ(count.load(), 2);
}

// Requests read before the end of the app's input, or before "shutdown",
// are carried out and answered before the engine is told to stop.
TEST_F(ServerTest, RequestsReadBeforeTheEndAreAnsweredFirst) {
  // Both ways of stopping get the same checks, with two slow requests held at the gate when the
  // stop is asked for.
  struct Case {
    std::string name;
    bool byShutdown;  // else the input ends
  } cases[] = {{"end of input", false}, {"shutdown", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Gate gate;
    std::atomic<int> slowDone{0};
    // Registered anew in each round, because the handler refers to that round's gate and counter.
    // Counting comes after the wait, so slowDone counts requests that have got past the gate.
    srv_->Handle("slow", [&](const base::ContextPtr& ctx, Conn&, std::string_view) -> base::Result<Reply> {
      gate.Wait(ctx);
      slowDone++;
      return Reply::FromJSON("\"slow\"");
    });
    std::promise<int> stopped;  // how many slow requests were done when the stop came
    std::atomic<int> shutdowns{0};
    // Records how many slow requests were done at the moment of the first call. Reading slowDone
    // later in the test would not show whether the stop came too early.
    srv_->OnShutdown = [&] {
      if (shutdowns++ == 0) stopped.set_value(slowDone.load());
    };
    auto stop = stopped.get_future();
    ServedConn c(srv_, true);
    ASSERT_TRUE(c.SendLine(R"({"id":1,"method":"slow"})"));
    ASSERT_TRUE(c.SendLine(R"({"method":"slow"})"));  // no id: carried out, not answered
    if (tc.byShutdown) {
      ASSERT_TRUE(c.SendLine(R"({"id":2,"method":"shutdown"})"));
      // The shutdown request itself is answered at once; what waits for the other requests is the
      // call to OnShutdown.
      EXPECT_EQ(c.ReadLine(), R"({"id":2,"result":true})");
    } else {
      c.CloseInput();
    }
    EXPECT_EQ(stop.wait_for(milliseconds(50)), std::future_status::timeout) << "stopped with requests in flight";
    gate.Open();
    EXPECT_EQ(c.ReadLine(), R"({"id":1,"result":"slow"})");
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Two, not one: the request without an id is waited for as well, though it gets no answer.
    EXPECT_EQ(stop.get(), 2);
    // After a "shutdown" request the connection is still open, so it is ended here. Waiting for it
    // keeps the serving thread from calling OnShutdown once this round's locals are gone.
    c.CloseInput();
    ASSERT_TRUE(c.WaitServed());
  }
}

// The wait for requests in flight is bounded: a request that never ends
// does not keep the engine from stopping.
TEST_F(ServerTest, TheEndWaitsForRequestsOnlySoLong) {
  // The stuck handler may still be waiting when the test ends; it keeps its
  // own reference to the gate.
  auto never = std::make_shared<Gate>();
  // Captured by value for the reason above, and the gate is never opened, so the handler can
  // return only when its context is done.
  srv_->Handle("stuck", [never](const base::ContextPtr& ctx, Conn&, std::string_view) -> base::Result<Reply> {
    never->Wait(ctx);
    return Reply();
  });
  std::atomic<int> shutdowns{0};
  srv_->OnShutdown = [&] { shutdowns++; };
  ServedConn c(srv_, true);
  ASSERT_TRUE(c.SendLine(R"({"id":1,"method":"stuck"})"));
  // Lines are read in order, so the ping's answer shows that the stuck request was already taken
  // in when the input ends.
  EXPECT_EQ(c.Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
  const auto start = std::chrono::steady_clock::now();
  c.CloseInput();
  ASSERT_TRUE(c.WaitServed(std::chrono::seconds(10)));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the server did wait for the stuck request, the upper one that it
  // gave up. The 50 ms and 3 seconds leave room for timing jitter.
  EXPECT_GE(took, kFinishReadTimeout - milliseconds(50));
  EXPECT_LT(took, kFinishReadTimeout + std::chrono::seconds(3));
  EXPECT_EQ(shutdowns.load(), 1);
}

// Ids are echoed as sent, but never as bytes that are not UTF-8.
TEST_F(ServerTest, IdsWithInvalidUTF8AreRepaired) {
  ServedConn c(srv_, true);
  struct Case {
    std::string id;
    std::string echoed;
  } cases[] = {
      {"\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {"\"\xc3\x28\"", "\"\xef\xbf\xbd(\""},
      {"[\"\xed\xa0\x80\",1]", "[\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",1]"},
      {"\"\xc3\xa9\"", "\"\xc3\xa9\""},  // valid UTF-8 stays as it is
      {"\"\\ud800<\"", "\"\\ud800<\""},   // so do escapes and other characters
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.echoed);
    auto line = c.Call("{\"id\":" + tc.id + ",\"method\":\"ping\"}");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":" + tc.echoed + ",\"result\":\"pong\"}");
    EXPECT_TRUE(base::ValidUTF8(*line));
  }
}

// The two kinds of connection end differently: a trusted one takes the engine down with it, a
// socket's end concerns itself alone.
TEST_F(ServerTest, EndOfInputClosesTheConnection) {
  std::atomic<int> shutdowns{0};
  srv_->OnShutdown = [&] { shutdowns++; };
  ServedConn trusted(srv_, true);
  ServedConn socket(srv_, false);
  ASSERT_EQ(trusted.Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  ASSERT_EQ(socket.Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");

  // The socket goes first, while the trusted connection is still open; in the other order the
  // shutdown count could no longer tell the two apart.
  socket.CloseInput();
  ASSERT_TRUE(socket.WaitServed());
  EXPECT_EQ(socket.CloserCalls(), 1);
  EXPECT_EQ(shutdowns.load(), 0);  // only the trusted connection's end counts

  // A last request without a line feed is still served.
  ASSERT_TRUE(trusted.Send(R"({"method":"raw"})"));
  trusted.CloseInput();
  ASSERT_TRUE(trusted.WaitServed());
  // The count can be read without a retry loop, since requests already read are carried out before
  // the serving call returns.
  EXPECT_EQ(calls(), 1);
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_EQ(trusted.CloserCalls(), 1);
}

// A handler may close the connection it was called on. That ends the contexts of other requests in
// flight, discards replies that come afterwards and calls the closer a single time.
TEST_F(ServerTest, ClosingFromAHandlerCancelsItsContextAndDropsTheReply) {
  Gate gate;
  std::promise<bool> saw_cancel;
  srv_->Handle("wait", [&](const base::ContextPtr& ctx, Conn&, std::string_view) -> base::Result<Reply> {
    // The gate is never opened here, so Wait can return only because `ctx` is done. It then gives
    // false, and the promise receives true.
    saw_cancel.set_value(!gate.Wait(ctx));
    return Reply::FromJSON("1");
  });
  srv_->Handle("close", [](const base::ContextPtr&, Conn& conn, std::string_view) -> base::Result<Reply> {
    conn.Close();
    conn.Close();  // a second close does nothing
    return Reply::FromJSON("2");
  });
  ServedConn c(srv_, false);
  srv_->Token = [] { return std::string("t0k3n"); };
  // The connection is untrusted, so it must authenticate before it may call "wait" and "close".
  ASSERT_THAT(c.Call(R"({"id":0,"method":"auth","params":{"token":"t0k3n"}})"), ::testing::Optional(HasSubstr("result")));
  ASSERT_TRUE(c.SendLine(R"({"id":1,"method":"wait"})"));
  ASSERT_TRUE(c.SendLine(R"({"id":2,"method":"close"})"));
  auto f = saw_cancel.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_TRUE(c.WaitServed());
  EXPECT_EQ(c.CloserCalls(), 1);
  // Neither the 1 of "wait" nor the 2 of "close" is delivered.
  EXPECT_EQ(c.ReadLine(milliseconds(100)), std::nullopt);
  EXPECT_EQ(srv_->Clients(), 0);
}

TEST_F(ServerTest, Clients) {
  srv_->Token = [] { return std::string("secret"); };
  EXPECT_EQ(srv_->Clients(), 0);
  // Held by pointer so that it can be ended in the middle of the test while the other connection
  // stays.
  auto trusted = std::make_unique<ServedConn>(srv_, true);
  ServedConn socket(srv_, false);
  // ServeConn runs on a thread of its own, so right after the constructors the server may not know
  // the connections yet. One answered request on each settles that before they are counted.
  ASSERT_TRUE(trusted->Call(R"({"id":1,"method":"ping"})"));
  ASSERT_TRUE(socket.Call(R"({"id":1,"method":"ping"})"));
  EXPECT_EQ(srv_->Clients(), 1);  // the pending socket connection does not count
  ASSERT_EQ(socket.Call(R"({"id":2,"method":"auth","params":{"token":"secret"}})"),
            R"({"id":2,"result":{}})");
  EXPECT_EQ(srv_->Clients(), 2);
  // The destructor joins the serving thread, so the next count cannot be taken too early.
  trusted.reset();
  EXPECT_EQ(srv_->Clients(), 1);
}

// A connection opened before its methods exist: events reach it at once,
// its requests wait until it is served and then find the methods.
TEST_F(ServerTest, OpenedConnectionGetsEventsBeforeItsRequestsAreRead) {
  // OpenConn is called in the constructor, on the test's own thread, so the connection counts at
  // once and no ping is needed first.
  ServedConn c(srv_, ServedConn::Deferred{});
  EXPECT_EQ(srv_->Clients(), 1);
  srv_->BroadcastJSON("early", "1");
  // The line stays in the pipe until Serve starts reading. If it were read now, it would be
  // answered with UNKNOWN_METHOD, as "late" does not exist yet.
  ASSERT_TRUE(c.SendLine(R"({"id":1,"method":"late"})"));
  EXPECT_EQ(c.ReadLine(), R"({"event":"early","data":1})");
  EXPECT_EQ(c.ReadLine(milliseconds(200)), std::nullopt);  // not read yet
  srv_->Handle("late", [](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    return Reply::FromJSON("\"here\"");
  });
  c.Serve();
  EXPECT_EQ(c.ReadLine(), R"({"id":1,"result":"here"})");
  c.CloseInput();
  EXPECT_TRUE(c.WaitServed());
  EXPECT_EQ(srv_->Clients(), 0);
}

TEST_F(ServerTest, OpenedConnectionNeverServedIsClosedWhenDropped) {
  ServedConn c(srv_, ServedConn::Deferred{});
  EXPECT_EQ(srv_->Clients(), 1);
  // Destroying the opened connection takes it off the server's list even though no thread ever
  // read from it.
  c.DropUnserved();
  EXPECT_EQ(srv_->Clients(), 0);
  srv_->BroadcastJSON("after", "1");
  EXPECT_EQ(c.ReadLine(milliseconds(100)), std::nullopt);
}

// Broadcast with one client that stopped reading: its queue fills, further
// events are lost for it alone, and it gets events again once it drains.
TEST_F(ServerTest, BroadcastDropsEventsForAFullQueueOnly) {
  ServedConn stuck(srv_, true);
  ServedConn reader(srv_, true);
  // Both connections must be known to the server before the first event, or they would miss it.
  // The answers also leave both output pipes empty.
  ASSERT_TRUE(stuck.Call(R"({"id":1,"method":"ping"})"));
  ASSERT_TRUE(reader.Call(R"({"id":1,"method":"ping"})"));
  // Shrink the stuck client's pipe so one event fills it.
  ASSERT_GT(::fcntl(stuck.server_write_fd(), F_SETPIPE_SZ, 4096), 0);
  // Twice the size of the shrunken pipe, so the writer cannot finish even one event while nobody
  // reads.
  const std::string pad(8192, 'p');
  // The number identifies each event when the stuck client finally reads them.
  auto event = [&](int n) { return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + pad + "\"}"; };

  std::vector<std::string> got_by_reader;
  std::atomic<int> read_count{0};
  // Reads 1 + 512 + 8 = 521 events, numbers 0 to 520, and gives up at the first timeout.
  // got_by_reader belongs to this thread until the join; read_count is atomic because the sending
  // loop below watches it.
  std::thread drain([&] {
    for (int i = 0; i < 1 + 512 + 8; i++) {
      auto l = reader.ReadLine();
      if (!l) break;
      got_by_reader.push_back(*l);
      read_count++;
    }
  });

  srv_->BroadcastJSON("e", event(0));
  // Wait until the writer holds event 0, blocked on the full pipe.
  for (int i = 0; i < 1000; i++) {
    // FIONREAD gives the bytes waiting in the pipe. At 4096 the pipe is full, so event 0 has left
    // the queue and its 512 places are free for the events that follow. Sending earlier could
    // leave event 0 in one of those places and shift the point where losses begin.
    int avail = 0;
    ::ioctl(stuck.from_server_fd(), FIONREAD, &avail);
    if (avail >= 4096) break;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // 1..512 queue, 513..520 lost. The reading client is kept well within its
  // own queue, however slowly its thread gets to run.
  for (int n = 1; n <= 512 + 8; n++) {
    srv_->BroadcastJSON("e", event(n));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Keeps the reader at most 257 events behind, about half a queue. After event 300 it waits
    // until 44 have been read; up to 256 the bound is not positive, so there is no wait. The
    // deadline stops a reader that has died from hanging the test.
    while (read_count < n - 256 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  drain.join();
  // Also the proof that a full queue on one connection costs the others nothing.
  EXPECT_EQ(got_by_reader.size(), 521u);  // the reading client got every event

  std::vector<int> seen;
  // Event 0, held by the writer, plus the 512 that were queued make 513.
  for (int i = 0; i < 513; i++) {
    auto l = stuck.ReadLine();
    ASSERT_TRUE(l) << "event " << i;
    auto doc = base::json::Parse(*l);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["event"], "e");
    seen.push_back((*doc)["data"]["n"].get<int>());
  }
  // The numbers have to run from 0 to 512 without gaps: the queue keeps its order, and what gets
  // lost is the newest events, not the oldest.
  for (int i = 0; i < 513; i++) EXPECT_EQ(seen[i], i);
  // Nothing of 513..520 arrives; the connection is still up and gets new events.
  srv_->BroadcastJSON("e", R"({"n":999})");
  // Had any of the lost events been kept somewhere, it would arrive here ahead of 999.
  EXPECT_EQ(stuck.ReadLine(), R"({"event":"e","data":{"n":999}})");
  EXPECT_EQ(stuck.Call(R"({"id":2,"method":"ping"})"), R"({"id":2,"result":"pong"})");
}

TEST_F(ServerTest, BroadcastEncodesOnceAndSkipsUnauthenticatedConnections) {
  struct Tick {
    std::string name;
    static constexpr auto JsonFields() {
      namespace j = rr::base::json;
      return std::make_tuple(j::Field("name", &Tick::name));
    }
  };
  // One connection may receive events and one has not authenticated, so a single broadcast shows
  // both outcomes.
  ServedConn trusted(srv_, true);
  ServedConn pending(srv_, false);
  ASSERT_TRUE(trusted.Call(R"({"id":1,"method":"ping"})"));
  ASSERT_TRUE(pending.Call(R"({"id":1,"method":"ping"})"));
  srv_->Broadcast("tick", Tick{"<a&b>"});
  // Event data gets the same escaping of <, > and & as replies do.
  EXPECT_EQ(trusted.ReadLine(), R"({"event":"tick","data":{"name":"\u003ca\u0026b\u003e"}})");
  EXPECT_EQ(pending.ReadLine(milliseconds(100)), std::nullopt);

  // An event that cannot be encoded is dropped for all clients and leaves a log line with its
  // name; the trusted connection receives nothing in its place.
  srv_->Broadcast("bad", NaNResult{});
  EXPECT_EQ(trusted.ReadLine(milliseconds(100)), std::nullopt);
  EXPECT_THAT(log_.Text(), HasSubstr("event bad: "));
}

TEST_F(ServerTest, HandleReplacesAMethodWhileServing) {
  ServedConn c(srv_, true);
  EXPECT_EQ(c.Call(R"({"id":1,"method":"raw"})"), R"({"id":1,"result":"done"})");
  // The table of methods may change while connections are open: the next request on the same
  // connection already gets the new handler.
  srv_->Handle("raw", [](const base::ContextPtr&, Conn&, std::string_view) -> base::Result<Reply> {
    return Reply::FromJSON("\"replaced\"");
  });
  EXPECT_EQ(c.Call(R"({"id":2,"method":"raw"})"), R"({"id":2,"result":"replaced"})");
}

TEST_F(ServerTest, TrustedLineLimitIs32MiB) {
  ServedConn c(srv_, true);
  // A long line that is fine once authenticated.
  std::string big = R"({"id":1,"method":"raw","params":")" + std::string(100000, 'x') + "\"}";
  // The line is larger than a pipe usually holds, so the sender may block until the server has
  // read part of it. Sending from another thread lets the test go on to read the answer.
  std::thread sender([&] { c.SendLine(big); });
  EXPECT_EQ(c.ReadLine(), R"({"id":1,"result":"done"})");
  sender.join();
  // One byte over the limit. Whether the send succeeds is not checked, as the server may stop
  // reading before the line is through.
  std::thread over([&] { c.SendLine(std::string(kAuthedLineLimit + 1, 'y')); });
  EXPECT_TRUE(c.WaitServed(std::chrono::seconds(20)));
  c.CloseInput();
  over.join();
  EXPECT_THAT(log_.Text(), HasSubstr("rpc: closing a connection that sent a line over 33554432 bytes"));
}

// ---------------------------------------------------------------------------
// Connections that have not authenticated.

class PreAuthTest : public ServerTest {};

// Before authentication "raw" and the unknown "nope" get the same AUTH answer, which does not
// reveal whether a method exists. "hello", "auth" and "shutdown" are let through to answers of
// their own, and "shutdown" refuses any connection that is not trusted.
TEST_F(PreAuthTest, OnlyOpenMethodsWorkBeforeAuthentication) {
  ServedConn c(srv_, false);
  EXPECT_EQ(c.Call(R"({"id":1,"method":"raw"})"),
            R"({"id":1,"result":null,"error":{"code":"AUTH","message":"authenticate first"}})");
  EXPECT_EQ(c.Call(R"({"id":2,"method":"nope"})"),
            R"({"id":2,"result":null,"error":{"code":"AUTH","message":"authenticate first"}})");
  EXPECT_EQ(c.Call(R"({"id":3,"method":"hello"})"), R"({"id":3,"result":{}})");
  EXPECT_EQ(c.Call(R"({"id":4,"method":"shutdown"})"),
            R"({"id":4,"result":null,"error":{"code":"FORBIDDEN","message":"shutdown is only allowed for the app's own engine"}})");
  EXPECT_EQ(c.Call(R"({"id":5,"method":"auth","params":{"token":""}})"),
            R"j({"id":5,"result":null,"error":{"code":"AUTH","message":"not allowed: the service token does not match (reinstall the service from the app)"}})j");
  // The refused "raw" must not have run at all, as opposed to running and having its result
  // withheld.
  EXPECT_EQ(calls(), 0);
}

// Garbage lines do not count towards the limit: 32 lines go out in the loop, of which 16 are
// requests. The next request closes the connection without being answered.
TEST_F(PreAuthTest, SeventeenthRequestClosesTheConnection) {
  ServedConn c(srv_, false);
  for (int i = 1; i <= 16; i++) {
    ASSERT_TRUE(c.SendLine("garbage that is not counted"));
    ASSERT_EQ(c.Call(R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})"),
              R"({"id":)" + std::to_string(i) + R"(,"result":"pong"})");
  }
  ASSERT_TRUE(c.SendLine(R"({"id":17,"method":"ping"})"));
  EXPECT_EQ(c.ReadLine(milliseconds(500)), std::nullopt);
  EXPECT_TRUE(c.WaitServed());
  EXPECT_THAT(log_.Text(), HasSubstr("rpc: closing a connection that sent 16 requests without authenticating"));
}

TEST_F(PreAuthTest, LineLimitBeforeAuthentication) {
  {
    ServedConn c(srv_, false);
    // Exactly 65536 bytes and a line feed: read (and ignored, not being JSON).
    ASSERT_TRUE(c.SendLine(std::string(kPreAuthLineLimit, 'x')));
    EXPECT_EQ(c.Call(R"({"id":1,"method":"ping"})"), R"({"id":1,"result":"pong"})");
  }
  // A second connection sends one byte more. The limit counts the line without its line feed, so
  // 65536 bytes pass and 65537 end the connection.
  ServedConn c(srv_, false);
  ASSERT_TRUE(c.SendLine(std::string(kPreAuthLineLimit + 1, 'x')));
  EXPECT_TRUE(c.WaitServed());
  EXPECT_THAT(log_.Text(),
              HasSubstr("rpc: closing an unauthenticated connection that sent a line over 65536 bytes"));
}

// Authenticating in time lifts the limit for good: `late` is closed, while `quick` stays usable
// beyond the 100 ms.
TEST_F(PreAuthTest, ConnectionThatDoesNotAuthenticateInTimeIsClosed) {
  srv_->PreAuthTimeout = milliseconds(100);
  srv_->Token = [] { return std::string("tok"); };
  ServedConn late(srv_, false);
  ServedConn quick(srv_, false);
  ASSERT_EQ(quick.Call(R"({"id":1,"method":"auth","params":{"token":"tok"}})"), R"({"id":1,"result":{}})");
  EXPECT_TRUE(late.WaitServed());
  EXPECT_THAT(log_.Text(), HasSubstr("rpc: closing a connection that did not authenticate in 100ms"));
  // Takes `quick` well past its own 100 ms, so a timer that was left running would have closed it
  // by now.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_FALSE(quick.Served());
  EXPECT_EQ(quick.Call(R"({"id":2,"method":"raw"})"), R"({"id":2,"result":"done"})");
}

TEST_F(PreAuthTest, ChallengeAndProof) {
  const std::string token(64, 'a');
  srv_->Token = [&] { return token; };
  // Tells the server that the process at the other end is known to be 200; the pids claimed below
  // are held against that number.
  ServedConn c(srv_, false, /*peerPid=*/200, /*peerKnow=*/true);

  // Nonce checks.
  for (std::string nonce : std::vector<std::string>{std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + "g",
                            std::string(33, 'a')}) {
    // The refused nonces are one too short (31), one too long (129), one of 32 characters with a
    // "g", and one of 33 digits, which lies in the range but is odd.
    EXPECT_EQ(c.Call(R"({"id":1,"method":"auth.challenge","params":{"nonce":")" + nonce + "\"}}"),
              R"({"id":1,"result":null,"error":{"code":"BAD_PARAMS","message":"auth.challenge needs a nonce of 32 to 128 hex digits"}})");
  }
  // A proof without a challenge.
  EXPECT_EQ(c.Call(R"({"id":2,"method":"auth","params":{"proof":"ab","pid":200}})"),
            R"({"id":2,"result":null,"error":{"code":"AUTH","message":"not allowed: call auth.challenge first"}})");

  // Asks for a challenge and returns the server's nonce, which the client's proof is made from. It
  // also checks the server's own proof over both nonces, by which a client can tell that the
  // server knows the token.
  auto challenge = [&](const std::string& nonce_c) {
    auto resp = c.Call(R"({"id":3,"method":"auth.challenge","params":{"nonce":")" + nonce_c + "\"}}");
    auto doc = base::json::Parse(resp.value_or(""));
    EXPECT_TRUE(doc.ok());
    std::string nonce_s = (*doc)["result"]["nonce"];
    EXPECT_EQ(nonce_s.size(), 64u);
    EXPECT_EQ((*doc)["result"]["proof"], ServerProof(token, nonce_c, nonce_s));
    return nonce_s;
  };
  // 32 digits, the shortest length allowed, with upper and lower case mixed.
  const std::string nonce_c = std::string(16, 'A') + std::string(16, 'f');

  // A proof made for another process is refused and logged.
  std::string nonce_s = challenge(nonce_c);
  // The proof is correct for pid 100 and the request claims the same pid, so the refusal comes
  // from the mismatch with the real peer, 200.
  EXPECT_EQ(c.Call(R"({"id":4,"method":"auth","params":{"proof":")" + ClientProof(token, nonce_c, nonce_s, 100) +
                   R"(","pid":100}})"),
            R"({"id":4,"result":null,"error":{"code":"AUTH","message":"not allowed: the proof was made for another process"}})");
  EXPECT_THAT(log_.Text(), HasSubstr("rpc: auth from pid 200 claimed pid 100 (a relayed proof?); refused"));

  // A wrong proof uses up the challenge.
  nonce_s = challenge(nonce_c);
  EXPECT_THAT(c.Call(R"({"id":5,"method":"auth","params":{"proof":"00","pid":200}})"),
              ::testing::Optional(HasSubstr("the service token does not match")));
  // This proof would have passed in place of the wrong one; it fails because the challenge is
  // gone, so a client gets one try for each challenge.
  EXPECT_EQ(c.Call(R"({"id":6,"method":"auth","params":{"proof":")" + ClientProof(token, nonce_c, nonce_s, 200) +
                   R"(","pid":200}})"),
            R"({"id":6,"result":null,"error":{"code":"AUTH","message":"not allowed: call auth.challenge first"}})");

  // The right proof passes.
  nonce_s = challenge(nonce_c);
  EXPECT_EQ(c.Call(R"({"id":7,"method":"auth","params":{"proof":")" + ClientProof(token, nonce_c, nonce_s, 200) +
                   R"(","pid":200}})"),
            R"({"id":7,"result":{}})");
  EXPECT_EQ(c.Call(R"({"id":8,"method":"raw"})"), R"({"id":8,"result":"done"})");
  // Shutdown stays forbidden over a socket, even authenticated.
  EXPECT_THAT(c.Call(R"({"id":9,"method":"shutdown"})"), ::testing::Optional(HasSubstr("FORBIDDEN")));
}

// With as many requests in flight as MaxInFlight allows, the server stops reading from the
// connection, and whatever is behind stays in the pipe.
TEST_F(PreAuthTest, InFlightBoundStopsReadingUntilASlotFrees) {
  Gate gate;
  std::atomic<int> running{0};
  srv_->MaxInFlight = 2;
  srv_->Token = [] { return std::string("tok"); };
  srv_->Handle("slow", [&](const base::ContextPtr& ctx, Conn&, std::string_view) -> base::Result<Reply> {
    running++;
    gate.Wait(ctx);
    return Reply::FromJSON("1");
  });
  ServedConn c(srv_, false);
  ASSERT_EQ(c.Call(R"({"id":0,"method":"auth","params":{"token":"tok"}})"), R"({"id":0,"result":{}})");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(c.SendLine(R"({"id":"s","method":"slow"})"));
  ASSERT_TRUE(c.SendLine(R"({"id":"p","method":"ping"})"));
  // Two run; the third waits for a slot, and the ping behind it is not read.
  EXPECT_EQ(c.ReadLine(milliseconds(200)), std::nullopt);
  // The silent 200 ms just before gave a third handler time to start. The ping needs no slot from
  // a slow handler elsewhere, so its silence shows that reading had stopped.
  EXPECT_EQ(running.load(), 2);
  gate.Open();
  std::vector<std::string> lines;
  // Four answers are due, but the order between handlers and ping is not fixed, so they are
  // collected and counted. A missing line is stored as "missing" and fails the counts without a
  // crash.
  for (int i = 0; i < 4; i++) lines.push_back(c.ReadLine().value_or("missing"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"id":"s","result":1})"), 3);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"id":"p","result":"pong"})"), 1);
}

// Nonces of 32 and 128 digits are the two ends of the allowed range, in either case of letter; 130
// is even but too long.
TEST(AuthTest, NonceRulesAndConstantTimeCompare) {
  EXPECT_TRUE(ValidClientNonce(std::string(32, '0')));
  EXPECT_TRUE(ValidClientNonce(std::string(128, 'F')));
  EXPECT_FALSE(ValidClientNonce(std::string(130, 'f')));
  EXPECT_FALSE(ValidClientNonce(""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Texts of different length are unequal even when one begins with the other.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  // HMAC-SHA256 test vector (RFC 4231, case 2).
  EXPECT_EQ(MAC("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The pid is part of what is signed, sign included, so a proof made for one process does not fit
  // another.
  EXPECT_NE(ClientProof("k", "a", "b", 1), ClientProof("k", "a", "b", -1));
  EXPECT_EQ(NewServerNonce().size(), 64u);
  // Two calls must differ: a repeated server nonce would let an old proof be used again.
  EXPECT_NE(NewServerNonce(), NewServerNonce());
}

// An error without any code gives an empty one, which the reply leaves out. For a wrapped error
// both code and message come from the coded error inside, so "ctx: " is gone from the message.
TEST(ToWireTest, FirstCodedErrorWins) {
  EXPECT_EQ(ToWire(base::Error::New("x")).code, "");
  Error e = ToWire(base::Error::Wrap("ctx: inner", Errorf("BAD_PARAMS", "inner")));
  EXPECT_EQ(e.code, "BAD_PARAMS");
  EXPECT_EQ(e.message, "inner");
}

}  // namespace
}  // namespace rr::rpc
