/*
 * Converts protocols, directions, addresses and networks to and from JSON for the records that
 * hold them. Each reader checks the JSON type first, then parses, and assigns its target only on
 * success, so a failed read leaves the old value in place. Protocols are written as numbers and
 * the rest as text, yet the protocol and direction readers take either form.
 */
#include "core/records.h"

namespace rr::core {

std::string_view ProtoString(Proto p) { return p == Proto::kUDP ? "udp" : "tcp"; }

void ToJson(base::json::Writer& w, Proto p) { w.Uint(static_cast<uint8_t>(p)); }

base::Error FromJson(const base::json::Value& v, Proto& p) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "tcp") {
      p = Proto::kTCP;
    } else if (s == "udp") {
      p = Proto::kUDP;
    } else if (s.empty()) {
      p = Proto::kAny;
    } else {
      return base::Errorf("unknown protocol {:?}", s);
    }
    return {};
  }
  if (v.is_number_unsigned() || v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The range test must precede the cast to the eight-bit enum: 262 would wrap to 6 and read as
    // TCP. Numbers without an enumerator, such as 50, are kept.
    if (n < 0 || n > 255) return base::Errorf("protocol number {} out of range", n);
    p = static_cast<Proto>(n);
    return {};
  }
  return base::Error::New("protocol must be a number or text");
}

std::string_view DirectionString(Direction d) { return d == Direction::kIn ? "in" : "out"; }

void ToJson(base::json::Writer& w, Direction d) { w.String(DirectionString(d)); }

base::Error FromJson(const base::json::Value& v, Direction& d) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "in") {
      d = Direction::kIn;
      return {};
    }
    if (s == "out") {
      d = Direction::kOut;
      return {};
    }
  } else if (v.is_number_unsigned() || v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // 0 reads as out and 1 as in; other numbers fall through to the shared error below.
    if (n == 0 || n == 1) {
      d = static_cast<Direction>(n);
      return {};
    }
  }
  return base::Error::New("direction must be \"in\" or \"out\"");
}

void ToJson(base::json::Writer& w, const Addr& a) {
  char buf[Addr::kMaxTextLen];
  // AppendTo returns the text's length, which bounds the view over the stack buffer.
  w.String(std::string_view(buf, a.AppendTo(buf)));
}

base::Error FromJson(const base::json::Value& v, Addr& a) {
  if (!v.is_string()) return base::Error::New("address must be text");
  const std::string& s = v.get_ref<const std::string&>();
  // An invalid address is written as empty text, so empty text must read back as one instead of
  // failing in ParseAddr.
  if (s.empty()) {
    a = Addr();
    return {};
  }
  auto p = ParseAddr(s);
  if (!p) return base::Errorf("not an IP address: {:?}", s);
  a = *p;
  return {};
}

void ToJson(base::json::Writer& w, const AddrPort& a) { w.String(a.String()); }

base::Error FromJson(const base::json::Value& v, AddrPort& a) {
  if (!v.is_string()) return base::Error::New("address and port must be text");
  const std::string& s = v.get_ref<const std::string&>();
  auto p = ParseAddrPort(s);
  if (!p) return base::Errorf("not an address and port: {:?}", s);
  a = *p;
  return {};
}

void ToJson(base::json::Writer& w, const Prefix& p) { w.String(p.String()); }

base::Error FromJson(const base::json::Value& v, Prefix& p) {
  if (!v.is_string()) return base::Error::New("network must be text");
  const std::string& s = v.get_ref<const std::string&>();
  auto r = ParsePrefix(s);
  if (!r) return base::Errorf("not a network: {:?}", s);
  p = *r;
  return {};
}

}  // namespace rr::core
