/*
 * Runs lsof and turns its field output into socket rows. lsofObservation passes the text to
 * parseLsof, which carries the process id and command forward over the files listed under them and
 * gives each finished file to lsofSocket to accept or reject. The fields collected on the way are
 * views into the output, so that text must stay alive until parsing ends.
 */
#include "darwin/lsof.h"

#include <charconv>

#include "base/text.h"

namespace rr::darwin {

namespace {

constexpr size_t kMaxLine = 1024 * 1024;

// The fields of the open file being collected.
struct File {
  bool open = false;
  // Presence is kept apart from the value, so a field that came with empty text still counts as
  // seen.
  bool hasType = false, hasProto = false, hasName = false;
  std::string_view type, proto, name, state;
};

}  // namespace

const std::vector<std::string>& lsofArgs() {
  static const std::vector<std::string> args = {"-nP", "-w", "-iTCP", "-iUDP", "-F", "pcnPTt"};
  return args;
}

base::Result<std::vector<monitor::SockRow>> lsofObservation(base::Runner& run, const base::ContextPtr& ctx) {
  base::CommandResult r = run.Run(ctx, kLsofPath, lsofArgs());
  std::vector<monitor::SockRow> rows = parseLsof(r.out);
  if (r.error && rows.empty()) return r.error;
  return rows;
}

std::optional<monitor::SockRow> lsofSocket(int pid, std::string_view command, std::string_view type,
                                           std::string_view proto, std::string_view name, std::string_view state) {
  monitor::SockRow row;
  if (base::EqualFold(proto, "TCP")) {
    row.proto = core::Proto::kTCP;
  } else if (base::EqualFold(proto, "UDP")) {
    row.proto = core::Proto::kUDP;
  } else {
    return std::nullopt;
  }
  // A bracketed address counts as IPv6 even when the type field is missing.
  bool v6 = base::EqualFold(type, "IPv6") || (!name.empty() && name.front() == '[');
  size_t arrow = name.find("->");
  std::string_view localText = name.substr(0, arrow);
  auto local = parseEndpoint(localText, v6);
  if (!local) return std::nullopt;
  if (arrow != std::string_view::npos) {
    auto remote = parseEndpoint(name.substr(arrow + 2), v6);
    if (!remote) return std::nullopt;
    row.remote = *remote;
  } else if (v6 && !local->Address().Is4()) {
    // An unconnected socket gets an all-zero remote of its own family: "*:53" of type IPv6 has
    // local port 53 and an IPv6 remote with port 0.
    row.remote = core::AddrPort(core::Addr::From128(0, 0), 0);
  } else {
    // Also reached by a socket typed IPv6 whose local address is IPv4-mapped: parseEndpoint unmaps
    // it, and both ends must be of one family.
    row.remote = core::AddrPort(core::Addr::From4Uint(0), 0);
  }
  row.pid = pid;
  row.name.assign(command);
  row.local = *local;
  row.state = normState(state);
  return row;
}

std::vector<monitor::SockRow> parseLsof(std::string_view out) {
  std::vector<monitor::SockRow> rows;
  int pid = -1;
  std::string_view command;
  File file;
  // Closes the current file and resets it even when it yields no row, so no field leaks into the
  // next one.
  auto finish = [&] {
    if (file.open && pid >= 0) {
      if (auto row = lsofSocket(pid, command, file.type, file.proto, file.name, file.state)) {
        rows.push_back(std::move(*row));
      }
    }
    file = File{};
  };
  // Files normally start with an "f" line; should the descriptor field be
  // missing (some lsof builds leave it out), a repeated field starts the next
  // file instead of overwriting the current one.
  auto field = [&](bool& has) {
    // In the sequence t, P, n, t without "f" lines, the second "t" closes the first file and opens
    // another.
    if (file.open && has) finish();
    file.open = true;
    has = true;
  };
  std::string_view rest = out;
  while (!rest.empty()) {
    std::string_view line = base::CutLine(rest);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.size() > kMaxLine) continue;
    std::string_view value = line.substr(1);
    switch (line.front()) {
      case 'p': {
        // Comes before pid changes: the pending file belongs to the previous process.
        finish();
        int v = -1;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // Only a whole, non-negative number is accepted; "12x" or "-5" gives -1, and finish() then
        // drops the files up to the next valid "p" line.
        pid = (ec == std::errc() && p == value.data() + value.size() && !value.empty() && value.front() != '-') ? v : -1;
        command = {};
        break;
      }
      case 'c':
        command = value;
        break;
      case 'f':
        finish();
        file.open = true;
        break;
      case 't':
        field(file.hasType);
        file.type = value;
        break;
      case 'P':
        field(file.hasProto);
        file.proto = value;
        break;
      case 'n':
        field(file.hasName);
        file.name = value;
        break;
      case 'T':
        // Other "T" details are ignored. "ST=SYN_RCVD" leaves "SYN_RCVD", which normState later
        // turns into "syn-received".
        if (value.substr(0, 3) == "ST=") {
          file.open = true;
          file.state = value.substr(3);
        }
        break;
      default:
        break;
    }
  }
  // No further line follows the last file to close it.
  finish();
  return rows;
}

}  // namespace rr::darwin
