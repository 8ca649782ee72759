/*
 * Describes an IP address by its zone, its reverse names and a few whois fields. Lookup parses the
 * text and runs the reverse lookup and then, for Internet addresses, whois, all under one timeout;
 * once the address is valid, a failing step only changes what the result holds. A whois query
 * resolves and dials the server, sends one line and collects the answer within size limits, and
 * one referral is followed. Sockets are non-blocking and waited for in short slices, so deadlines
 * and cancelled contexts take effect soon. The count of resolver workers is the only state shared
 * between calls.
 */
#include "core/lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/sys_error.h"
#include "core/match.h"

namespace rr::core {

// Wrapped as a cause under longer messages, so it is recognised with base::Is and not by its text;
// dial relies on this to stop trying addresses.
const base::Error ErrWhoisConnectTimeout = base::Error::Sentinel("i/o timeout");
const base::Error ErrWhoisNoAnswer = base::Error::Sentinel("no answer");
const base::Error ErrResolverBusy = base::Error::Sentinel("too many name lookups in progress");

namespace lookup_detail {

namespace {
std::atomic<size_t> gResolverWorkers{0};
}  // namespace

// Counts first and takes the step back when the limit was already reached, so two threads cannot
// both get the last place. Each true needs exactly one ReturnWorker; after false there must be
// none.
bool TakeWorker() {
  if (gResolverWorkers.fetch_add(1) < kMaxResolverWorkers) return true;
  gResolverWorkers.fetch_sub(1);
  return false;
}

void ReturnWorker() { gResolverWorkers.fetch_sub(1); }

}  // namespace lookup_detail

namespace {

using SteadyClock = std::chrono::steady_clock;
using base::SteadyTime;

// The earlier of `t` and the context's deadline.
SteadyTime capByContext(const base::ContextPtr& ctx, SteadyTime t) {
  // A null context sets no limit.
  if (ctx) {
    if (auto d = ctx->Deadline(); d && *d < t) return *d;
  }
  return t;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls f(line) for every line of the text (split at "\n").
template <class F>
void forEachLine(std::string_view text, F&& f) {
  // "a\n\nb" gives "a", "" and "b". A last line without "\n" is passed on, and a final "\n" adds
  // no empty line. A "\r" stays in the line, so callers trim it.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Owns a descriptor and closes it at the end of the scope; setting fd to -1 gives up ownership.
// Copying is disabled because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Milliseconds to wait in one poll: at most 50 ms, so that a cancelled
// context is noticed soon, and never past `deadline`.
int pollSlice(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // Less than a millisecond left rounds down to 0, so poll returns at once and waitFd looks at the
  // clock again.
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 50));
}

// Waits until fd is ready for `events`; false on deadline or end of context.
bool waitFd(int fd, short events, SteadyTime deadline, const base::ContextPtr& ctx) {
  for (;;) {
    if (ctx && ctx->Done()) return false;
    if (SteadyClock::now() >= deadline) return false;
    pollfd p{fd, events, 0};
    // A result of 0 only means that this slice is over; the loop then checks the context and the
    // deadline again.
    int n = ::poll(&p, 1, pollSlice(deadline));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the following call report it
  }
}

// The host part of a whois server name: brackets around an IPv6 literal
// are removed.
std::string hostOf(std::string_view server) {
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']') {
    server = server.substr(1, server.size() - 2);
  }
  return std::string(server);
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  // A colon in the host marks an IPv6 literal, which needs brackets to tell its colons from the
  // one before the port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Parallel vectors: lens[i] is the length of addrs[i].
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// Blocks inside getaddrinfo and knows no deadline, which is why dial runs it through RunResolver.
base::Result<Resolved> resolveHost(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the actual reason is in errno, and gai_strerror would give only a general
    // text.
    return base::Errorf("lookup {}: {}", host, rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc));
  }
  Resolved out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
    out.lens.push_back(ai->ai_addrlen);
  }
  ::freeaddrinfo(res);
  if (out.addrs.empty()) return base::Errorf("lookup {}: no address", host);
  return out;
}

// Connects to one address before `deadline`; the socket is non-blocking.
base::Result<int> connectOne(const sockaddr_storage& sa, socklen_t len, const std::string& target,
                             SteadyTime deadline, const base::ContextPtr& ctx) {
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::SysError("dial tcp", target, errno);
  // Closes the socket on each early return below; only success releases it.
  auto guard = std::make_unique<Fd>(fd);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  // After EINTR the connection attempt goes on in the background, so it is waited for just like
  // EINPROGRESS.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return base::SysError("dial tcp", target, errno);
  if (rc != 0) {
    if (!waitFd(fd, POLLOUT, deadline, ctx)) {
      if (ctx && ctx->Done()) return ctx->Err();
      return base::Error::Wrap("dial tcp " + target + ": i/o timeout", ErrWhoisConnectTimeout);
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    // A writable socket only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return base::SysError("dial tcp", target, soerr);
  }
  guard->fd = -1;
  return fd;
}

// One deadline covers the name lookup and all connection attempts together. The addresses are
// tried in the resolver's order, and the first that connects is returned; otherwise the last error
// is.
base::Result<int> dial(const base::ContextPtr& ctx, const std::string& host, uint16_t port,
                       base::Duration timeout) {
  const SteadyTime deadline = capByContext(ctx, SteadyClock::now() + timeout);
  // host and port are captured by value, so the lookup does not depend on the variables of this
  // call.
  base::Result<Resolved> resolved = RunResolver<Resolved>(ctx, deadline, [host, port] { return resolveHost(host, port); });
  if (!resolved.ok()) {
    // The deadline passed while the context is still live, so this is reported as a connect
    // timeout and not as the end of the context.
    if (base::Is(resolved.error(), base::ErrDeadlineExceeded) && !(ctx && ctx->Done())) {
      return base::Error::Wrap("lookup " + host + ": i/o timeout", ErrWhoisConnectTimeout);
    }
    return resolved.error();
  }
  base::Error last;
  for (size_t i = 0; i < resolved->addrs.size(); ++i) {
    char buf[INET6_ADDRSTRLEN] = {};
    const auto& ss = resolved->addrs[i];
    if (ss.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else if (ss.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    base::Result<int> fd = connectOne(ss, resolved->lens[i], joinHostPort(buf, port), deadline, ctx);
    if (fd.ok()) return fd;
    last = fd.error();
    // The deadline is shared, so after a timeout no time is left for another address. Other
    // errors, such as a refused connection, move on to the next.
    if ((ctx && ctx->Done()) || base::Is(last, ErrWhoisConnectTimeout)) break;
  }
  return last;
}

// Sends all of `data`, continuing after partial sends. *err is set only when false is returned. A
// cancelled context also shows as ETIMEDOUT, so the caller looks at the context first.
bool sendAll(int fd, std::string_view data, SteadyTime deadline, const base::ContextPtr& ctx, int* err) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into EPIPE; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFd(fd, POLLOUT, deadline, ctx)) {
        *err = ETIMEDOUT;
        return false;
      }
      continue;
    }
    *err = n < 0 ? errno : EPIPE;
    return false;
  }
  return true;
}

// Written in lower case, because whoisFields lowers a key before comparing it.
constexpr std::string_view kPickedKeys[] = {"netname", "orgname",  "org-name", "organization", "descr",
                                            "country", "cidr",     "inetnum",  "netrange",     "origin",
                                            "originas", "abuse-mailbox", "orgabuseemail"};

}  // namespace

base::Result<std::vector<std::string>> systemReverse(const Addr& addr) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // An IPv4 address mapped into IPv6 is looked up as plain IPv4.
  const Addr a = addr.Unmap();
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (a.Is6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = a.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return base::Error::New("lookup: invalid address");
  }
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name an error; otherwise the address itself would come
  // back as text.
  int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) {
    return base::Errorf("lookup {}: {}", a.String(), rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc));
  }
  return std::vector<std::string>{host};
}

// Value of the "refer:" line, empty when there is none. If there are several, the last one counts.
std::string whoisReferral(std::string_view answer) {
  std::string referral;
  forEachLine(answer, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (lower(trim(line.substr(0, colon))) == "refer") referral = trim(line.substr(colon + 1));
  });
  return referral;
}

// Picks the known fields out of an answer. The first filled value of a key is kept, so of two
// "descr" lines only the first shows. "server" is not among the picked keys, so an answer cannot
// overwrite it.
base::json::Value whoisFields(std::string_view server, std::string_view answer) {
  base::json::Value fields = base::json::Value::object();
  fields["server"] = std::string(server);
  forEachLine(answer, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string key = lower(trim(line.substr(0, colon)));
    // Split at the first colon only, so a value that contains colons, such as an IPv6 range, stays
    // whole.
    std::string value = trim(line.substr(colon + 1));
    if (value.empty()) return;
    if (std::find(std::begin(kPickedKeys), std::end(kPickedKeys), key) == std::end(kPickedKeys)) return;
    if (fields.contains(key)) return;
    fields[key] = std::move(value);
  });
  return fields;
}

// Sends one query and returns the answer with "\n" line ends. Once some bytes have arrived, a
// timeout, a read error or an overlong line ends the reading but keeps the complete lines so far.
base::Result<std::string> whoisQuery(const base::ContextPtr& ctx, std::string_view server, std::string_view query,
                                     const WhoisOptions& opts) {
  const std::string name(server);
  auto fail = [&](const base::Error& cause) { return base::Wrapf(cause, "whois {}: {}", name, cause.message()); };

  base::Result<int> dialed = dial(ctx, hostOf(server), opts.port, opts.connectTimeout);
  if (!dialed.ok()) return fail(dialed.error());
  Fd conn(*dialed);

  // Starts after the connection stands, so a slow connect does not use up the time for the
  // exchange, though the context's deadline still caps both.
  const SteadyTime deadline = capByContext(ctx, SteadyClock::now() + opts.exchangeTimeout);
  std::string request(query);
  request += "\r\n";
  int err = 0;
  if (!sendAll(conn.fd, request, deadline, ctx, &err)) {
    if (ctx && ctx->Done()) return fail(ctx->Err());
    return fail(base::SysError("write", "", err));
  }

  std::string out;
  std::string line;       // the line being read
  bool received = false;  // any byte arrived
  bool tooLong = false;
  bool eof = false;
  auto takeLine = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Checked before appending, so the answer may pass the limit by one line: with a limit of 100
    // and 98 bytes held, a line of 40 still goes in and makes 139.
    if (out.size() < opts.maxAnswer) {
      out.append(l);
      out.push_back('\n');
    }
  };
  char buf[16384];
  while (out.size() < opts.maxAnswer) {
    ssize_t n = ::recv(conn.fd, buf, sizeof buf, 0);
    if (n == 0) {
      eof = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFd(conn.fd, POLLIN, deadline, ctx)) break;
        continue;
      }
      break;  // read error: keep what arrived
    }
    received = true;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty() && out.size() < opts.maxAnswer) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      // A line may be spread over several reads; `line` carries the beginning from one chunk to
      // the next.
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (line.size() > opts.maxLine) {
        tooLong = true;
        break;
      }
      takeLine(line);
      line.clear();
    }
    // Also catches a line whose end has not come yet, so `line` never grows beyond maxLine plus
    // one buffer.
    if (tooLong || line.size() > opts.maxLine) {
      tooLong = true;
      break;
    }
  }
  if (!tooLong && !line.empty()) takeLine(line);
  // A server that closes without sending anything gives an empty answer, not an error.
  if (!received && !eof) {
    // Nothing at all arrived before the limit: that is no answer, not an
    // empty one.
    if (ctx && ctx->Done() && !base::Is(ctx->Err(), base::ErrDeadlineExceeded)) return fail(ctx->Err());
    return fail(ErrWhoisNoAnswer);
  }
  return out;
}

// Asks the root server and then at most one server it refers to. The fields come from the last
// answer, and a failure of either query fails the whole call.
base::Result<base::json::Value> whois(const base::ContextPtr& ctx, std::string_view query,
                                      const WhoisOptions& opts) {
  std::string server = opts.rootServer;
  std::string answer;
  for (int queries = 1;; ++queries) {
    base::Result<std::string> got = whoisQuery(ctx, server, query, opts);
    if (!got.ok()) return got.error();
    answer = std::move(*got);
    std::string referral = whoisReferral(answer);
    // A server that names itself would only be asked the same question again.
    if (referral.empty() || referral == server || queries >= 2) break;
    server = std::move(referral);
  }
  return whoisFields(server, answer);
}

// Returns an error only when the text is not an address. A failed whois is told in "whoisError",
// and a failed reverse lookup just leaves "names" out.
base::Result<base::json::Value> Lookup(const base::ContextPtr& parent, std::string_view text,
                                       const LookupOptions& opts) {
  std::string_view stripped = text;
  while (!stripped.empty() && (stripped.front() == '[' || stripped.front() == ']')) stripped.remove_prefix(1);
  while (!stripped.empty() && (stripped.back() == '[' || stripped.back() == ']')) stripped.remove_suffix(1);
  std::optional<Addr> addr = ParseAddr(stripped);
  if (!addr) {
    // Takes the original text, since the brackets removed above are what separates an IPv6 address
    // from its port.
    if (auto ap = ParseAddrPort(text)) addr = ap->Address();
  }
  if (!addr || !addr->IsValid()) return base::Error::New("not an IP address");

  auto [ctx, cancel] = base::WithTimeout(parent ? parent : base::Background(), opts.timeout);
  base::json::Value out = base::json::Value::object();
  out["ip"] = addr->String();
  const std::string_view zone = Zone(*addr);
  out["zone"] = std::string(zone);

  if (opts.reverse) {
    const Addr a = *addr;
    ReverseResolver reverse = opts.reverse;
    // The reverse lookup has its own shorter limit where reverseTimeout is below the total, so a
    // slow resolver leaves time for whois.
    const SteadyTime deadline = capByContext(ctx, SteadyClock::now() + opts.reverseTimeout);
    base::Result<std::vector<std::string>> names =
        RunResolver<std::vector<std::string>>(ctx, deadline, [reverse, a] { return reverse(a); });
    if (names.ok() && !names->empty()) out["names"] = *names;
  }

  // Only addresses of this zone are sent to a whois server.
  if (zone == kZoneInternet) {
    base::Result<base::json::Value> w = whois(ctx, addr->String(), opts.whois);
    if (w.ok()) {
      out["whois"] = std::move(*w);
    } else {
      out["whoisError"] = w.error().message();
    }
  }
  cancel();
  return out;
}

}  // namespace rr::core
