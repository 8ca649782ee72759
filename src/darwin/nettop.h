// Parsing of nettop's comma-separated logging output, and the endpoint,
// byte-count and socket-state parsers shared with the lsof reader.
//
// nettop prints, about once a second, a header naming the columns, then per
// process a line "name.pid" followed by one line per socket of that process
// ("tcp4 1.2.3.4:5<->6.7.8.9:10", interface, state, cumulative bytes).
// NettopParser turns those lines, one at a time, into samples.
//
// Thread safety: the free functions are pure and thread-safe. A NettopParser
// belongs to one reader (one nettop run) and is not thread-safe.
#ifndef RR_DARWIN_NETTOP_H_
#define RR_DARWIN_NETTOP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/netaddr.h"
#include "core/records.h"

namespace rr::darwin {

// One socket of one process at one moment, as a tool printed it.
struct SockRow {
  int pid = 0;
  std::string name;  // process name as printed (may be shortened)
  core::Proto proto = core::Proto::kTCP;
  core::AddrPort local;   // normalised; "*" reads as the unspecified address, port 0
  core::AddrPort remote;
  std::string iface;      // empty when not printed
  std::string state;      // normState form, empty when not printed
  uint64_t in = 0;        // cumulative bytes received, 0 when not printed
  uint64_t out = 0;       // cumulative bytes sent

  friend bool operator==(const SockRow&, const SockRow&) = default;
};

// The socket rows seen between two sample boundaries, in arrival order.
struct NettopSample {
  std::vector<SockRow> rows;
};

// Where the columns of the current header are; -1 means absent.
struct NettopColumns {
  int cellCount = 0;
  bool trailing = false;  // the header's last cell is empty
  int nameCol = -1;
  int ifaceCol = -1;
  int stateCol = -1;
  int inCol = -1;
  int outCol = -1;

  // Aligns the cells of a data line to the header: drops surplus blank
  // trailing cells, pads short lines with empty cells, and joins a process
  // name that contained commas back into one cell. The cells must be the
  // consecutive pieces of one line (as splitCells makes them).
  void fit(std::vector<std::string_view>& cells) const;

  friend bool operator==(const NettopColumns&, const NettopColumns&) = default;
};

// The columns of a header line, or nothing when the cells are not a header
// (a header names both "bytes_in" and "bytes_out").
std::optional<NettopColumns> parseNettopHeader(const std::vector<std::string_view>& cells);

struct SocketName {
  core::Proto proto = core::Proto::kTCP;
  core::AddrPort local;
  core::AddrPort remote;
};
// "tcp4 1.2.3.4:5<->6.7.8.9:10" and the like; nothing when the cell is not a
// socket line.
std::optional<SocketName> parseSocketName(std::string_view cell);

struct ProcName {
  std::string_view name;
  int pid = 0;
};
// "Web Content.4410" gives "Web Content" and 4410; nothing when the cell is
// not a process line. The name points into `cell`.
std::optional<ProcName> parseProcName(std::string_view cell);

// A byte count: plain decimal, or a decimal number with a unit (b, k/kb/kib,
// m/mb/mib, g/gb/gib, t/tb/tib, all powers of 1024). Anything unreadable,
// including values beyond 64 bits, counts as 0.
uint64_t parseCount(std::string_view cell);

// "1.2.3.4:443", "1.2.3.4.443", "[::1]:53", "fe80::1%en0.5353", "*:*", ...
std::optional<core::AddrPort> parseEndpoint(std::string_view text, bool v6hint);
// An address text ("*" = unspecified of the hinted family) and a port text
// ("*" = 0) as one normalised endpoint.
std::optional<core::AddrPort> makeEndpoint(std::string_view addr, std::string_view port, bool v6hint);
// IPv4-mapped addresses become IPv4, zones go, and the interface index the
// kernel keeps in bytes 2-3 of link-local IPv6 addresses is cleared.
core::Addr normalizeAddr(const core::Addr& addr);
// "SynSent", "SYN_SENT" -> "syn-sent"; "Listen" -> "listen"; "SynRcvd" ->
// "syn-received".
std::string normState(std::string_view state);

// The state of one nettop run between lines. A new parser per run.
//
// The parser keeps its row storage from sample to sample: in steady state a
// line costs no allocation.
class NettopParser {
 public:
  // Takes one line (line break optional) and returns the sample it completed,
  // or null. The last sample of a run is never completed. The sample belongs
  // to the parser and stays valid until the next Feed; the caller may move
  // its rows out (the parser then starts the following sample afresh).
  NettopSample* Feed(std::string_view line);

  // How many header lines this run printed.
  int headers() const { return headers_; }

 private:
  NettopSample* complete();
  // Records a process line's name cell; false when the open sample already
  // had it.
  bool markSeen(std::string_view key);
  void clearSeen();

  NettopColumns cols_;
  bool haveHeader_ = false;
  int headers_ = 0;
  std::vector<SockRow> rows_;  // rows_[0, used_) are the open sample's rows
  size_t used_ = 0;
  NettopSample done_;          // the sample Feed handed out last
  // Process lines of the open sample: an open-addressing table of indexes
  // (plus one; 0 = empty) into seenKeys_, whose strings keep their storage.
  std::vector<uint32_t> seenSlots_;
  std::vector<std::string> seenKeys_;
  size_t seenUsed_ = 0;
  bool open_ = false;
  std::string procName_;
  int procPID_ = 0;
  bool haveProc_ = false;
  std::vector<std::string_view> cells_;  // scratch, reused between lines
  std::string lastStateIn_;              // the last state cell and its normal form
  std::string lastStateOut_;
};

// Splits `line` at every "," (empty cells kept) into `cells`.
void splitCells(std::string_view line, std::vector<std::string_view>& cells);

// Removes leading and trailing spaces, tabs, CR, LF, VT and FF.
std::string_view trimSpace(std::string_view s);

}  // namespace rr::darwin

#endif  // RR_DARWIN_NETTOP_H_
