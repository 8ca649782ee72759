/*
 * Checks, parses, splits and writes JSON around the nlohmann Value type. Parse first runs the
 * Scanner over the whole text to check the grammar, bound the nesting and list the bytes to
 * replace, and only then lets the library build a Value; Valid and ScanObject use the Scanner
 * alone. For output, WriteValue walks a Value and drives a Writer, whose strings are escaped by
 * AppendQuoted. The functions in detail help typed decoding: they find members, read times and
 * word the errors noted in a DecodeState.
 */
#include "base/json.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace rr::base::json {

namespace {

// Counts open containers: the 10000th is accepted, the 10001st refused.
constexpr size_t kMaxDepth = 10000;
const char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that can be copied into a string as they are.
struct SafeTable {
  // Indexed by a byte below 0x80, which the caller has to check first. <, > and & count as unsafe
  // so that the output can be embedded in HTML.
  bool safe[128];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 128; ++c) safe[c] = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr SafeTable kSafe;

// Whether any of the eight bytes at p is not safe: a control byte, a byte
// of 0x80 or above, a quote, a backslash, <, > or &. Each test flags a byte that is
// (or, past a flagged byte, may be) one of its kind; "any" is exact.
bool anyUnsafe8(const char* p) {
  uint64_t w;
  // memcpy allows any alignment. Byte order does not matter, since the result only says whether
  // some byte was hit.
  std::memcpy(&w, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // The XOR below turns a matching byte into zero. For a quote, 0x22 ^ 0x22 is 0x00, subtracting 1
  // gives 0xFF, and its high bit survives the mask because the high bit of v was clear.
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  uint64_t hit = w & kHigh;                 // 0x80 and above
  // A tab is flagged because 0x09 - 0x20 wraps to 0xE9, with the high bit set; a space gives 0x00
  // and passes.
  hit |= (w - 0x20 * kOnes) & ~w & kHigh;   // below 0x20
  hit |= zeroByte(w ^ ('"' * kOnes));
  hit |= zeroByte(w ^ ('\\' * kOnes));
  hit |= zeroByte(w ^ ('<' * kOnes));
  hit |= zeroByte(w ^ ('>' * kOnes));
  hit |= zeroByte(w ^ ('&' * kOnes));
  return hit != 0;
}

template <class F>
void AppendFloat(std::string& out, F v, Writer* w) {
  if (std::isnan(v) || std::isinf(v)) {
    // JSON has no form for these values. The failure goes to the writer, and null keeps the text
    // well formed.
    w->Fail(Error::New(fmt::format("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    out.append("null");
    return;
  }
  F a = std::fabs(v);
  // Zero is kept out of the small range, or it would be written with an exponent. The limits
  // decide the notation: 1e20 is written out with all its zeros, while 1e21 becomes 1e+21.
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same F. The
  // buffer is large enough because fixed notation is used only from 1e-6 to below 1e21.
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // to_chars pads the exponent to two digits. Only a negative one can start with 0 here, since the
  // large values begin at 1e21; 1e-10 has a '1' there and is left alone.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // 1e-07 -> 1e-7
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

std::string QuoteChar(char c) {
  // Both quote characters are spelled out because inside single quotes it is the single one that
  // needs the backslash, the reverse of what Quote works with.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  // Swap the double quotes around the escaped byte for single ones.
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// A byte range of the input to replace before handing it to the parser.
struct Fix {
  // Fixes are recorded in ascending order and do not overlap, as the scanner only moves forward
  // past a recorded range; Parse depends on this when it copies the gaps between them.
  size_t pos;
  size_t len;
  std::string_view with;
};

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
constexpr std::string_view kReplacementEscape = "\\ufffd";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A validating scanner over JSON text. It never recurses: nesting is kept on
// an explicit stack bounded by kMaxDepth.
class Scanner {
 public:
  // The text is viewed, not copied, and must outlive the scanner. Without a fix list, replaceable
  // bytes are accepted but not recorded.
  explicit Scanner(std::string_view s, std::vector<Fix>* fixes = nullptr) : s_(s), fixes_(fixes) {}

  size_t pos() const { return p_; }
  const std::string& err() const { return err_; }

  void Ws() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }
  bool AtEnd() const { return p_ >= s_.size(); }
  // Has no bounds check: call it only after AtEnd() has returned false.
  char Peek() const { return s_[p_]; }
  void Skip() { ++p_; }

  // Returns false in both cases, so callers can return it directly. At the end of the input the
  // context is not used, which is why some callers pass an empty one.
  bool Fail(std::string_view context) {
    if (p_ >= s_.size()) {
      err_ = "unexpected end of JSON input";
    } else {
      err_ = fmt::format("invalid character {} {}", QuoteChar(s_[p_]), context);
    }
    return false;
  }

  // One whole value starting at (or after white space before) the current
  // position; `depth` is the nesting the value already sits in.
  bool Value(size_t depth = 0) {
    // Holds '{' or '[' for each open container, the innermost last, and so decides below whether a
    // comma must be followed by a name or by a value.
    std::string stack;
    while (true) {
      Ws();
      if (AtEnd()) return Fail("");
      char c = s_[p_];
      bool done_value = true;
      switch (c) {
        case '{':
          if (depth + stack.size() >= kMaxDepth) {
            err_ = "exceeded max depth";
            return false;
          }
          stack.push_back('{');
          ++p_;
          Ws();
          if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            stack.pop_back();
          } else {
            if (!KeyColon(nullptr)) return false;
            done_value = false;
          }
          break;
        case '[':
          if (depth + stack.size() >= kMaxDepth) {
            err_ = "exceeded max depth";
            return false;
          }
          stack.push_back('[');
          ++p_;
          Ws();
          // The empty array has to be caught here, because after a comma the scan goes back to
          // expecting a value. Thus "[]" passes, while in "[1,]" the ']' is refused as the
          // beginning of a value.
          if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            stack.pop_back();
          } else {
            done_value = false;
          }
          break;
        case '"':
          if (!String(nullptr)) return false;
          break;
        case 't':
          if (!Literal("true")) return false;
          break;
        case 'f':
          if (!Literal("false")) return false;
          break;
        case 'n':
          if (!Literal("null")) return false;
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            if (!Number()) return false;
          } else {
            return Fail("looking for beginning of value");
          }
      }
      if (!done_value) continue;
      // After a complete value: close containers or move to the next item.
      bool next = false;
      while (!next) {
        // One value may close several containers: in "[[1]]" each ']' pops one, and the empty
        // stack then ends the scan just past the value. What follows it is left to the caller.
        if (stack.empty()) return true;
        Ws();
        if (AtEnd()) return Fail("");
        char d = s_[p_];
        if (stack.back() == '{') {
          if (d == ',') {
            ++p_;
            Ws();
            if (!KeyColon(nullptr)) return false;
            next = true;
          } else if (d == '}') {
            ++p_;
            stack.pop_back();
          } else {
            return Fail("after object key:value pair");
          }
        } else {
          if (d == ',') {
            ++p_;
            next = true;
          } else if (d == ']') {
            ++p_;
            stack.pop_back();
          } else {
            return Fail("after array element");
          }
        }
      }
    }
  }

  // A member name and its colon; the position is at the name's quote.
  bool KeyColon(std::string* name) {
    if (AtEnd() || s_[p_] != '"') return Fail("looking for beginning of object key string");
    if (!String(name)) return false;
    Ws();
    if (AtEnd() || s_[p_] != ':') return Fail("after object key");
    ++p_;
    return true;
  }

  // A string starting at its opening quote; decodes into *out when given.
  bool String(std::string* out) {
    ++p_;
    // Start of the run not yet copied to *out. A special byte flushes the run before the position
    // moves past it, then starts a new one behind it; valid multi-byte characters simply stay in
    // the run.
    size_t chunk = p_;
    auto flush = [&] {
      if (out) out->append(s_.data() + chunk, p_ - chunk);
    };
    while (true) {
      while (p_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[p_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      if (p_ >= s_.size()) return Fail("");
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c >= 0x80) {
        char32_t r;
        size_t w = DecodeRune(s_, p_, &r);
        // A valid character from 0x80 up takes at least two bytes, so width 1 marks a malformed
        // byte. It is replaced alone and the scan resumes at the next byte.
        if (w == 1) {
          flush();
          if (out) out->append(kReplacementUTF8);
          if (fixes_) fixes_->push_back(Fix{p_, 1, kReplacementUTF8});
          ++p_;
          chunk = p_;
        } else {
          p_ += w;
        }
        continue;
      }
      // Escape.
      flush();
      ++p_;
      if (p_ >= s_.size()) return Fail("");
      char e = s_[p_];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return Fail("in string escape code");
      }
      if (simple != 0) {
        if (out) out->push_back(simple);
        ++p_;
        chunk = p_;
        continue;
      }
      // The position is at the 'u', so the escape spans six bytes from here: backslash, 'u' and
      // four digits. The fixes below replace exactly that range.
      size_t esc = p_ - 1;  // at the backslash
      ++p_;
      int cp = 0;
      if (!Hex4(&cp)) return false;
      char32_t r = static_cast<char32_t>(cp);
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate must be followed by an escaped low one.
        int lo = -1;
        if (p_ + 6 <= s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
          size_t save = p_;
          p_ += 2;
          int v = 0;
          if (!Hex4(&v)) return false;
          if (v >= 0xDC00 && v < 0xE000) {
            lo = v;
          } else {
            p_ = save;
          }
        }
        if (lo >= 0) {
          r = 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        } else {
          r = kRuneError;
          // The library's parser rejects a lone surrogate, so Parse has to swap it before passing
          // the text on.
          if (fixes_) fixes_->push_back(Fix{esc, 6, kReplacementEscape});
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        r = kRuneError;
        if (fixes_) fixes_->push_back(Fix{esc, 6, kReplacementEscape});
      }
      if (out) AppendRune(*out, r);
      chunk = p_;
    }
  }

  // On failure *v is left unchanged and the position stays at the offending character, which the
  // error message names.
  bool Hex4(int* v) {
    int x = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= s_.size()) return Fail("");
      int h = HexValue(s_[p_]);
      if (h < 0) return Fail("in \\u hexadecimal character escape");
      x = x * 16 + h;
      ++p_;
    }
    *v = x;
    return true;
  }

  bool Number() {
    auto digit = [&] { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; };
    if (s_[p_] == '-') {
      ++p_;
      if (!digit()) return Fail("in numeric literal");
    }
    // A leading zero is the whole integer part. In "012" the number ends after the 0, and the 1 is
    // refused by whoever checks what follows the value.
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (!digit()) return Fail("after decimal point in numeric literal");
      while (digit()) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digit()) return Fail("in exponent of numeric literal");
      while (digit()) ++p_;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_ >= s_.size()) return Fail("");
      // For "nul!" this reads: invalid character '!' in literal null (expecting 'l').
      if (s_[p_] != word[i]) return Fail(fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i])));
      ++p_;
    }
    return true;
  }

  // The whole text is one value with optional white space around it.
  bool Document() {
    if (!Value()) return false;
    Ws();
    if (!AtEnd()) return Fail("after top-level value");
    return true;
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
  std::string err_;
  std::vector<Fix>* fixes_;
};

}  // namespace

void Writer::Double(double v) {
  Sep();
  AppendFloat(out_, v, this);
  comma_ = true;
}

// Not widened to double, which would change the digits: 0.1f is written as 0.1, but as a double it
// would come out as 0.10000000149011612.
void Writer::Float32(float v) {
  Sep();
  AppendFloat(out_, v, this);
  comma_ = true;
}

void Writer::AppendString(std::string_view s) { AppendQuoted(out_, s); }

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* data = s.data();
  size_t n = s.size();
  // First byte not yet copied to out. Branches that write an escape first copy the bytes from
  // start up to i, then set start behind the escaped input; everything else only advances i.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    // Runs of bytes copied as they are go eight at a time.
    while (i + 8 <= n && !anyUnsafe8(data + i)) i += 8;
    // The jumps of eight can land exactly on the end, where data[i] must not be read.
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      // Reached when fewer than eight bytes are left or when the unsafe byte lies further on; the
      // next turn tries eight bytes again from the new position.
      if (kSafe.safe[c]) {
        ++i;
        continue;
      }
      out.append(data + start, i - start);
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      start = i;
      continue;
    }
    char32_t r;
    size_t w = DecodeRune(s, i, &r);
    if (w == 1) {
      out.append(data + start, i - start);
      // Replacing the malformed byte keeps the output valid UTF-8 whatever the input holds.
      out.append("\\ufffd", 6);
      ++i;
      start = i;
      continue;
    }
    // Both are legal inside JSON strings, but older JavaScript takes them for line ends within a
    // string literal.
    if (r == 0x2028 || r == 0x2029) {
      out.append(data + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(data + start, n - start);
  out.push_back('"');
}

void WriteTime(Writer& w, const Time& t) {
  int year = t.Calendar().year;
  // RFC 3339 has room for four year digits only. As with unsupported numbers, null is written so
  // that the document stays complete.
  if (year < 0 || year > 9999) {
    w.Fail(Error::New("json: time year outside of range [0,9999]"));
    w.Null();
    return;
  }
  w.String(t.ToRFC3339());
}

namespace {

void WriteScalar(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      w.Double(v.get<double>());
      return;
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      w.Fail(Error::New("json: unsupported value: binary"));
      w.Null();
      return;
    // Takes null itself; objects and arrays do not get here, because WriteValue opens those on its
    // own.
    default:
      w.Null();
      return;
  }
}

}  // namespace

// Iterative, so that values nested thousands deep cannot exhaust the stack.
void WriteValue(Writer& w, const Value& root) {
  struct Frame {
    const Value* container;
    Value::const_iterator it;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.is_object()) {
      w.BeginObject();
      stack.push_back(Frame{&v, v.cbegin()});
    } else if (v.is_array()) {
      w.BeginArray();
      stack.push_back(Frame{&v, v.cbegin()});
    } else {
      WriteScalar(w, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      if (f.container->is_object()) w.EndObject(); else w.EndArray();
      stack.pop_back();
      continue;
    }
    // Advanced before the child is opened, so that this container goes on with its next item once
    // the child's frame has been popped.
    auto it = f.it++;
    if (f.container->is_object()) w.Key(it.key());
    open(*it);  // may grow the stack; f is not used afterwards
  }
}

// Copies level by level from an explicit list, because the library's own copy recurses into nested
// values. dst must not be src or overlap it: a container in dst is replaced before the children of
// src are read.
void CopyValue(const Value& src, Value& dst) {
  std::vector<std::pair<const Value*, Value*>> stack;
  stack.emplace_back(&src, &dst);
  while (!stack.empty()) {
    auto [s, d] = stack.back();
    stack.pop_back();
    if (s->is_array()) {
      *d = Value::array();
      auto& arr = d->get_ref<Value::array_t&>();
      // Sized once before the element addresses are taken; growing the array later would move the
      // elements and leave dangling pointers on the stack.
      arr.resize(s->size());
      for (size_t i = 0; i < arr.size(); ++i) stack.emplace_back(&(*s)[i], &arr[i]);
    } else if (s->is_object()) {
      *d = Value::object();
      auto& obj = d->get_ref<Value::object_t&>();
      for (const auto& [k, v] : s->get_ref<const Value::object_t&>()) {
        Value& slot = obj[k];
        stack.emplace_back(&v, &slot);
      }
    } else {
      *d = *s;
    }
  }
}

// Expects well-formed JSON and follows only strings and brackets. White space outside strings is
// dropped and laid out anew, while strings are copied whole, so that a bracket or comma inside one
// does not change the layout.
std::string Indent(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    switch (c) {
      case '"': {
        size_t j = i + 1;
        while (j < src.size() && src[j] != '"') j += src[j] == '\\' ? 2 : 1;
        // A string without its closing quote, or one ending in a backslash, can carry j past the
        // last byte.
        j = std::min(j, src.size() - 1);
        out.append(src.substr(i, j - i + 1));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // An empty pair stays on one line. Its closing bracket is consumed here, so depth must not
        // be raised for it.
        if (i + 1 < src.size() && src[i + 1] == close) {
          out.push_back(close);
          ++i;
          break;
        }
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  std::vector<Fix> fixes;
  Scanner sc(text, &fixes);
  // Syntax errors carry the scanner's wording, and its depth limit holds before the library sees
  // the text.
  if (!sc.Document()) return Error::New(sc.err());
  std::string fixed;
  if (!fixes.empty()) {
    // A malformed byte grows from one byte to three, hence two extra per fix; a replaced escape
    // keeps its six bytes.
    fixed.reserve(text.size() + fixes.size() * 2);
    size_t at = 0;
    for (const Fix& f : fixes) {
      fixed.append(text.substr(at, f.pos - at));
      fixed.append(f.with);
      at = f.pos + f.len;
    }
    fixed.append(text.substr(at));
    // From here text views fixed, which is declared outside this block so that it is still alive
    // during the parse below.
    text = fixed;
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::out_of_range&) {
    // The scanner checks only the form of a number, so 1e999 passes it and fails here.
    return Error::New("json: number out of range");
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("json: {}", e.what()));
  }
}

bool Valid(std::string_view text) {
  // Accepts what Parse would repair: malformed UTF-8 and lone surrogates inside strings count as
  // valid.
  Scanner sc(text);
  return sc.Document();
}

// Splits only the outermost object. Names are decoded, while values are checked but kept as
// written, without replacements. Members keep their order, and a repeated name appears once per
// occurrence.
Result<std::vector<Member>> ScanObject(std::string_view text) {
  Scanner sc(text);
  std::vector<Member> members;
  sc.Ws();
  if (sc.AtEnd() || sc.Peek() != '{') {
    // Scanned again from the start so that broken text reports its syntax error; only valid JSON
    // of another kind is told that it is not an object.
    Scanner whole(text);
    if (!whole.Document()) return Error::New(whole.err());
    return Error::New("json: not an object");
  }
  sc.Skip();
  sc.Ws();
  if (!sc.AtEnd() && sc.Peek() == '}') {
    sc.Skip();
  } else {
    while (true) {
      sc.Ws();
      Member m;
      if (!sc.KeyColon(&m.name)) return Error::New(sc.err());
      sc.Ws();
      // White space is already skipped and Value stops right behind the value, so the slice has no
      // padding: {"a": 12 } gives "12".
      size_t start = sc.pos();
      // The 1 stands for the object opened above, which keeps the nesting limit the same as in
      // Parse.
      if (!sc.Value(1)) return Error::New(sc.err());
      m.raw = text.substr(start, sc.pos() - start);
      members.push_back(std::move(m));
      sc.Ws();
      if (sc.AtEnd()) {
        sc.Fail("");
        return Error::New(sc.err());
      }
      if (sc.Peek() == ',') {
        sc.Skip();
        continue;
      }
      if (sc.Peek() == '}') {
        sc.Skip();
        break;
      }
      sc.Fail("after object key:value pair");
      return Error::New(sc.err());
    }
  }
  sc.Ws();
  if (!sc.AtEnd()) {
    sc.Fail("after top-level value");
    return Error::New(sc.err());
  }
  return members;
}

namespace detail {

std::string KindOf(const Value& v, bool with_number) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return with_number ? "number " + v.dump() : "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

Error MakeDecodeError(DecodeState& st) {
  std::string path;
  // The innermost name comes first in st.path, so it is read backwards: "port", "server" becomes
  // server.port.
  for (auto it = st.path.rbegin(); it != st.path.rend(); ++it) {
    if (!path.empty()) path.push_back('.');
    path += *it;
  }
  // A custom message replaces the got and want wording, which is then not read.
  if (!st.custom.empty()) {
    if (path.empty()) return Error::New("json: " + st.custom);
    return Error::New(fmt::format("json: field \"{}\": {}", path, st.custom));
  }
  if (path.empty()) return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", st.got, st.want));
  return Error::New(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", st.got, path, st.want));
}

// An exact name wins over one that differs in case: with "ID" and "id" both present, "id" finds
// the second. Failing that, the first case-insensitive match in the object's order is taken. The
// pointer leads into obj and is null when nothing matches.
const Value* FindMember(const Value::object_t& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it != obj.end()) return &it->second;
  for (const auto& [k, v] : obj) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

bool NamesField(std::string_view member, std::string_view field) { return EqualFold(member, field); }

bool ReadTime(const Value& v, Time& out, DecodeState& st) {
  if (!v.is_string()) return Fail<Time>(v, st);
  Result<Time> t = Time::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) {
    // Stored as custom so that MakeDecodeError reports why the time was refused; out keeps its old
    // value.
    st.custom = t.error().message();
    return false;
  }
  out = *t;
  return true;
}

}  // namespace detail

}  // namespace rr::base::json
