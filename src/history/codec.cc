/*
 * Reads JSON day files, decodes them into hourly byte counts, names and endpoint records, and
 * converts between day numbers, date text and local time. There are two routes through simdjson:
 * DecodeDay and the conns functions build a full tree in ParseTop, while the hours functions walk
 * the text with the on-demand parser. Both carry on past a value of the wrong kind, keeping the
 * first such problem in Problems, and give up on broken JSON. The parsers and the read buffer are
 * per thread, and large ones are freed after use unless that thread has called KeepParserBuffers.
 */
#include "history/codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <simdjson.h>

#include "base/text.h"
#include "base/time.h"

namespace rr::history::dayfile {
namespace dom = simdjson::dom;

namespace {

// Parsers keep their buffers between documents; workers of the parallel
// readers reuse one per thread and free it when the thread ends. On other
// (long-lived) threads a large parser is released after use so it does not
// pin tens of megabytes.
constexpr size_t kKeepParserBytes = size_t{1} << 20;

// Set by KeepParserBuffers for the calling thread alone; it governs the tree parser, the on-demand
// parser and the read buffer alike.
thread_local bool t_keep_parser = false;

dom::parser& ThreadParser() {
  thread_local dom::parser parser(kMaxBytes);
  return parser;
}

// Assigning a fresh parser frees the old one's buffers, and with them the elements and string
// views taken from it, so this may run only after decoding has copied what it keeps.
void ReleaseIfLarge(dom::parser& parser) {
  if (!t_keep_parser && parser.capacity() > kKeepParserBytes) parser = dom::parser(kMaxBytes);
}

using base::EqualFold;

// Keeps the first decoding problem; later ones are dropped.
struct Problems {
  // Noting a problem does not stop decoding, so a caller can receive an error together with the
  // values that did decode.
  base::Error first;
  void Note(std::string_view field, std::string_view why) {
    if (first.ok()) first = base::Errorf("cannot decode {}: {}", field, why);
  }
};

// The tree keeps numbers as three kinds but messages name them all "number", so -1 in an unsigned
// field reads "want unsigned integer, got number".
std::string_view KindName(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: return "number";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

// Null and unusable values leave `out` as it was, so the caller's initial value acts as the
// default; the string and time decoders below keep the same rule. A negative number or a fraction
// is noted, not converted.
void DecodeUint(dom::element el, uint64_t& out, std::string_view field, Problems& p) {
  if (el.is_null()) return;
  uint64_t v;
  if (el.get_uint64().get(v) != simdjson::SUCCESS) {
    p.Note(field, fmt::format("want unsigned integer, got {}", KindName(el.type())));
    return;
  }
  out = v;
}

void DecodeString(dom::element el, std::string& out, std::string_view field, Problems& p) {
  if (el.is_null()) return;
  std::string_view v;
  if (el.get_string().get(v) != simdjson::SUCCESS) {
    p.Note(field, fmt::format("want string, got {}", KindName(el.type())));
    return;
  }
  out.assign(v);
}

void DecodeTime(dom::element el, base::Time& out, std::string_view field, Problems& p) {
  if (el.is_null()) return;
  std::string_view v;
  if (el.get_string().get(v) != simdjson::SUCCESS) {
    p.Note(field, fmt::format("want time text, got {}", KindName(el.type())));
    return;
  }
  if (auto t = ParseTime(v)) {
    out = *t;
  } else {
    p.Note(field, "not an RFC 3339 time");
  }
}

void DecodeBytes(dom::element el, Bytes& out, std::string_view field, Problems& p) {
  if (el.is_null()) return;
  dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) {
    p.Note(field, fmt::format("want object, got {}", KindName(el.type())));
    return;
  }
  for (dom::key_value_pair kv : obj) {
    if (EqualFold(kv.key, "in")) {
      DecodeUint(kv.value, out.in, "in", p);
    } else if (EqualFold(kv.key, "out")) {
      DecodeUint(kv.value, out.out, "out", p);
    }
  }
}

// Adds to the map without clearing it, and a key already there is replaced, not summed. A null or
// wrongly typed value still stores a default Bytes under its key.
template <class Map>
void DecodeHourMap(dom::element el, Map& out, Problems& p) {
  if (el.is_null()) return;
  dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) {
    p.Note("hours", fmt::format("want object, got {}", KindName(el.type())));
    return;
  }
  for (dom::key_value_pair kv : obj) {
    Bytes b;
    DecodeBytes(kv.value, b, "hours", p);
    out[std::string(kv.key)] = b;
  }
}

// `hours` must already hold kHours maps, since slots are indexed without growing the vector. An
// array of 3 items fills slots 0 to 2 and clears the rest, while null or another kind in place of
// the array leaves all slots untouched. A null item still uses up its slot, so later hours keep
// their positions.
template <class Map>
void DecodeHoursMember(dom::element el, std::vector<Map>& hours, Problems& p) {
  if (el.is_null()) return;
  dom::array arr;
  if (el.get_array().get(arr) != simdjson::SUCCESS) {
    p.Note("hours", fmt::format("want array, got {}", KindName(el.type())));
    return;
  }
  size_t i = 0;
  for (dom::element item : arr) {
    if (i >= static_cast<size_t>(DayFile::kHours)) break;  // extra entries are dropped
    DecodeHourMap(item, hours[i], p);
    ++i;
  }
  for (; i < static_cast<size_t>(DayFile::kHours); ++i) hours[i].clear();
}

// The key is created before its value is decoded, so a null or wrongly typed value leaves an empty
// name for a new key and the earlier name for a known one.
void DecodeNames(dom::element el, std::map<std::string, std::string>& names, Problems& p) {
  if (el.is_null()) return;
  dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) {
    p.Note("names", fmt::format("want object, got {}", KindName(el.type())));
    return;
  }
  for (dom::key_value_pair kv : obj) {
    std::string& slot = names[std::string(kv.key)];
    DecodeString(kv.value, slot, "names", p);
  }
}

// Members may come in any order and unknown ones are ignored. If a member is repeated, its last
// usable value stands, because null and bad values do not overwrite.
void DecodeConnAgg(dom::object obj, ConnAgg& c, Problems& p) {
  for (dom::key_value_pair kv : obj) {
    std::string_view k = kv.key;
    // Exact names first: that is what our own writer produces.
    if (k == "app" || EqualFold(k, "app")) {
      DecodeString(kv.value, c.app, "app", p);
    } else if (k == "remote" || EqualFold(k, "remote")) {
      DecodeString(kv.value, c.remote, "remote", p);
    } else if (k == "domain" || EqualFold(k, "domain")) {
      DecodeString(kv.value, c.domain, "domain", p);
    } else if (k == "proto" || EqualFold(k, "proto")) {
      DecodeString(kv.value, c.proto, "proto", p);
    } else if (k == "in" || EqualFold(k, "in")) {
      DecodeUint(kv.value, c.in, "in", p);
    } else if (k == "out" || EqualFold(k, "out")) {
      DecodeUint(kv.value, c.out, "out", p);
    } else if (k == "first" || EqualFold(k, "first")) {
      DecodeTime(kv.value, c.first, "first", p);
    } else if (k == "last" || EqualFold(k, "last")) {
      DecodeTime(kv.value, c.last, "last", p);
    }
  }
}

// Calls fn(key, object) for each endpoint entry of a "conns" member.
template <class Fn>
void ForEachConn(dom::element el, Problems& p, Fn&& fn) {
  if (el.is_null()) return;
  dom::object obj;
  if (el.get_object().get(obj) != simdjson::SUCCESS) {
    p.Note("conns", fmt::format("want object, got {}", KindName(el.type())));
    return;
  }
  for (dom::key_value_pair kv : obj) {
    // Skipped before `fn` is called, so a null entry creates no record; an entry of another kind
    // is noted and skipped likewise.
    if (kv.value.is_null()) continue;
    dom::object entry;
    if (kv.value.get_object().get(entry) != simdjson::SUCCESS) {
      p.Note("conns", fmt::format("want object, got {}", KindName(kv.value.type())));
      continue;
    }
    fn(kv.key, entry);
  }
}

// Parses `text` (sanitising invalid UTF-8 first when needed) and calls
// fn(name, value) for each top-level member.
template <class Fn>
base::Error ParseTop(const char* data, size_t len, size_t cap, Problems& p, Fn&& fn) {
  // The whole text is parsed before the first `fn` call, so broken JSON leaves the caller's output
  // untouched. `p` is the same object the callbacks note into, which is how their first problem
  // becomes the result at the end.
  dom::parser& parser = ThreadParser();
  // Releasing in a destructor covers the early returns too and runs after the callbacks, which
  // read elements that live in the parser. `fn` must therefore copy whatever it keeps.
  struct Release {
    dom::parser& parser;
    ~Release() { ReleaseIfLarge(parser); }
  } release{parser};

  std::string sanitized;
  dom::element root;
  // The third argument asks simdjson to copy the text into padded storage. It is true only when
  // the caller's storage ends too soon after `len`, because the parser reads a little past the end
  // of the text.
  auto err = parser.parse(data, len, cap < len + simdjson::SIMDJSON_PADDING).get(root);
  if (err == simdjson::UTF8_ERROR) {
    sanitized = SanitizeUtf8(std::string_view(data, len));
    err = parser.parse(sanitized).get(root);
  }
  if (err != simdjson::SUCCESS) {
    return base::Errorf("invalid day file: {}", simdjson::error_message(err));
  }
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    // A document that is just null counts as an empty day: success, with no callbacks.
    if (root.is_null()) return {};
    return base::Errorf("invalid day file: want object, got {}", KindName(root.type()));
  }
  for (dom::key_value_pair kv : obj) fn(kv.key, kv.value);
  return p.first;
}

// Reads exactly `n` digits at `pos`, with no sign or blanks allowed, and leaves `out` alone on
// failure. There is no overflow check, so `n` must stay small; the callers here use 2 and 4.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}


namespace od = simdjson::ondemand;

od::parser& ThreadOnDemandParser() {
  thread_local od::parser parser(kMaxBytes);
  return parser;
}

// Value errors leave the document usable; anything else ends decoding.
bool Recoverable(simdjson::error_code e) {
  return e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_ERROR ||
         e == simdjson::NUMBER_OUT_OF_RANGE;
}

std::string_view JsonTypeName(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

// Checks the value's kind without consuming it.
simdjson::error_code KindOf(od::value& v, od::json_type& t) { return v.type().get(t); }

// The returned code says only whether the document can still be walked. A value of the wrong kind
// is noted in `p` and reported as SUCCESS, so the caller's loop moves on to the next member; any
// other code ends the whole decoding.
simdjson::error_code OdUint(od::value v, uint64_t& out, std::string_view field, Problems& p) {
  od::json_type t;
  if (auto e = KindOf(v, t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  if (t != od::json_type::number) {
    p.Note(field, fmt::format("want unsigned integer, got {}", JsonTypeName(t)));
    return simdjson::SUCCESS;
  }
  uint64_t x;
  auto e = v.get_uint64().get(x);
  if (e == simdjson::SUCCESS) {
    out = x;
  } else if (Recoverable(e)) {
    p.Note(field, "want unsigned integer");
  } else {
    return e;
  }
  return simdjson::SUCCESS;
}

// Calls fn(key, value) for each member of `v`, an object; null has none,
// and another kind is noted under `what` and skipped.
template <class F>
simdjson::error_code OdMembers(od::value v, std::string_view what, Problems& p, F&& fn) {
  // The on-demand parser moves forward only, so each key is read before its value and `fn` must
  // use the value during the call. `fn` returns SUCCESS for members it does not want, and the next
  // loop step passes over whatever it left unread.
  od::json_type t;
  if (auto e = KindOf(v, t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  if (t != od::json_type::object) {
    p.Note(what, fmt::format("want object, got {}", JsonTypeName(t)));
    return simdjson::SUCCESS;
  }
  od::object obj;
  if (auto e = v.get_object().get(obj)) return e;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    od::value fv;
    if (auto e = field.value().get(fv)) return e;
    if (auto e = fn(key, fv)) return e;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code OdBytes(od::value v, Bytes& out, Problems& p) {
  return OdMembers(v, "hours", p, [&](std::string_view key, od::value fv) -> simdjson::error_code {
    if (EqualFold(key, "in")) return OdUint(fv, out.in, "in", p);
    if (EqualFold(key, "out")) return OdUint(fv, out.out, "out", p);
    return simdjson::SUCCESS;
  });
}

simdjson::error_code OdHours(od::value v, std::vector<std::unordered_map<std::string, Bytes>>& hours,
                             Problems& p) {
  od::json_type t;
  if (auto e = KindOf(v, t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  if (t != od::json_type::array) {
    p.Note("hours", fmt::format("want array, got {}", JsonTypeName(t)));
    return simdjson::SUCCESS;
  }
  od::array arr;
  if (auto e = v.get_array().get(arr)) return e;
  size_t i = 0;
  for (auto item : arr) {
    od::value iv;
    if (auto e = item.get(iv)) return e;
    // Extra items are stepped over without being decoded, yet an error met on the way past them
    // still ends the decoding.
    if (i >= static_cast<size_t>(DayFile::kHours)) continue;  // extra entries are dropped
    // The slot is taken before the item is decoded, so a null or malformed hour does not shift the
    // hours after it.
    auto& hour = hours[i++];
    auto e = OdMembers(iv, "hours", p, [&](std::string_view key, od::value fv) -> simdjson::error_code {
      Bytes b;
      if (auto e = OdBytes(fv, b, p)) return e;
      hour[std::string(key)] = b;
      return simdjson::SUCCESS;
    });
    if (e) return e;
  }
  for (; i < static_cast<size_t>(DayFile::kHours); ++i) hours[i].clear();
  return simdjson::SUCCESS;
}

// A null or wrongly typed name adds no entry and leaves an existing one alone, whereas DecodeNames
// creates the key first.
simdjson::error_code OdNames(od::value v, std::map<std::string, std::string>& names, Problems& p) {
  return OdMembers(v, "names", p, [&](std::string_view key, od::value fv) -> simdjson::error_code {
    std::string k(key);
    od::json_type ft;
    if (auto e = KindOf(fv, ft)) return e;
    if (ft == od::json_type::null) return simdjson::SUCCESS;
    if (ft != od::json_type::string) {
      p.Note("names", fmt::format("want string, got {}", JsonTypeName(ft)));
      return simdjson::SUCCESS;
    }
    std::string_view name;
    if (auto e = fv.get_string().get(name)) return e;
    names[std::move(k)] = std::string(name);
    return simdjson::SUCCESS;
  });
}

// `data` holds `len` bytes of JSON in `cap` bytes of storage.
simdjson::error_code DecodeHoursOnDemand(const char* data, size_t len, size_t cap,
                                         std::vector<std::unordered_map<std::string, Bytes>>& hours,
                                         std::map<std::string, std::string>& names, Problems& p) {
  // The on-demand parser reads the text while the members are walked, so this copy must live as
  // long as `doc`. Room is reserved before the text is assigned so that the capacity passed on
  // includes the padding.
  std::string padded;
  if (cap < len + simdjson::SIMDJSON_PADDING) {
    padded.reserve(len + simdjson::SIMDJSON_PADDING);
    padded.assign(data, len);
    data = padded.data();
    cap = padded.capacity();
  }
  od::parser& parser = ThreadOnDemandParser();
  struct Release {
    od::parser& parser;
    ~Release() {
      if (!t_keep_parser && parser.capacity() > kKeepParserBytes) parser = od::parser(kMaxBytes);
    }
  } release{parser};
  // Declared after `release`, so it is destroyed first and never outlives the parser it reads
  // through.
  od::document doc;
  if (auto e = parser.iterate(simdjson::padded_string_view(data, len, cap)).get(doc)) {
    return e;
  }
  od::json_type t;
  if (auto e = doc.type().get(t)) return e;
  if (t == od::json_type::null) return simdjson::SUCCESS;
  // Reported as an error code, not as a noted problem, because there is nothing to walk;
  // DecodeHours turns it into "invalid day file".
  if (t != od::json_type::object) return simdjson::INCORRECT_TYPE;
  od::object obj;
  if (auto e = doc.get_object().get(obj)) return e;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    if (EqualFold(key, "hours")) {
      od::value v;
      if (auto e = field.value().get(v)) return e;
      if (auto e = OdHours(v, hours, p)) return e;
    } else if (EqualFold(key, "names")) {
      od::value v;
      if (auto e = field.value().get(v)) return e;
      if (auto e = OdNames(v, names, p)) return e;
    }
  }
  return simdjson::SUCCESS;
}

// Appends one record per entry object to what `conns` already holds and drops the entry's key. A
// record with a bad field stays in the list with its other fields filled in.
base::Error DecodeConnsIn(const char* data, size_t len, size_t cap, std::vector<ConnAgg>& conns) {
  Problems p;
  return ParseTop(data, len, cap, p, [&](std::string_view k, dom::element v) {
    if (!EqualFold(k, "conns")) return;
    ForEachConn(v, p, [&](std::string_view, dom::object entry) {
      DecodeConnAgg(entry, conns.emplace_back(), p);
    });
  });
}
}  // namespace

namespace {

// Reads the file into `buf`, reusing its storage (it only grows, so no byte
// is cleared twice), with at least the parser's padding beyond the end.
// Sets `len` to the file's length.
bool ReadRaw(const std::string& path, std::string& buf, size_t& len) {
  // Non-blocking: a FIFO under a day file name must not hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxBytes) return false;
  const size_t want = static_cast<size_t>(st.st_size);
  // The extra byte is room for the probe below, so the padding stays whole. Bytes past `len` may
  // be left over from an earlier, longer file, so callers must go by `len` and not by the buffer's
  // size.
  if (buf.size() < want + simdjson::SIMDJSON_PADDING + 1) {
    buf.resize(want + simdjson::SIMDJSON_PADDING + 1);
  }
  size_t got = 0;
  // One byte more than stat said is asked for: files are only replaced by
  // rename, never grown in place, so a longer file is read as damaged.
  while (got <= want) {
    ssize_t n = ::read(fd, buf.data() + got, want + 1 - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;  // end of file (it may have shrunk)
    got += static_cast<size_t>(n);
  }
  // For a file of 100 bytes up to 101 are requested. At 100 the loop asks for one more and gets 0
  // at the end of the file; if a byte does arrive, `got` is 101 and the file is refused.
  if (got > want) return false;
  len = got;
  return true;
}

// A per-thread read buffer, released after use on threads that are not
// short-lived readers.
std::string& ThreadBuffer() {
  thread_local std::string buf;
  return buf;
}

// Swapping with an empty string gives the memory back, where clear() would keep the capacity. It
// must follow the decoding, since the text may be parsed in place in this buffer.
void ReleaseBufferIfLarge() {
  std::string& buf = ThreadBuffer();
  if (!t_keep_parser && buf.capacity() > kKeepParserBytes) std::string().swap(buf);
}

}  // namespace

// An empty regular file gives an empty string; nullopt means that it could not be opened or read,
// is not a regular file, is over kMaxBytes or grew while being read.
std::optional<std::string> Read(const std::string& path) {
  std::string out;
  size_t len = 0;
  if (!ReadRaw(path, out, len)) return std::nullopt;
  out.resize(len);  // keeps the padding as spare capacity
  return out;
}

// True means that the file was read, not that it decoded: problems are dropped and whatever was
// decoded before an error stays in the output. Existing map entries are kept, so pass empty maps
// to get this file's values alone.
bool ReadHours(const std::string& path, std::vector<std::unordered_map<std::string, Bytes>>& hours,
               std::map<std::string, std::string>& names) {
  hours.resize(DayFile::kHours);
  std::string& buf = ThreadBuffer();
  size_t len = 0;
  const bool found = ReadRaw(path, buf, len);
  if (found) {
    Problems p;
    // ReadRaw leaves the padding inside buf.size(), so the text is parsed in place without a copy.
    auto err = DecodeHoursOnDemand(buf.data(), len, buf.size(), hours, names, p);
    if (err == simdjson::UTF8_ERROR) {
      std::string clean = SanitizeUtf8(std::string_view(buf.data(), len));
      (void)DecodeHoursOnDemand(clean.data(), clean.size(), clean.capacity(), hours, names, p);
    }
  }
  ReleaseBufferIfLarge();
  return found;
}

bool ReadConns(const std::string& path, std::vector<ConnAgg>& conns) {
  std::string& buf = ThreadBuffer();
  size_t len = 0;
  const bool found = ReadRaw(path, buf, len);
  if (found) (void)DecodeConnsIn(buf.data(), len, buf.size(), conns);
  ReleaseBufferIfLarge();
  return found;
}

// Decodes into `day` as it stands: entries already in its maps stay unless the text replaces them.
// An error about a single value still leaves the other members filled in.
base::Error DecodeDay(const std::string& text, DayFile& day) {
  if (day.hours.size() < static_cast<size_t>(DayFile::kHours)) day.hours.resize(DayFile::kHours);
  Problems p;
  return ParseTop(text.data(), text.size(), text.capacity(), p, [&](std::string_view k, dom::element v) {
    if (EqualFold(k, "date")) {
      DecodeString(v, day.date, "date", p);
    } else if (EqualFold(k, "hours")) {
      DecodeHoursMember(v, day.hours, p);
    } else if (EqualFold(k, "conns")) {
      ForEachConn(v, p, [&](std::string_view key, dom::object entry) {
        ConnAgg& c = day.conns[std::string(key)];
        // Starts from a blank record, so a repeated key cannot mix its fields with those of the
        // earlier entry.
        c = ConnAgg{};
        DecodeConnAgg(entry, c, p);
      });
    } else if (EqualFold(k, "names")) {
      DecodeNames(v, day.names, p);
    }
  });
}

// Closed days are summed from their hours alone, and the endpoint table
// that sits between "hours" and "names" is by far the largest member: the
// on-demand parser skips it without building a tree. A skipped member is
// not validated beyond its strings and brackets.
base::Error DecodeHours(const std::string& text,
                        std::vector<std::unordered_map<std::string, Bytes>>& hours,
                        std::map<std::string, std::string>& names) {
  hours.resize(DayFile::kHours);
  Problems p;
  auto err = DecodeHoursOnDemand(text.data(), text.size(), text.capacity(), hours, names, p);
  // The parser checks the encoding of the whole text before the first member is walked, so the
  // second attempt does not start from half-filled maps.
  if (err == simdjson::UTF8_ERROR) {
    const std::string clean = SanitizeUtf8(text);
    err = DecodeHoursOnDemand(clean.data(), clean.size(), clean.capacity(), hours, names, p);
  }
  // A structural error can surface late in the walk, after some hours or names are already stored,
  // so on failure the output may be partial.
  if (err != simdjson::SUCCESS) {
    return base::Errorf("invalid day file: {}", simdjson::error_message(err));
  }
  return p.first;
}

base::Error DecodeConns(const std::string& text, std::vector<ConnAgg>& conns) {
  return DecodeConnsIn(text.data(), text.size(), text.capacity(), conns);
}

std::optional<base::Time> ParseTime(std::string_view s) {
  base::Result<base::Time> t = base::Time::ParseRFC3339(s);
  if (!t.ok()) return std::nullopt;
  return *t;
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out = base::ToValidUTF8(s);
  out.reserve(out.size() + simdjson::SIMDJSON_PADDING);  // the parser reads past the end
  return out;
}

// Has to be called on the thread that does the reading, and stays in force there until the thread
// ends.
void KeepParserBuffers() { t_keep_parser = true; }

// Day numbers count from 1970-01-01 as day 0, so 2025-12-01 is 20423.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  return base::DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  int64_t y;
  unsigned m, d;
  base::CivilFromDays(z, &y, &m, &d);
  year = static_cast<int>(y);
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

// ParseDate reads this text back for years 0 to 9999; a longer year makes more than 10 characters,
// which it refuses.
std::string DateText(int64_t days) {
  int y, m, d;
  CivilFromDays(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

// Accepts only the full "yyyy-mm-dd" form: "2025-2-9" fails on length and "2025-02-29" on the
// length of the month. The month's range is tested before DaysIn is asked about it, so the order
// of the conditions matters.
std::optional<int64_t> ParseDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, m) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || m < 1 || m > 12 || d < 1 ||
      d > base::DaysIn(y, m)) {
    return std::nullopt;
  }
  return DaysFromCivil(y, m, d);
}

// The day is that of the local wall clock: 23:30 UTC on December 1 falls on December 2 in a zone
// two hours ahead. If the local time cannot be had, days are counted in UTC.
int64_t LocalDay(base::Time t) {
  time_t sec = static_cast<time_t>(t.sec);
  struct tm tm {};
  if (::localtime_r(&sec, &tm) == nullptr) return t.sec / 86400;
  return DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

base::Time LocalAt(int64_t days, int hour, bool* exact) {
  int y, m, d;
  CivilFromDays(days, y, m, d);
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  // Lets mktime work out whether daylight saving time applies; a fixed 0 or 1 could shift the
  // result by an hour for part of the year.
  tm.tm_isdst = -1;
  time_t sec = ::mktime(&tm);  // normalises tm to the instant's wall clock
  // The wall clock comes back changed when the requested hour does not exist. If clocks jump from
  // 02:00 to 03:00, asking for hour 2 yields another hour and `exact` is false; hour 24 becomes
  // hour 0 of the next day, also not exact.
  if (exact != nullptr) {
    *exact = tm.tm_hour == hour && tm.tm_mday == d && tm.tm_mon == m - 1;
  }
  return base::Time::FromUnix(static_cast<int64_t>(sec), 0);
}

}  // namespace rr::history::dayfile
