#include "darwin/nettop.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace rr::darwin {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal unsigned integer without sign; false on overflow.
bool parseUint(std::string_view s, uint64_t& v) {
  if (!allDigits(s)) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parsePortText(std::string_view s, uint16_t& port) {
  uint64_t v = 0;
  if (!parseUint(s, v) || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

void splitCells(std::string_view line, std::vector<std::string_view>& cells) {
  cells.clear();
  size_t start = 0;
  for (;;) {
    const void* hit = std::memchr(line.data() + start, ',', line.size() - start);
    if (hit == nullptr) {
      cells.push_back(line.substr(start));
      return;
    }
    size_t comma = static_cast<const char*>(hit) - line.data();
    cells.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
}

std::optional<NettopColumns> parseNettopHeader(const std::vector<std::string_view>& cells) {
  NettopColumns c;
  c.cellCount = static_cast<int>(cells.size());
  c.trailing = !cells.empty() && trimSpace(cells.back()).empty();
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string_view t = trimSpace(cells[i]);
    int pos = static_cast<int>(i);
    if (t.empty()) {
      if (i + 1 != cells.size() && c.nameCol == -1) c.nameCol = pos;
    } else if (t == "state") {
      c.stateCol = pos;
    } else if (t == "bytes_in") {
      c.inCol = pos;
    } else if (t == "bytes_out") {
      c.outCol = pos;
    } else if (t == "interface") {
      c.ifaceCol = pos;
    }
  }
  if (c.inCol < 0 || c.outCol < 0) return std::nullopt;
  if (c.nameCol == -1 || c.nameCol > c.inCol) {
    c.nameCol = !cells.empty() && trimSpace(cells[0]) == "time" ? 1 : 0;
  }
  return c;
}

void NettopColumns::fit(std::vector<std::string_view>& cells) const {
  size_t want = cellCount > 0 ? static_cast<size_t>(cellCount) : 0;
  if (!trailing) {
    while (cells.size() > want && trimSpace(cells.back()).empty()) cells.pop_back();
  }
  if (cells.size() <= want) {
    cells.resize(want);  // pads with empty cells
    return;
  }
  // More cells than columns: the name held commas. The cells are consecutive
  // pieces of `line`, so the joined name is the span from the first piece to
  // the last.
  size_t name = nameCol >= 0 ? static_cast<size_t>(nameCol) : 0;
  if (name >= want) {
    cells.resize(want);
    return;
  }
  size_t surplus = cells.size() - want;
  const char* begin = cells[name].data();
  const char* end = cells[name + surplus].data() + cells[name + surplus].size();
  cells[name] = std::string_view(begin, static_cast<size_t>(end - begin));
  cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(name) + 1,
              cells.begin() + static_cast<std::ptrdiff_t>(name + surplus) + 1);
}

std::optional<ProcName> parseProcName(std::string_view cell) {
  size_t dot = cell.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= cell.size()) return std::nullopt;
  uint64_t pid = 0;
  if (!parseUint(cell.substr(dot + 1), pid) || pid > 0x7fffffff) return std::nullopt;
  return ProcName{cell.substr(0, dot), static_cast<int>(pid)};
}

namespace {

// "LOCAL<->REMOTE", what follows a socket line's protocol word, read with
// the IPv6 hint.
bool parseEndpointPair(std::string_view text, bool v6, core::AddrPort& local, core::AddrPort& remote) {
  text = trimSpace(text);
  size_t arrow = text.find("<->");
  if (arrow == std::string_view::npos) return false;
  auto l = parseEndpoint(text.substr(0, arrow), v6);
  if (!l) return false;
  auto r = parseEndpoint(text.substr(arrow + 3), v6);
  if (!r) return false;
  local = *l;
  remote = *r;
  return true;
}

}  // namespace

std::optional<SocketName> parseSocketName(std::string_view cell) {
  size_t sp = cell.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view word = cell.substr(0, sp);
  if (word.size() <= 2 || sp + 1 >= cell.size()) return std::nullopt;
  SocketName s;
  std::string_view head = word.substr(0, 3);
  if (head == "tcp") {
    s.proto = core::Proto::kTCP;
  } else if (head == "udp") {
    s.proto = core::Proto::kUDP;
  } else {
    return std::nullopt;
  }
  bool v6 = false;
  for (char c : word.substr(3)) {
    if (c == '6') {
      v6 = true;
    } else if (c != '4') {
      return std::nullopt;
    }
  }
  if (!parseEndpointPair(cell.substr(sp + 1), v6, s.local, s.remote)) return std::nullopt;
  return s;
}

bool isOtherSocketName(std::string_view cell) {
  size_t sp = cell.find(' ');
  if (sp == 0 || sp == std::string_view::npos) return false;
  std::string_view word = cell.substr(0, sp);
  for (char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  core::AddrPort local, remote;
  return parseEndpointPair(cell.substr(sp + 1), word.find('6') != std::string_view::npos, local, remote) &&
         !parseSocketName(cell);
}

uint64_t parseCount(std::string_view cell) {
  cell = trimSpace(cell);
  if (cell.empty()) return 0;
  uint64_t v = 0;
  if (parseUint(cell, v)) return v;
  size_t n = 0;
  while (n < cell.size() && ((cell[n] >= '0' && cell[n] <= '9') || cell[n] == '.')) ++n;
  double num = 0;
  auto [p, ec] = std::from_chars(cell.data(), cell.data() + n, num, std::chars_format::fixed);
  if (n == 0 || ec != std::errc() || p != cell.data() + n || !(num >= 0)) return 0;
  std::string_view unit = trimSpace(cell.substr(n));
  double mult = 0;
  if (unit.empty() || equalFold(unit, "b")) {
    mult = 1;
  } else if (equalFold(unit, "k") || equalFold(unit, "kb") || equalFold(unit, "kib")) {
    mult = 1024.0;
  } else if (equalFold(unit, "m") || equalFold(unit, "mb") || equalFold(unit, "mib")) {
    mult = 1048576.0;
  } else if (equalFold(unit, "g") || equalFold(unit, "gb") || equalFold(unit, "gib")) {
    mult = 1073741824.0;
  } else if (equalFold(unit, "t") || equalFold(unit, "tb") || equalFold(unit, "tib")) {
    mult = 1099511627776.0;
  } else {
    return 0;
  }
  double product = num * mult;
  // 2^64 as a double; anything at or above it does not fit (and converting it
  // would be undefined), so it reads as unreadable.
  if (!std::isfinite(product) || product >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(product);
}

std::optional<core::AddrPort> parseEndpoint(std::string_view text, bool v6hint) {
  text = trimSpace(text);
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || text.size() < close + 3) return std::nullopt;
    char sep = text[close + 1];
    if (sep != ':' && sep != '.') return std::nullopt;
    return makeEndpoint(text.substr(1, close - 1), text.substr(close + 2), v6hint);
  }
  size_t dot = text.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    if (auto ep = makeEndpoint(text.substr(0, dot), text.substr(dot + 1), v6hint)) return ep;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return makeEndpoint(text.substr(0, colon), text.substr(colon + 1), v6hint);
}

std::optional<core::AddrPort> makeEndpoint(std::string_view addr, std::string_view port, bool v6hint) {
  // The port is checked first: it is the cheap test, and it rules out most
  // wrong splits ("10.0.0.1:443" cut at its last dot) before any address
  // parsing.
  uint16_t p = 0;
  if (port != "*" && !parsePortText(port, p)) return std::nullopt;
  core::Addr a;
  if (addr == "*") {
    a = v6hint ? core::Addr::From128(0, 0) : core::Addr::From4Uint(0);
  } else {
    auto parsed = core::ParseAddrDropZone(addr);
    if (!parsed) return std::nullopt;
    a = normalizeAddr(*parsed);
  }
  return core::AddrPort(a, p);
}

core::Addr normalizeAddr(const core::Addr& addr) {
  core::Addr a = addr.Unmap().WithZone({});
  if (a.Is6() && a.IsLinkLocalUnicast()) {
    std::array<uint8_t, 16> b = a.As16();
    if (b[2] != 0 || b[3] != 0) {
      b[2] = 0;
      b[3] = 0;
      a = core::Addr::From16(b);
    }
  }
  return a;
}

std::string normState(std::string_view state) {
  state = trimSpace(state);
  if (state.empty()) return {};
  enum Class { kSep, kLower, kUpper, kDigit };
  Class prev = kSep;
  std::string out;
  out.reserve(state.size() + 4);
  for (char c : state) {
    if (c == '_' || c == '-' || c == ' ') {
      if (prev != kSep) out += '-';
      prev = kSep;
    } else if (c >= 'A' && c <= 'Z') {
      if (prev == kLower || prev == kDigit) out += '-';
      out += lower(c);
      prev = kUpper;
    } else if (c >= '0' && c <= '9') {
      if (prev == kLower || prev == kUpper) out += '-';
      out += c;
      prev = kDigit;
    } else {
      out += lower(c);
      prev = kLower;
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of('-');
  out = out.substr(b, e - b + 1);
  if (out == "syn-rcvd") out = "syn-received";
  return out;
}

NettopSample* NettopParser::complete() {
  // The rows beyond used_ belong to no sample; the previous sample's rows
  // come back as storage for the next one.
  rows_.resize(used_);
  std::swap(done_.rows, rows_);
  used_ = 0;
  owners_.resize(ownersUsed_);
  std::swap(done_.owners, owners_);
  ownersUsed_ = 0;
  open_ = false;
  haveProc_ = false;
  pendingClaim_ = false;
  if (!seen_.empty()) seen_.clear();
  socketsLimit_ = 2 * done_.rows.size() + 1024;
  std::swap(lastOrder_, order_);
  order_.clear();
  if (order_.cells.capacity() > 4 * lastOrder_.cells.size() + 1024) order_ = SocketOrder{};  // one huge sample
  expect_ = 0;
  return &done_;
}

void NettopParser::addOwner(OwnerLine::Kind kind, uint32_t row, int pid, std::string_view name) {
  if (ownersUsed_ == owners_.size()) owners_.emplace_back();
  OwnerLine& o = owners_[ownersUsed_++];
  o.kind = kind;
  o.row = row;
  o.pid = pid;
  o.name.assign(name);
}

size_t settleOwners(std::vector<monitor::SockRow>& rows, const std::vector<OwnerLine>& owners,
                    const ClaimCheck& check) {
  // Two readings side by side: `seems`, each line taken for what it seems
  // (the owner the parser wrote into the rows), and `is`, under the
  // table's verdicts. Rows are rewritten only where the two differ.
  constexpr int kNone = -1;
  int seems = kNone, is = kNone;
  size_t kept = 0, next = 0, dropped = 0;
  for (size_t i = 0; i <= rows.size(); ++i) {
    bool isOwnLine = false;  // rows[i] is a confirmed process line's other reading
    for (; next < owners.size() && owners[next].row == i; ++next) {
      const OwnerLine& o = owners[next];
      const int at = static_cast<int>(next);
      switch (o.kind) {
        case OwnerLine::Kind::kProcess:
          seems = at;
          is = check(o.pid, o.name) == Claim::kRefuted ? kNone : at;
          break;
        case OwnerLine::Kind::kEnd:
          seems = is = kNone;
          break;
        case OwnerLine::Kind::kOther:
          if (check(o.pid, o.name) == Claim::kConfirmed) is = at;
          break;
        case OwnerLine::Kind::kSocket:
          if (check(o.pid, o.name) == Claim::kConfirmed) {
            is = at;
            isOwnLine = true;
          }
          break;
      }
      if (o.kind == OwnerLine::Kind::kSocket) {
        ++next;
        break;  // the lines after it come after its row
      }
    }
    if (i == rows.size()) break;
    if (isOwnLine) continue;  // a process line, not a socket
    if (is == kNone) {
      ++dropped;
      continue;
    }
    if (is != seems) {
      rows[i].pid = owners[static_cast<size_t>(is)].pid;
      rows[i].name = owners[static_cast<size_t>(is)].name;
    }
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return dropped;
}

void NettopParser::endProcess() {
  if (!haveProc_ && !pendingClaim_) return;
  addOwner(OwnerLine::Kind::kEnd, static_cast<uint32_t>(used_), 0, {});
  haveProc_ = false;
  pendingClaim_ = false;
}

const SocketName* NettopParser::expected(size_t at, std::string_view cell) const {
  if (at >= lastOrder_.cells.size()) return nullptr;
  const Seen& e = lastOrder_.cells[at];
  if (e.len != cell.size() || std::memcmp(lastOrder_.text.data() + e.off, cell.data(), cell.size()) != 0) {
    return nullptr;
  }
  return &e.name;
}

const SocketName* NettopParser::socketName(std::string_view cell) {
  // The one expected next, or the one after it (a socket went away).
  const SocketName* s = expected(expect_, cell);
  if (s != nullptr) {
    ++expect_;
  } else if ((s = expected(expect_ + 1, cell)) != nullptr) {
    expect_ += 2;
  } else {
    // Abseil's own string_view (this build of it does not take the
    // standard one in lookups).
    const absl::string_view key(cell.data(), cell.size());
    auto it = sockets_.find(key);
    if (it == sockets_.end()) {
      std::optional<SocketName> parsed = parseSocketName(cell);
      if (!parsed) return nullptr;
      if (sockets_.size() >= socketsLimit_) sockets_.clear();  // sockets come and go: start over
      it = sockets_.emplace(std::string(cell), *parsed).first;
    }
    s = &it->second;
  }
  if (cell.size() <= UINT32_MAX && order_.text.size() <= UINT32_MAX - cell.size()) {
    order_.cells.push_back(Seen{static_cast<uint32_t>(order_.text.size()), static_cast<uint32_t>(cell.size()), *s});
    order_.text.append(cell);
    return &order_.cells.back().name;
  }
  return s;
}

bool NettopParser::markSeen(std::string_view key) {
  const absl::string_view k(key.data(), key.size());
  if (seen_.contains(k)) return false;
  seen_.emplace(std::string(key));
  return true;
}

NettopSample* NettopParser::Feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (trimSpace(line).empty()) {
    // Nettop never prints one inside a sample: it is the break in a
    // process name, and what follows is not the process before it.
    if (haveHeader_) endProcess();
    return nullptr;
  }
  splitCells(line, cells_);
  NettopSample* done = nullptr;
  // A header names the column "bytes_in": a line without that text is none.
  std::optional<NettopColumns> cols;
  if (line.find("bytes_in") != std::string_view::npos) cols = parseNettopHeader(cells_);
  if (cols) {
    if (open_) done = complete();
    cols_ = *cols;
    haveHeader_ = true;
    ++headers_;
  } else if (haveHeader_) {
    cols_.fit(cells_);
    auto cell = [&](int col) -> std::string_view {
      return col >= 0 && static_cast<size_t>(col) < cells_.size() ? cells_[col] : std::string_view();
    };
    std::string_view name = trimSpace(cell(cols_.nameCol));
    const SocketName* sock = socketName(name);
    const bool other = sock == nullptr && isOtherSocketName(name);
    auto proc = parseProcName(name);
    // A cell that reads as a socket line is a process line only when its
    // name could be one nettop prints, and the process table says so.
    if (proc && (sock || other) && proc->name.size() > kCommandNameMax) proc.reset();
    if (sock) {
      if (haveProc_ || pendingClaim_ || proc) {
        const uint32_t at = static_cast<uint32_t>(used_);
        // Rows are written over the storage of an earlier sample's rows.
        if (used_ == rows_.size()) rows_.emplace_back();
        monitor::SockRow& r = rows_[used_++];
        r.pid = haveProc_ ? procPID_ : -1;
        r.name.assign(haveProc_ ? std::string_view(procName_) : std::string_view());
        r.proto = sock->proto;
        r.local = sock->local;
        r.remote = sock->remote;
        r.iface.assign(trimSpace(cell(cols_.ifaceCol)));
        // States repeat from line to line: normalise each distinct text
        // once. Blank cells (UDP rows, mostly) pass by the cache so that
        // they do not evict the TCP state they alternate with.
        std::string_view stateText = cell(cols_.stateCol);
        if (trimSpace(stateText).empty()) {
          r.state.clear();
        } else {
          if (stateText != lastStateIn_) {
            lastStateIn_.assign(stateText);
            lastStateOut_ = normState(stateText);
          }
          r.state.assign(lastStateOut_);
        }
        r.in = parseCount(cell(cols_.inCol));
        r.out = parseCount(cell(cols_.outCol));
        if (proc) {
          addOwner(OwnerLine::Kind::kSocket, at, proc->pid, proc->name);
          pendingClaim_ = true;
        }
        open_ = true;
      }
    } else if (other) {
      // Not a protocol the monitor counts: skipped, the current process
      // stays (it owns the socket lines around it).
      if (proc) {
        addOwner(OwnerLine::Kind::kOther, static_cast<uint32_t>(used_), proc->pid, proc->name);
        pendingClaim_ = true;
        open_ = true;
      }
    } else if (proc) {
      // The process shows up again: a new sample began without a header.
      // (open_ is set whenever a process was recorded.) Once nettop has
      // printed a header per sample, headers alone cut samples, so that a
      // process name with a line break cannot cut one short.
      if (headers_ < 2 && !markSeen(name)) {
        done = complete();
        markSeen(name);
      }
      addOwner(OwnerLine::Kind::kProcess, static_cast<uint32_t>(used_), proc->pid, proc->name);
      procName_.assign(proc->name);
      procPID_ = proc->pid;
      haveProc_ = true;
      pendingClaim_ = false;
      open_ = true;
    } else {
      endProcess();
    }
  }
  // A line of a million commas must not pin a million-entry buffer.
  if (cells_.capacity() > 4096) std::vector<std::string_view>().swap(cells_);
  return done;
}

}  // namespace rr::darwin
