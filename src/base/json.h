// JSON binding for records, and a streaming writer.
//
// A record declares its members once and gets both directions:
//
//   struct Proc {
//     int pid = 0; std::string path; std::string user;
//     static constexpr auto JsonFields() {
//       using F = Proc; namespace j = rr::base::json;
//       return std::make_tuple(j::Field("pid", &F::pid), j::Field("path", &F::path),
//                              j::Field("user", &F::user, j::kOmitEmpty));
//     }
//   };
//
// Output is written in one pass into one string: members in field order, map
// keys sorted, <, > and & escaped as \u003c \u003e \u0026, invalid UTF-8 as
// \ufffd, floats in their shortest round-trip form, times as RFC 3339,
// durations as integer nanoseconds. NaN and infinities fail the encoding.
//
// Input is parsed into a Value (nlohmann::json) after a validating pre-pass
// that limits nesting to 10000 and replaces invalid UTF-8 by U+FFFD. Member
// names match case-insensitively (an exact match wins), unknown members are
// ignored, null leaves scalars and records as they were (and empties
// optionals, pointers, lists and maps), and a type mismatch is an error naming
// the member. DecodeLenient reads a record member by member instead, taking
// what can be read and never failing.
//
// Types without JsonFields can take part through ADL free functions in their
// own namespace:
//   void ToJson(rr::base::json::Writer&, const T&);
//   rr::base::Error FromJson(const rr::base::json::Value&, T&);
//
// Thread safety: all functions are reentrant; a Writer is used by one thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace rr::base::json {

using Value = nlohmann::json;

// Already-encoded JSON text, written verbatim (empty text is written as
// null). Decoding a Raw member from a Value stores the value's compact text
// (written by Writer, so <, > and & come out escaped);
// byte-exact text comes from ScanObject.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// Member flags.
enum FieldFlag : unsigned {
  kNone = 0,
  // Left out when false, 0, empty text, absent optional, null pointer or
  // Value, empty Raw, or an empty list or map.
  kOmitEmpty = 1u << 0,
  // An empty list or map is written as null ("never created").
  kNullIfEmpty = 1u << 1,
};

template <class C, class M>
struct FieldSpec {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view name, M C::*member, unsigned flags = kNone) {
  return FieldSpec<C, M>{name, member, flags};
}

// Streaming writer of compact JSON. Separators are inserted automatically:
// call Key before each member value inside an object.
class Writer {
 public:
  Writer() = default;

  void Null() { Sep(); out_.append("null", 4); comma_ = true; }
  void Bool(bool b) {
    Sep();
    if (b) out_.append("true", 4); else out_.append("false", 5);
    comma_ = true;
  }
  void Int(int64_t v) { Sep(); AppendInt(v); comma_ = true; }
  void Uint(uint64_t v) { Sep(); AppendUint(v); comma_ = true; }
  // NaN and infinities write null and record a failure.
  void Double(double v);
  // A float32 in its own shortest form.
  void Float32(float v);
  void String(std::string_view s) { Sep(); AppendString(s); comma_ = true; }
  // Already-encoded JSON written as is; empty text writes null.
  void RawValue(std::string_view text) {
    Sep();
    if (text.empty()) out_.append("null", 4); else out_.append(text);
    comma_ = true;
  }
  void BeginObject() { Sep(); out_.push_back('{'); comma_ = false; }
  void Key(std::string_view k) { Sep(); AppendString(k); out_.push_back(':'); comma_ = false; }
  void EndObject() { out_.push_back('}'); comma_ = true; }
  void BeginArray() { Sep(); out_.push_back('['); comma_ = false; }
  void EndArray() { out_.push_back(']'); comma_ = true; }

  // Records a failure; the first one is kept and reported by Encode.
  void Fail(Error err) { if (!err_) err_ = std::move(err); }
  const Error& error() const { return err_; }

  const std::string& str() const { return out_; }
  std::string take() { comma_ = false; return std::move(out_); }
  void Reserve(size_t n) { out_.reserve(n); }

 private:
  void Sep() { if (comma_) out_.push_back(','); }
  void AppendInt(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void AppendUint(uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void AppendString(std::string_view s);

  std::string out_;
  bool comma_ = false;
  Error err_;
};

// Appends `s` as a quoted JSON string with the escapes described above.
void AppendQuoted(std::string& out, std::string_view s);

// Writes a Time as a quoted RFC 3339 string (fails the writer for years
// outside 0..9999) and a Value tree with the same string rules.
void WriteTime(Writer& w, const Time& t);
void WriteValue(Writer& w, const Value& v);
// dst = src without recursion (values may nest 10000 deep).
void CopyValue(const Value& src, Value& dst);

// Re-lays compact JSON the way Go's MarshalIndent does: one member or element
// per line, `indent` per level, "key": value, empty [] and {} kept together.
std::string Indent(std::string_view compact, std::string_view indent);

// Parses text into a Value with the nesting limit and UTF-8 repair above.
Result<Value> Parse(std::string_view text);
// Reports whether text is one valid JSON value (surrounding white space
// allowed).
bool Valid(std::string_view text);

// One member of a top-level object: its decoded name and its value's text
// exactly as in the input (a view into the scanned text).
struct Member {
  std::string name;
  std::string_view raw;
};
// Validates `text` as one JSON object and lists its members in input order.
Result<std::vector<Member>> ScanObject(std::string_view text);

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsPointer : std::false_type {};
template <class T> struct IsPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct IsPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class V, class C, class A> struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T> struct IsUnorderedMap : std::false_type {};
template <class K, class V, class H, class E, class A>
struct IsUnorderedMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept HasToJson = requires(Writer& w, const T& v) { ToJson(w, v); };
template <class T>
concept HasFromJson = requires(const Value& j, T& v) {
  { FromJson(j, v) } -> std::same_as<Error>;
};
template <class T>
concept HasFields = requires { T::JsonFields(); };

template <class T> inline constexpr bool kAlwaysFalse = false;

template <class K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(k);
  } else {
    return std::string(k);
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsPointer<T>::value) {
    return v == nullptr;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return false;  // records and times are never empty
  }
}

}  // namespace detail

template <class T>
void Write(Writer& w, const T& v);

namespace detail {

template <class M>
void WriteMap(Writer& w, const M& m) {
  w.BeginObject();
  if constexpr (IsUnorderedMap<M>::value || !std::is_convertible_v<typename M::key_type, std::string_view>) {
    std::vector<std::pair<std::string, const typename M::mapped_type*>> items;
    items.reserve(m.size());
    for (const auto& [k, val] : m) items.emplace_back(MapKeyText(k), &val);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, val] : items) {
      w.Key(k);
      Write(w, *val);
    }
  } else {
    for (const auto& [k, val] : m) {
      w.Key(k);
      Write(w, val);
    }
  }
  w.EndObject();
}

template <class T, class C, class M>
void WriteField(Writer& w, const T& rec, const FieldSpec<C, M>& f) {
  const M& v = rec.*(f.member);
  if ((f.flags & kOmitEmpty) && IsEmpty(v)) return;
  w.Key(f.name);
  if constexpr (IsVector<M>::value || IsMap<M>::value) {
    if ((f.flags & kNullIfEmpty) && v.empty()) {
      w.Null();
      return;
    }
  }
  Write(w, v);
}

}  // namespace detail

// Writes any supported value.
template <class T>
void Write(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (HasToJson<T>) {
    ToJson(w, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteValue(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Write(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(static_cast<int64_t>(v.count()));
  } else if constexpr (std::is_same_v<T, Time>) {
    WriteTime(w, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawValue(v.text);
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    if (v) Write(w, *v); else w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, static_cast<const typename T::value_type&>(e));
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    WriteMap(w, v);
  } else if constexpr (HasFields<T>) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, v, f), ...); }, T::JsonFields());
    w.EndObject();
  } else {
    static_assert(kAlwaysFalse<T>, "type has no JSON form: add JsonFields() or ToJson/FromJson");
  }
}

// Compact JSON text of v.
template <class T>
Result<std::string> Encode(const T& v) {
  Writer w;
  Write(w, v);
  if (w.error()) return w.error();
  return w.take();
}

// Indented JSON text of v (Go's MarshalIndent layout with prefix "").
template <class T>
Result<std::string> EncodeIndent(const T& v, std::string_view indent) {
  Writer w;
  Write(w, v);
  if (w.error()) return w.error();
  return Indent(w.str(), indent);
}

// ---------------------------------------------------------------------------
// Decoding.

namespace detail {

// Where and why decoding failed; filled at the failing leaf, the member path
// is collected while unwinding.
struct DecodeState {
  std::string got;    // JSON kind found, e.g. "string" or "number 1.5"
  std::string want;   // target type, e.g. "int64"
  std::string custom; // a failure message from a custom decoder or a parse
  std::vector<std::string> path;  // innermost first
};

Error MakeDecodeError(DecodeState& st);
std::string KindOf(const Value& v, bool with_number);
const Value* FindMember(const Value::object_t& obj, std::string_view name);
// Whether a member's name names a field (ASCII case-insensitive).
bool NamesField(std::string_view member, std::string_view field);
bool ReadTime(const Value& v, Time& out, DecodeState& st);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_enum_v<T>) {
    return TypeName<std::underlying_type_t<T>>();
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "duration";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time";
  } else if constexpr (IsOptional<T>::value || IsPointer<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

template <class T>
bool Fail(const Value& v, DecodeState& st, bool with_number = false) {
  st.got = KindOf(v, with_number);
  st.want = TypeName<T>();
  return false;
}

template <class T>
bool Read(const Value& v, T& out, DecodeState& st);

template <class T>
bool ReadInteger(const Value& v, T& out, DecodeState& st) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Fail<T>(v, st, true);
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return Fail<T>(v, st, true);
    } else {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Fail<T>(v, st, true);
    }
    out = static_cast<T>(i);
    return true;
  }
  return Fail<T>(v, st, v.is_number());
}

template <class T, class C, class M>
bool ReadField(const Value::object_t& obj, T& rec, const FieldSpec<C, M>& f, DecodeState& st) {
  const Value* m = FindMember(obj, f.name);
  if (m == nullptr) return true;
  if (!Read(*m, rec.*(f.member), st)) {
    st.path.emplace_back(f.name);
    return false;
  }
  return true;
}

template <class T>
bool Read(const Value& v, T& out, DecodeState& st) {
  if constexpr (HasFromJson<T>) {
    if (v.is_null()) return true;
    Error err = FromJson(v, out);
    if (err) {
      st.custom = err.message();
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, Value>) {
    CopyValue(v, out);
    return true;
  } else if constexpr (std::is_same_v<T, Raw>) {
    Writer w;
    WriteValue(w, v);
    out.text = w.take();
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Read(v, *out, st);
  } else if constexpr (IsPointer<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.reset(new typename T::element_type());
    return Read(v, *out, st);
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return Fail<T>(v, st);
      out = v.get<bool>();
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> u{};
      if (!ReadInteger(v, u, st)) return false;
      out = static_cast<T>(u);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(v, out, st);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return Fail<T>(v, st);
      double d = v.get<double>();
      if constexpr (sizeof(T) < sizeof(double)) {
        if (d > std::numeric_limits<T>::max() || d < -std::numeric_limits<T>::max()) return Fail<T>(v, st, true);
      }
      out = static_cast<T>(d);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail<T>(v, st);
      out = v.get_ref<const std::string&>();
      return true;
    } else if constexpr (std::is_same_v<T, Duration>) {
      int64_t n = 0;
      if (!ReadInteger(v, n, st)) {
        st.want = "duration";
        return false;
      }
      out = Duration(n);
      return true;
    } else if constexpr (std::is_same_v<T, Time>) {
      return ReadTime(v, out, st);
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Fail<T>(v, st);
      out.clear();
      out.reserve(v.size());
      size_t i = 0;
      for (const auto& e : v) {
        typename T::value_type item{};
        if (!Read(e, item, st)) {
          st.path.push_back(std::to_string(i));
          return false;
        }
        out.push_back(std::move(item));
        ++i;
      }
      return true;
    } else if constexpr (IsMap<T>::value) {
      if (!v.is_object()) return Fail<T>(v, st);
      for (const auto& [k, e] : v.items()) {
        typename T::key_type key{};
        if constexpr (std::is_integral_v<typename T::key_type>) {
          auto r = std::from_chars(k.data(), k.data() + k.size(), key);
          if (r.ec != std::errc() || r.ptr != k.data() + k.size()) {
            st.got = "string " + k;
            st.want = TypeName<typename T::key_type>();
            return false;
          }
        } else {
          key = typename T::key_type(k);
        }
        typename T::mapped_type item{};
        if (!Read(e, item, st)) {
          st.path.push_back(k);
          return false;
        }
        out.insert_or_assign(std::move(key), std::move(item));
      }
      return true;
    } else if constexpr (HasFields<T>) {
      if (!v.is_object()) return Fail<T>(v, st);
      const auto& obj = v.get_ref<const Value::object_t&>();
      bool ok = true;
      std::apply([&](const auto&... f) { ((ok = ok && ReadField(obj, out, f, st)), ...); }, T::JsonFields());
      return ok;
    } else {
      static_assert(kAlwaysFalse<T>, "type has no JSON form: add JsonFields() or ToJson/FromJson");
    }
  }
}

}  // namespace detail

// Fills `out` from a parsed value.
template <class T>
Error FromValue(const Value& v, T& out) {
  detail::DecodeState st;
  if (detail::Read(v, out, st)) return {};
  return detail::MakeDecodeError(st);
}

// Parses `text` and fills `out` from it.
template <class T>
Error Decode(std::string_view text, T& out) {
  Result<Value> v = Parse(text);
  if (!v.ok()) return v.error();
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(*v);
    return {};
  } else {
    return FromValue(*v, out);
  }
}

// Fills the record `out` from whatever members of the object in `text` can
// be read, and never fails: a member that does not decode into its field
// leaves the field as it was, and so do text that is not a JSON object and
// empty or null text. A null member decodes into the field itself (lists,
// maps, optionals and pointers empty; scalars and records stay); any other
// member is decoded whole into a fresh value that replaces the field.
// Member names match field names without regard to ASCII case. One pass over
// the text: members naming no field are skipped unparsed, so the cost stays
// linear in the size of the text. Of several members naming one field the
// last readable one counts.
template <class T>
  requires detail::HasFields<T>
void DecodeLenient(std::string_view text, T& out) {
  if constexpr (std::tuple_size_v<decltype(T::JsonFields())> > 0) {
    if (text.empty() || text == "null") return;
    Result<std::vector<Member>> members = ScanObject(text);
    if (!members.ok()) return;
    for (const Member& m : *members) {
      auto one = [&](const auto& f) {
        if (!detail::NamesField(m.name, f.name)) return false;
        auto& field = out.*(f.member);
        if (m.raw == "null") {
          (void)Decode(m.raw, field);
          return true;
        }
        std::remove_cvref_t<decltype(field)> v{};
        if (!Decode(m.raw, v)) field = std::move(v);
        return true;
      };
      // The first field the member names takes it.
      std::apply([&](const auto&... f) { (one(f) || ...); }, T::JsonFields());
    }
  }
}

}  // namespace rr::base::json
