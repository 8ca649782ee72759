// Parsing of nettop's comma-separated logging output into the monitor's
// socket rows, and the endpoint, byte-count and socket-state parsers shared
// with the lsof reader.
//
// nettop prints, about once a second, a header naming the columns, then per
// process a line "name.pid" followed by one line per socket of that process
// ("tcp4 1.2.3.4:5<->6.7.8.9:10", interface, state, cumulative bytes).
// NettopParser turns those lines, one at a time, into samples.
//
// Thread safety: the free functions are pure and thread-safe. A NettopParser
// belongs to one reader (one nettop run) and is not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash_tables.h"
#include "core/netaddr.h"
#include "core/records.h"
#include "monitor/sock_row.h"

namespace rr::darwin {

// The longest process name nettop prints: it shows the kernel's command
// name, which is cut to this many characters (kCommandNameCut or one more).
inline constexpr size_t kCommandNameMax = 16;
// Names of at least this many characters may be cut: "com.apple.WebKi" is
// how nettop shows com.apple.WebKit.Networking.
inline constexpr size_t kCommandNameCut = 15;

// A line whose meaning depends on who the process with the id it names is.
// Process names are chosen by whoever starts a program and nettop prints
// them as they are: the process "tcp4 *.1<->*" with id 669 prints the cell
// "tcp4 *.1<->*.669", which reads as a socket line too, and a name holding
// a line break prints lines of its own. The parser gives every socket row
// the owner it has when each line is what it seems; settleOwners asks the
// process table and moves or drops rows where it disagrees.
struct OwnerLine {
  enum class Kind : uint8_t {
    kProcess,  // NAME.PID: owns the rows that follow unless the table knows PID by another name
    kSocket,   // also the socket line rows[row]: a process line only when the table confirms it
    kOther,    // also a socket line of a protocol not counted: a process line only when confirmed
    kEnd,      // neither a socket nor a process line: the rows that follow have no owner
  };
  Kind kind = Kind::kProcess;
  uint32_t row = 0;  // rows[0, row) came before the line; kSocket: rows[row] is its socket reading
  int pid = 0;
  std::string name;

  friend bool operator==(const OwnerLine&, const OwnerLine&) = default;
};

// The socket rows seen between two sample boundaries, in arrival order,
// and the lines that decide their owners.
struct NettopSample {
  std::vector<monitor::SockRow> rows;  // pid -1: no owner unless a claim is confirmed
  std::vector<OwnerLine> owners;
};

// What the process table says of a line's claim that the process PID is
// named NAME.
enum class Claim : uint8_t {
  kUnknown,    // the table does not know the process
  kConfirmed,  // it knows the process by that name
  kRefuted,    // it knows the process by another name
};
using ClaimCheck = std::function<Claim(int pid, std::string_view name)>;

// Gives every row of a sample its owner under the process table's verdicts,
// in the order the lines came: a process line owns the rows that follow it
// unless the table refutes it; a line that also reads as a socket line is a
// process line only when the table confirms it; a line that is neither ends
// the current process. The socket reading of a confirmed process line and
// the rows left without an owner are removed; returns how many rows had no
// owner. Every row's pid and name are its owner's afterwards.
size_t settleOwners(std::vector<monitor::SockRow>& rows, const std::vector<OwnerLine>& owners,
                    const ClaimCheck& check);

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
// Whether the cell is a socket line of a protocol other than TCP and UDP
// ("quic4 192.168.1.5.50000<->17.1.1.1.443"): a word, a space and two
// endpoints joined by "<->".
bool isOtherSocketName(std::string_view cell);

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
// Deviations from a plain reading of the stream, so that a socket is only
// ever credited to the process that owns it: a line that is neither a socket
// nor a process line (blank lines included) ends the current process, and
// lines that read two ways are recorded in the sample's owners for
// settleOwners.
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
  void addOwner(OwnerLine::Kind kind, uint32_t row, int pid, std::string_view name);
  // A line that is neither a socket nor a process line: the rows that
  // follow belong to nobody until the next process line.
  void endProcess();
  // Records a process line's name cell; false when the open sample already
  // had it.
  bool markSeen(std::string_view key);
  // parseSocketName, remembered by the cell's text; null when the cell is
  // not a socket line. Valid until the next call.
  const SocketName* socketName(std::string_view cell);
  // The previous sample's cell at `at` when it reads `cell`.
  const SocketName* expected(size_t at, std::string_view cell) const;

  NettopColumns cols_;
  bool haveHeader_ = false;
  int headers_ = 0;
  std::vector<monitor::SockRow> rows_;  // rows_[0, used_) are the open sample's rows
  size_t used_ = 0;
  std::vector<OwnerLine> owners_;  // owners_[0, ownersUsed_) are the open sample's
  size_t ownersUsed_ = 0;
  // A line that may turn out to be a process line came since the last
  // process line: rows without an owner are kept for it.
  bool pendingClaim_ = false;
  NettopSample done_;          // the sample Feed handed out last
  // Process lines of the open sample, recorded only until nettop has
  // printed its second header (headers cut the samples from then on).
  absl::flat_hash_set<std::string> seen_;
  // Socket cells as read before (nettop prints the same sockets every
  // second): their text and what it reads as. Kept to a few times the
  // sockets of a sample.
  absl::flat_hash_map<std::string, SocketName> sockets_;
  size_t socketsLimit_ = 4096;  // twice the last sample's rows, and some
  // The socket cells of a sample in the order they came, their texts side
  // by side in one buffer: the next sample prints them in the same order,
  // so each cell is first compared with the one expected next, in memory
  // read straight through, and only a cell out of order is looked up in
  // sockets_.
  struct Seen {
    uint32_t off = 0;  // the text is text[off, off + len)
    uint32_t len = 0;
    SocketName name;
  };
  struct SocketOrder {
    std::string text;
    std::vector<Seen> cells;
    void clear() {
      text.clear();
      cells.clear();
    }
  };
  SocketOrder lastOrder_;  // the previous sample's
  SocketOrder order_;      // the open sample's so far
  size_t expect_ = 0;      // lastOrder_.cells[expect_] is the one expected next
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
