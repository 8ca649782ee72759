/*
 * Checks JSON encoding, strict and lenient decoding, and member scanning by comparing exact text
 * or whole records. Test records describe themselves through a static JsonFields() tuple that
 * pairs a JSON name with a member pointer, while Proto is converted by its own ToJson and FromJson
 * functions. SampleRec supplies one filled record that the encoding, round-trip and lenient tests
 * start from, so a member that decoding should leave alone has a visible value to lose. Many tests
 * are tables whose loop streams the input or the wanted text into a failure. No test depends on
 * another having run first.
 */
#include "base/json.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace rr::base::json {
namespace {

using namespace std::chrono_literals;

enum class Proto : uint8_t { kTCP = 6, kUDP = 17 };

// Every value but kUDP is written as "tcp", so a Proto that holds neither enumerator still yields
// text that FromJson accepts.
void ToJson(Writer& w, const Proto& p) { w.String(p == Proto::kUDP ? "udp" : "tcp"); }

// p is assigned only when the text matches, so a failed read leaves it unchanged. The unknown-name
// message becomes the tail of the decoder's own error, as in: json: field "proto": unknown
// protocol icmp.
Error FromJson(const Value& v, Proto& p) {
  if (!v.is_string()) return Error::New("protocol must be text");
  // The reference points into v, which saves a copy but must not outlive v. The is_string test has
  // to come first because get_ref demands that a string is stored.
  const std::string& s = v.get_ref<const std::string&>();
  if (s == "tcp") {
    p = Proto::kTCP;
  } else if (s == "udp") {
    p = Proto::kUDP;
  } else {
    return Error::New("unknown protocol " + s);
  }
  return {};
}

// A small record for nesting inside others. The defaulted comparison lets the tests compare whole
// records, and the order of the tuple is the order in the output: name, then n.
struct Inner {
  std::string name;
  int64_t n = 0;
  bool operator==(const Inner&) const = default;
  static constexpr auto JsonFields() {
    using F = Inner;
    return std::make_tuple(Field("name", &F::name), Field("n", &F::n));
  }
};

// Holds one member for each kind of value the encoder and decoder must handle. The JSON name is
// independent of the member name, as start is written under "startTime". Only small carries
// kOmitEmpty, so it disappears from the output when it is 0 while the other members are written
// whatever they hold. A new member needs an entry in JsonFields too, or a round trip will silently
// lose it.
struct Rec {
  std::string text;
  int pid = 0;
  uint64_t bytes = 0;
  double rate = 0;
  bool on = false;
  Time start;
  Duration every{};
  Inner inner;
  std::vector<int> ports;
  std::map<std::string, int64_t> counts;
  std::optional<std::string> note;
  Proto proto = Proto::kTCP;
  int8_t small = 0;
  bool operator==(const Rec&) const = default;
  static constexpr auto JsonFields() {
    using F = Rec;
    return std::make_tuple(Field("text", &F::text), Field("pid", &F::pid), Field("bytes", &F::bytes),
                           Field("rate", &F::rate), Field("on", &F::on), Field("startTime", &F::start),
                           Field("every", &F::every), Field("inner", &F::inner), Field("ports", &F::ports),
                           Field("counts", &F::counts), Field("note", &F::note), Field("proto", &F::proto),
                           Field("small", &F::small, kOmitEmpty));
  }
};

// The values sit on edges: text has the three characters that are escaped for HTML, inner.n is
// negative, and counts is listed out of key order. small stays 0 so that the encoded sample leaves
// it out. Changing a value here changes the expected text in RecordInFieldOrder and the starting
// point of the lenient cases.
Rec SampleRec() {
  Rec r;
  r.text = "a<b>&c";
  r.pid = 412;
  // The largest uint64_t, 2^64 - 1. It fits neither a signed 64-bit integer nor a double exactly,
  // so a detour through either type would show up in the output.
  r.bytes = 18446744073709551615ull;
  r.rate = 1536.5;
  r.on = true;
  // 120000000 nanoseconds are 0.12 s, printed as ".12" without trailing zeros, and the last
  // argument is the zone offset in seconds: 3600 becomes "+01:00".
  r.start = Time::Date(2024, 3, 5, 7, 8, 9, 120000000, 3600);
  r.every = 1500ms;
  r.inner = {"x", -3};
  r.ports = {443, 80};
  r.counts = {{"zeta", 1}, {"alpha", 2}};
  r.note = "hi";
  r.proto = Proto::kUDP;
  return r;
}

TEST(JsonEncodeTest, RecordInFieldOrder) {
  Result<std::string> out = Encode(SampleRec());
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Members follow the tuple, while the keys of counts are sorted. A Duration is written as a
  // count of nanoseconds, so 1500ms becomes 1500000000. An exact text comparison is needed here,
  // because parsing the output again would hide a change of order or of escaping.
  EXPECT_EQ(*out,
            R"({"text":"a\u003cb\u003e\u0026c","pid":412,"bytes":18446744073709551615,"rate":1536.5,"on":true,)"
            R"("startTime":"2024-03-05T07:08:09.12+01:00","every":1500000000,"inner":{"name":"x","n":-3},)"
            R"("ports":[443,80],"counts":{"alpha":2,"zeta":1},"note":"hi","proto":"udp"})");
}

TEST(JsonEncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = Encode(c.in);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want) << c.want;
  }
}

// Strings are scanned eight bytes at a time: every byte that needs an
// escape (and the plain ones at the edges of the unsafe ranges), at every
// place of a run longer than two such steps.
TEST(JsonEncodeTest, EscapesAnywhereInLongRuns) {
  // Each pair is the raw bytes and their expected form inside quotes. The zero byte is built with
  // a count because a literal would give an empty string. The two-byte c3 a9 is valid UTF-8 and
  // must survive even where it straddles a step.
  const std::pair<std::string, std::string> bytes[] = {
      {"\"", "\\\""},         {"\\", "\\\\"},       {"<", "\\u003c"},
      {">", "\\u003e"},         {"&", "\\u0026"},         {"\n", "\\n"},
      {std::string(1, '\0'), "\\u0000"},                   {"\x1f", "\\u001f"},
      {"\xff", "\\ufffd"},     {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},
      {" ", " "},                 {"=", "="},                 {"?", "?"},
  };
  for (const auto& [raw, escaped] : bytes) {
    // The filler is 17 bytes in total, so a one-byte raw value visits every index from 0 to 17: 0
    // to 7 lie in the first step, 8 to 15 in the second, and 16 and 17 in the short tail.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string in = std::string(at, 'a') + raw + std::string(17 - at, 'b');
      const std::string want = "\"" + std::string(at, 'a') + escaped + std::string(17 - at, 'b') + "\"";
      Result<std::string> out = Encode(in);
      ASSERT_TRUE(out.ok());
      // The cast through unsigned char keeps a byte such as 0xff from being reported as a negative
      // number where char is signed.
      EXPECT_EQ(*out, want) << "byte " << static_cast<int>(static_cast<unsigned char>(raw[0])) << " at " << at;
    }
  }
}

TEST(JsonEncodeTest, FloatsLikeGo) {
  struct Case {
    double in;
    const char* want;
  };
  // Numbers take the fewest digits that read back to the same double. Plain notation covers
  // 0.000001 up to 1e20, and the exponent form starts at 1e21 and below 1e-6. A positive exponent
  // has a plus sign and a small one is not padded, so 1e-7 does not become 1e-07. Negative zero
  // keeps its sign.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {1e6, "1000000"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = Encode(c.in);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want) << c.want;
  }
  // A float must be shortened as a float. Widened to double first, 0.1f would need the digits
  // 0.10000000149011612.
  EXPECT_EQ(*Encode(0.1f), "0.1");
  EXPECT_EQ(*Encode(1e21f), "1e+21");
}

// JSON has no spelling for NaN or the infinities, so encoding has to fail instead of writing text
// that no parser accepts.
TEST(JsonEncodeTest, NonFiniteFloatsFail) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    Rec r;
    // The bad number sits in the middle of a record, which shows that an error from one member
    // fails the whole Encode call. The message names the value but not the field.
    r.rate = c.in;
    Result<std::string> out = Encode(r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.want);
  }
  // The same rule has to hold for a number buried in a free-form Value, which has no declared
  // fields.
  Value v = {{"x", std::nan("")}};
  EXPECT_FALSE(Encode(v).ok());
}

// Every field carries kOmitEmpty, so encoding a default Omit shows directly which types can count
// as empty and which are written regardless.
struct Omit {
  std::string s;
  int i = 0;
  uint16_t u = 0;
  bool b = false;
  double d = 0;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<int> o;
  std::shared_ptr<Inner> p;
  Raw raw;
  Value val;
  Duration dur{};
  Proto proto{};
  Time t;
  Inner inner;
  static constexpr auto JsonFields() {
    using F = Omit;
    return std::make_tuple(Field("s", &F::s, kOmitEmpty), Field("i", &F::i, kOmitEmpty),
                           Field("u", &F::u, kOmitEmpty), Field("b", &F::b, kOmitEmpty),
                           Field("d", &F::d, kOmitEmpty), Field("v", &F::v, kOmitEmpty),
                           Field("m", &F::m, kOmitEmpty), Field("o", &F::o, kOmitEmpty),
                           Field("p", &F::p, kOmitEmpty), Field("raw", &F::raw, kOmitEmpty),
                           Field("val", &F::val, kOmitEmpty), Field("dur", &F::dur, kOmitEmpty),
                           Field("proto", &F::proto, kOmitEmpty), Field("t", &F::t, kOmitEmpty),
                           Field("inner", &F::inner, kOmitEmpty));
  }
};

TEST(JsonEncodeTest, OmitEmpty) {
  // Times and records are never empty, like Go's structs.
  EXPECT_EQ(*Encode(Omit{}), R"({"t":"0001-01-01T00:00:00Z","inner":{"name":"","n":0}})");

  Omit full;
  full.s = "x";
  full.i = -1;
  full.u = 2;
  full.b = true;
  full.d = 0.5;
  // A list counts as empty by its size and not by its contents, so a single zero is enough to have
  // it written. The map on the next line follows the same rule.
  full.v = {0};
  full.m = {{"k", 0}};
  full.o = 0;  // present, even though zero
  full.p = std::make_shared<Inner>();
  full.raw = Raw{"[1]"};
  // An empty array inside a Value is still a value and is written as []. Only the null Value of
  // the default record is left out.
  full.val = Value::array();
  full.dur = 1ns;
  full.proto = Proto::kUDP;
  EXPECT_EQ(*Encode(full),
            R"({"s":"x","i":-1,"u":2,"b":true,"d":0.5,"v":[0],"m":{"k":0},"o":0,"p":{"name":"","n":0},)"
            R"("raw":[1],"val":[],"dur":1,"proto":"udp","t":"0001-01-01T00:00:00Z","inner":{"name":"","n":0}})");
}

// Separates three ways of having no elements: kNullIfEmpty turns an empty container into null, an
// unflagged one gives [], and an optional tells unset from set but empty.
struct Lists {
  std::vector<std::string> never;
  std::map<std::string, int> never_map;
  std::vector<std::string> made;
  std::optional<std::vector<int>> maybe;
  static constexpr auto JsonFields() {
    using F = Lists;
    return std::make_tuple(Field("never", &F::never, kNullIfEmpty), Field("neverMap", &F::never_map, kNullIfEmpty),
                           Field("made", &F::made), Field("maybe", &F::maybe));
  }
};

TEST(JsonEncodeTest, NullIfEmpty) {
  EXPECT_EQ(*Encode(Lists{}), R"({"never":null,"neverMap":null,"made":[],"maybe":null})");
  Lists l;
  l.never = {"a"};
  l.never_map = {{"b", 1}};
  // The optional now holds a list without elements, so it must change from null to [].
  l.maybe = std::vector<int>{};
  EXPECT_EQ(*Encode(l), R"({"never":["a"],"neverMap":{"b":1},"made":[],"maybe":[]})");
}

TEST(JsonEncodeTest, MapsSortedByKey) {
  // An unordered_map iterates in no fixed order, so the sorted output can only come from the
  // encoder.
  std::unordered_map<std::string, int> u;
  for (int i = 0; i < 50; ++i) u["k" + std::to_string(i)] = i;
  std::string out = *Encode(u);
  std::string want = "{";
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.push_back("k" + std::to_string(i));
  // Sorting is by text and not by number, so k10 comes before k2. The expected output is built
  // from this same order.
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) want += ",";
    // Removing the leading k leaves the digits of the value: the key k17 was stored with 17.
    want += "\"" + keys[i] + "\":" + keys[i].substr(1);
  }
  want += "}";
  EXPECT_EQ(out, want);

  // The map itself runs -1, 9, 10, but the keys are compared as the text they become, which puts
  // "10" before "9".
  std::map<int, std::string> by_number = {{9, "nine"}, {10, "ten"}, {-1, "minus"}};
  EXPECT_EQ(*Encode(by_number), R"({"-1":"minus","10":"ten","9":"nine"})");
  // Keys go through the same escaping as string values.
  std::map<std::string, int> escaped = {{"<b>", 1}};
  EXPECT_EQ(*Encode(escaped), R"({"\u003cb\u003e":1})");
}

TEST(JsonEncodeTest, RawAndValue) {
  // Raw text is copied as it stands, including the blanks after the colon and the comma. An empty
  // Raw would leave a hole in the output, so it is written as null, also as a list element.
  EXPECT_EQ(*Encode(Raw{R"({"x": [1, 2]})"}), R"({"x": [1, 2]})");
  EXPECT_EQ(*Encode(Raw{}), "null");
  std::vector<Raw> raws = {Raw{"1"}, Raw{"\"a\""}, Raw{}};
  EXPECT_EQ(*Encode(raws), R"([1,"a",null])");

  Result<Value> v = Parse(R"({"z":"<&>","a":[1,-2,2.5,true,null,{"m":{}}],"big":18446744073709551615})");
  ASSERT_TRUE(v.ok());
  // Object members of a Value come out sorted by name, not in the order they were parsed: z was
  // first and ends last. The number 2^64 - 1 stays an integer, and the string is escaped as in a
  // record.
  EXPECT_EQ(*Encode(*v), R"({"a":[1,-2,2.5,true,null,{"m":{}}],"big":18446744073709551615,"z":"\u003c\u0026\u003e"})");
}

// Indentation adds a line break per element and one blank after the colon. The second argument is
// the text for one level, so elements two levels deep get it twice.
TEST(JsonEncodeTest, IndentLikeMarshalIndent) {
  Lists l;
  l.made = {"x", "y"};
  Result<std::string> out = EncodeIndent(l, "  ");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n"
            "  \"never\": null,\n"
            "  \"neverMap\": null,\n"
            "  \"made\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"maybe\": null\n"
            "}");
  // Empty arrays and objects stay on one line as [] and {}. The braces, colon, comma and brackets
  // inside the strings must not be mistaken for structure and broken over lines.
  std::map<std::string, Value> m = {{"a", Value::array()}, {"b", Value::object()}, {"c:{,}", Value("[x]")}};
  EXPECT_EQ(*EncodeIndent(m, "\t"), "{\n\t\"a\": [],\n\t\"b\": {},\n\t\"c:{,}\": \"[x]\"\n}");
  EXPECT_EQ(*EncodeIndent(std::vector<int>{}, "  "), "[]");
}

// Writer puts in the commas itself: the caller only alternates keys and values inside an object
// and lists values inside an array. The free Write function adds a whole record at the current
// place, so hand-written and described parts can be mixed.
TEST(JsonEncodeTest, WriterComposes) {
  Writer w;
  w.BeginObject();
  w.Key("id");
  w.RawValue("7");
  w.Key("result");
  Write(w, SampleRec().inner);
  w.Key("list");
  w.BeginArray();
  w.Int(-1);
  w.Uint(2);
  w.Null();
  w.Bool(false);
  w.EndArray();
  w.EndObject();
  // Failures are collected in the writer instead of being returned by each call, so error() is
  // looked at before the text is used.
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.str(), R"({"id":7,"result":{"name":"x","n":-3},"list":[-1,2,null,false]})");
}

// The year field has four digits, so year 10000 cannot be written and must fail. The last second
// of 9999 is the upper edge that still works.
TEST(JsonEncodeTest, TimeOutsideFourDigitYearsFails) {
  Time t = Time::Date(10000, 1, 1, 0, 0, 0);
  EXPECT_FALSE(Encode(t).ok());
  EXPECT_EQ(*Encode(Time::Date(9999, 12, 31, 23, 59, 59)), R"("9999-12-31T23:59:59Z")");
}

TEST(JsonDecodeTest, RoundTrip) {
  Rec in = SampleRec();
  // small is omitted when it is 0, so it needs another value to take part in the round trip.
  in.small = -7;
  std::string text = *Encode(in);
  Rec out;
  Error err = Decode(text, out);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out, in);
  // Names the offset explicitly: "+01:00" must come back as 3600 seconds, not just as the same
  // instant in UTC.
  EXPECT_EQ(out.start.offset, 3600);
}

// Names match without regard to case, in nested records as well.
TEST(JsonDecodeTest, MemberNamesIgnoreCase) {
  Rec r;
  ASSERT_FALSE(Decode(R"({"PID":7,"StartTime":"2024-01-01T00:00:00Z","INNER":{"NAME":"n"}})", r));
  EXPECT_EQ(r.pid, 7);
  EXPECT_EQ(r.start.Unix(), 1704067200);
  EXPECT_EQ(r.inner.name, "n");
  // An exact match wins whatever the order.
  Rec a, b;
  // Both texts give the exact name the value 2 and the other spelling the value 1, in opposite
  // orders. A rule of "last one wins" would give 1 for b. DecodeLenient follows that other rule,
  // so the two decoders must not be made to share this step blindly.
  ASSERT_FALSE(Decode(R"({"PID":1,"pid":2})", a));
  ASSERT_FALSE(Decode(R"({"pid":2,"PID":1})", b));
  EXPECT_EQ(a.pid, 2);
  EXPECT_EQ(b.pid, 2);
}

TEST(JsonDecodeTest, UnknownMembersIgnoredAndNullKeeps) {
  Rec r = SampleRec();
  // Null leaves numbers, strings and records as they were, but resets an optional and clears a
  // list. The unknown member holds nested values, so all of it has to be skipped, not just its
  // first token.
  ASSERT_FALSE(Decode(R"({"bogus":[1,{"x":2}],"pid":null,"inner":null,"text":null,"note":null,"ports":null})", r));
  EXPECT_EQ(r.pid, 412);
  EXPECT_EQ(r.inner.name, "x");
  EXPECT_EQ(r.text, "a<b>&c");
  EXPECT_FALSE(r.note.has_value());  // an absent optional is null
  EXPECT_TRUE(r.ports.empty());      // a null list is no list
  // Members not mentioned stay as they were.
  Rec s = SampleRec();
  ASSERT_FALSE(Decode(R"({"pid":5})", s));
  EXPECT_EQ(s.pid, 5);
  EXPECT_EQ(s.counts.size(), 2u);
}

TEST(JsonDecodeTest, TypeErrorsNameTheField) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A nested place is written as a path with dots: "inner.n" for a member, "ports.1" for a list
  // index and "counts.a" for a map key. Type names give the width, so a C++ int appears as int32.
  // The number itself is quoted only when the target is numeric or a duration. 1e3 is refused for
  // an integer although its value is whole, and it is shown as 1000.0. 99999999999999999999
  // exceeds uint64 and appears as 1e+20. 1e400 exceeds a double, so its message names no field.
  const Case cases[] = {
      {R"({"pid":"12"})", R"(json: cannot unmarshal string into field "pid" of type int32)"},
      {R"({"pid":1.5})", R"(json: cannot unmarshal number 1.5 into field "pid" of type int32)"},
      {R"({"pid":1e3})", R"(json: cannot unmarshal number 1000.0 into field "pid" of type int32)"},
      {R"({"pid":3000000000})", R"(json: cannot unmarshal number 3000000000 into field "pid" of type int32)"},
      {R"({"bytes":-1})", R"(json: cannot unmarshal number -1 into field "bytes" of type uint64)"},
      {R"({"bytes":99999999999999999999})", R"(json: cannot unmarshal number 1e+20 into field "bytes" of type uint64)"},
      {R"({"small":300})", R"(json: cannot unmarshal number 300 into field "small" of type int8)"},
      {R"({"text":5})", R"(json: cannot unmarshal number into field "text" of type string)"},
      {R"({"on":"true"})", R"(json: cannot unmarshal string into field "on" of type bool)"},
      {R"({"rate":"fast"})", R"(json: cannot unmarshal string into field "rate" of type float64)"},
      {R"({"every":"1s"})", R"(json: cannot unmarshal string into field "every" of type duration)"},
      {R"({"every":1.5})", R"(json: cannot unmarshal number 1.5 into field "every" of type duration)"},
      {R"({"inner":[]})", R"(json: cannot unmarshal array into field "inner" of type object)"},
      {R"({"inner":{"n":true}})", R"(json: cannot unmarshal bool into field "inner.n" of type int64)"},
      {R"({"ports":{}})", R"(json: cannot unmarshal object into field "ports" of type []int32)"},
      {R"({"ports":[1,"x"]})", R"(json: cannot unmarshal string into field "ports.1" of type int32)"},
      {R"({"counts":{"a":[]}})", R"(json: cannot unmarshal array into field "counts.a" of type int64)"},
      {R"({"startTime":"yesterday"})", R"(json: field "startTime": parsing time "yesterday": not in RFC 3339 form)"},
      {R"({"startTime":0})", R"(json: cannot unmarshal number into field "startTime" of type time)"},
      {R"({"proto":"icmp"})", R"(json: field "proto": unknown protocol icmp)"},
      {R"({"note":1})", R"(json: cannot unmarshal number into field "note" of type string)"},
      {R"([1,2])", R"(json: cannot unmarshal array into value of type object)"},
      {R"("text")", R"(json: cannot unmarshal string into value of type object)"},
      {R"({"pid":1e400})", R"(json: number out of range)"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh record, so nothing a partly decoded earlier input left behind can
    // affect it.
    Rec r;
    Error err = Decode(c.in, r);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.want) << c.in;
  }
}

// DecodeLenient is judged only by the record it leaves. Text with a syntax error changes nothing
// at all: {"pid":7, stops early, and pid keeps 412 although 7 was readable. In valid text each
// member stands alone, so a bad pid does not stop text from being read.
TEST(JsonDecodeTest, LenientTakesWhatCanBeRead) {
  struct Case {
    const char* in;
    std::function<void(Rec&)> change;  // from SampleRec to the expected record
  };
  // Replacing a field whole means that {"n":5} also clears the old name "x". The reverse holds
  // too: one bad element in [1,"x"] rejects the list, and ports keeps 443 and 80.
  const Case cases[] = {
      {"", [](Rec&) {}},
      {"null", [](Rec&) {}},
      {"[1,2]", [](Rec&) {}},
      {R"("text")", [](Rec&) {}},
      {R"({"pid":7,)", [](Rec&) {}},
      {R"({"pid":"12","text":"t"})", [](Rec& r) { r.text = "t"; }},
      {R"({"PID":7,"StartTIME":"2024-01-01T00:00:00Z"})",
       [](Rec& r) {
         r.pid = 7;
         r.start = Time::Date(2024, 1, 1, 0, 0, 0);
       }},
      // The last readable member counts, whatever its case.
      {R"({"pid":1,"pid":"x"})", [](Rec& r) { r.pid = 1; }},
      {R"({"pid":1,"PID":2})", [](Rec& r) { r.pid = 2; }},
      // Null empties lists and optionals and leaves scalars.
      {R"({"ports":null,"note":null,"pid":null,"inner":null})",
       [](Rec& r) {
         r.ports.clear();
         r.note.reset();
       }},
      // A member replaces its field whole, or not at all.
      {R"({"inner":{"n":5}})", [](Rec& r) { r.inner = {"", 5}; }},
      {R"({"inner":{"n":true}})", [](Rec&) {}},
      {R"({"ports":[1,"x"],"counts":{"b":3}})", [](Rec& r) { r.counts = {{"b", 3}}; }},
      {R"({"proto":"icmp","small":300,"bytes":-1})", [](Rec&) {}},
      // Unknown members are skipped.
      {R"({"bogus":[1,{"x":2}],"on":false})", [](Rec& r) { r.on = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Rec got = SampleRec();
    DecodeLenient(c.in, got);
    // The expected record is built from its own fresh sample, so a case only states the
    // difference, and an empty change means that decoding must alter nothing.
    Rec want = SampleRec();
    c.change(want);
    EXPECT_EQ(got, want);
  }
}

TEST(JsonDecodeTest, IntegerLimits) {
  struct Ints {
    int64_t i = 0;
    uint64_t u = 0;
    static constexpr auto JsonFields() {
      return std::make_tuple(Field("i", &Ints::i), Field("u", &Ints::u));
    }
  };
  Ints v;
  // Both extremes must be read without passing through a double, which has only 53 bits of
  // precision. The three texts below lie one step past a limit and must fail instead of wrapping
  // or rounding.
  ASSERT_FALSE(Decode(R"({"i":-9223372036854775808,"u":18446744073709551615})", v));
  EXPECT_EQ(v.i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v.u, std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(Decode(R"({"i":9223372036854775808})", v));
  EXPECT_TRUE(Decode(R"({"u":18446744073709551616})", v));
  EXPECT_TRUE(Decode(R"({"i":-9223372036854775809})", v));
}

TEST(JsonDecodeTest, SyntaxErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The messages name the first character that cannot continue the text, together with what was
  // being read. In 01 the zero is already a complete number, so the 1 is reported as coming after
  // the key:value pair and not as a bad digit. Input that is blank or stops early is reported as
  // an unexpected end.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"pid":1)", "unexpected end of JSON input"},
      {R"({"pid":1}x)", "invalid character 'x' after top-level value"},
      {R"({"pid" 1})", "invalid character '1' after object key"},
      {R"({"pid":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"pid":1 "x":2})", "invalid character '\"' after object key:value pair"},
      {R"([1 2])", "invalid character '2' after array element"},
      {R"([1,])", "invalid character ']' looking for beginning of value"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":\"x\ny\"}", "invalid character '\\n' in string literal"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":-})", "invalid character '}' in numeric literal"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":01})", "invalid character '1' after object key:value pair"},
      {R"({'a':1})", "invalid character '\\'' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    Rec r;
    Error err = Decode(c.in, r);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.want) << c.in;
    // Valid must refuse the same texts as Decode, or a caller could check a text first and still
    // fail to decode it.
    EXPECT_FALSE(Valid(c.in)) << c.in;
  }
}

TEST(JsonDecodeTest, InvalidUtf8AndSurrogatesRepaired) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\u00e9\n\/")", "\xc3\xa9\n/"},
  };
  for (const Case& c : cases) {
    std::string out;
    Error err = Decode(c.in, out);
    ASSERT_FALSE(err) << c.in << ": " << err.message();
    EXPECT_EQ(out, c.want) << c.in;
  }
  // Member names are repaired the same way.
  std::map<std::string, int> m;
  ASSERT_FALSE(Decode("{\"k\xff\":1}", m));
  EXPECT_EQ(m.count("k\xef\xbf\xbd"), 1u);
}

TEST(JsonDecodeTest, NestingDepthLimit) {
  // Builds n opening brackets followed by n closing ones, so the text is valid and its depth is
  // exactly n. 10000 levels pass and 10001 fail.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  Value v;
  EXPECT_FALSE(Decode(nested(10000), v));
  Error err = Decode(nested(10001), v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exceeded max depth");

  // A 32 MiB line of '[' fails cleanly instead of exhausting the stack.
  std::string bomb(32u << 20, '[');
  err = Decode(bomb, v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "exceeded max depth");
  EXPECT_FALSE(Valid(bomb));
  std::string obj_bomb = "{\"id\":1,\"params\":";
  // Repeats the check with objects, behind a short ordinary member. The objects are never closed,
  // so only failure is tested here, not its message.
  for (int i = 0; i < 20000; ++i) obj_bomb += "{\"a\":";
  EXPECT_FALSE(ScanObject(obj_bomb).ok());
  Rec r;
  EXPECT_TRUE(Decode(obj_bomb, r));
}

// Takes the same input once as a parsed tree and once as text, so the two forms can be compared.
struct Deep {
  Value any;
  Raw raw;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("any", &Deep::any), Field("raw", &Deep::raw));
  }
};

TEST(JsonDecodeTest, DeepValuesCopyAndEncodeWithoutRecursion) {
  // 9990 arrays inside the enclosing object make 9991 levels, just under the limit of 10000. The
  // "<" at the centre shows whether the innermost value was really reached and escaped.
  std::string deep = std::string(9990, '[') + "\"<\"" + std::string(9990, ']');
  std::string escaped = std::string(9990, '[') + "\"\\u003c\"" + std::string(9990, ']');
  Deep d;
  ASSERT_FALSE(Decode("{\"any\":" + deep + ",\"raw\":" + deep + "}", d));
  EXPECT_EQ(d.raw.text, escaped);
  EXPECT_EQ(*Encode(d.any), escaped);
  Value copy;
  // Copies the nearly deepest tree that decoding accepts. Encoding the copy then compares it down
  // to its centre.
  CopyValue(d.any, copy);
  EXPECT_EQ(*Encode(copy), escaped);
}

TEST(JsonDecodeTest, RawValueAndPointers) {
  struct Holder {
    Raw raw;
    Value any;
    std::shared_ptr<Inner> ptr;
    std::unordered_map<std::string, Inner> byName;
    std::vector<Proto> protos;
    float f = 0;
    static constexpr auto JsonFields() {
      using F = Holder;
      return std::make_tuple(Field("raw", &F::raw), Field("any", &F::any), Field("ptr", &F::ptr),
                             Field("byName", &F::byName), Field("protos", &F::protos), Field("f", &F::f));
    }
  };
  Holder h;
  // "byname" reaches byName because case is ignored. The Proto list shows that FromJson is also
  // used for elements, and ptr starts out null, so decoding has to create the Inner it points to.
  ASSERT_FALSE(Decode(R"({"raw": {"b": [1, 2.50]}, "any": [true, "s"], "ptr": {"n": 3},)"
                      R"("byname": {"q": {"name": "Q"}}, "protos": ["udp", "tcp"], "f": 0.25})",
                      h));
  // Re-encoding drops the blanks and shortens 2.50 to 2.5.
  EXPECT_EQ(h.raw.text, R"({"b":[1,2.5]})");
  EXPECT_EQ(h.any, Value::parse(R"([true,"s"])"));
  ASSERT_TRUE(h.ptr);
  EXPECT_EQ(h.ptr->n, 3);
  EXPECT_EQ(h.byName.at("q").name, "Q");
  EXPECT_EQ(h.protos, (std::vector<Proto>{Proto::kUDP, Proto::kTCP}));
  EXPECT_EQ(h.f, 0.25f);
  ASSERT_FALSE(Decode(R"({"raw":null,"ptr":null})", h));
  // Null is a value like any other for Raw and is stored as the text null, whereas the pointer is
  // reset.
  EXPECT_EQ(h.raw.text, "null");
  EXPECT_FALSE(h.ptr);
  // A float reaches only about 3.4e38, so 1e300 must be an error and not become infinity.
  EXPECT_TRUE(Decode(R"({"f":1e300})", h));  // does not fit a float32
}

// ScanObject splits an object into its top-level members without converting their values. Numbers
// such as 1.0e3 and strings with escapes or "<" keep their spelling, unlike a Raw filled by
// Decode.
TEST(JsonScanTest, RawValuesKeptByteForByte) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"hello"})", {{"id", "1"}, {"method", R"("hello")"}}},
      {R"({"id":"a","params":{}})", {{"id", R"("a")"}, {"params", "{}"}}},
      {R"({"id":{"x":[1,2]}})", {{"id", R"({"x":[1,2]})"}}},
      {R"({"id":1.0e3})", {{"id", "1.0e3"}}},
      {R"({"id":null})", {{"id", "null"}}},
      {" \t{ \"id\" : [ 1 , { \"y\" : \"}\" } ] ,\n\"m\":-0.5E+2 }\r\n",
       {{"id", R"([ 1 , { "y" : "}" } ])"}, {"m", "-0.5E+2"}}},
      {R"({"\u0069d":"\"quoted\" \\ \u00e9"})", {{"id", R"("\"quoted\" \\ \u00e9")"}}},
      {R"({"id":true,"id":false})", {{"id", "true"}, {"id", "false"}}},
      {"{}", {}},
      {R"({"s":"<>&"})", {{"s", R"("<>&")"}}},
  };
  for (const Case& c : cases) {
    Result<std::vector<Member>> got = ScanObject(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    // A mismatch in size has to end the test here, because the loop below indexes both lists with
    // the same i.
    ASSERT_EQ(got->size(), c.want.size()) << c.in;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].name, c.want[i].first) << c.in;
      EXPECT_EQ((*got)[i].raw, c.want[i].second) << c.in;
    }
  }
}

TEST(JsonScanTest, RejectsInvalidText) {
  // An array, a string and null are valid JSON but are refused because the top level must be an
  // object. The other texts are broken, some only deep inside a value, so the scanner has to check
  // nested brackets, escapes and number forms even though it returns values as text.
  const char* cases[] = {
      "",
      "[1]",
      "\"id\"",
      "null",
      R"({"id":1} x)",
      R"({"id":1}{})",
      R"({"id":"abc)",
      R"({"id":"a\x"})",
      R"({"id":"a\u12"})",
      R"({"id" 1})",
      R"({"id":1,})",
      R"({"id":[1,2})",
      R"({"id":{"a":1]})",
      R"({"id":01})",
      R"({"id":.5})",
      R"({"id":+1})",
      R"({"id":nul})",
      R"({"id":NaN})",
      R"({id:1})",
      "{\"id\":\"tab\there\"}",
  };
  for (const char* in : cases) {
    EXPECT_FALSE(ScanObject(in).ok()) << in;
  }
}

TEST(JsonScanTest, ValidAcceptsEveryValueKind) {
  // Unlike ScanObject, Valid takes any kind of value at the top level. A lone surrogate escape and
  // an invalid byte pass as well, in line with Decode, which repairs them.
  const char* good[] = {"0", "-0", "1.5e-3", "\"s\"", "true", "false", "null", "[]", "{}",
                        " [ {\"a\" : [ null ] } ] ", "\"\\ud800\"", "\"\xff\""};
  for (const char* in : good) EXPECT_TRUE(Valid(in)) << in;
}

}  // namespace
}  // namespace rr::base::json
