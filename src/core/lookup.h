// What is this address? Reverse names from the system resolver and, for
// internet addresses, the interesting fields of its whois record (RFC 3912,
// TCP port 43), following one referral from the root whois server to the
// registry that holds the address.
//
// Every blocking step has a limit: the reverse lookup 4 s, a whois connection
// attempt 5 s, a whois exchange 8 s, and a whole Lookup 15 s. The system
// resolver cannot be interrupted, so its calls run on detached worker threads
// that the caller stops waiting for at the limit; at most kMaxResolverWorkers
// such calls are outstanding at once (further ones fail at once instead of
// piling up threads behind a hung resolver).
//
// Thread safety: every function here may be called from any thread at the
// same time; they share nothing but the worker count.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "core/netaddr.h"

namespace rr::core {

// The root whois server (operated by IANA).
inline constexpr std::string_view kDefaultWhoisServer = "whois.iana.org";
inline constexpr size_t kMaxResolverWorkers = 16;

// The cause inside a whois error when the connection attempt ran out of time.
extern const base::Error ErrWhoisConnectTimeout;
// The cause inside a whois error when the server sent nothing before the
// exchange limit (or the connection broke before any byte arrived).
extern const base::Error ErrWhoisNoAnswer;
// A resolver call was refused because kMaxResolverWorkers are still busy.
extern const base::Error ErrResolverBusy;

struct WhoisOptions {
  std::string rootServer = std::string(kDefaultWhoisServer);
  uint16_t port = 43;
  base::Duration connectTimeout = std::chrono::seconds(5);
  base::Duration exchangeTimeout = std::chrono::seconds(8);
  // Lines are collected while fewer than this many bytes are held; reading
  // stops once it is reached.
  size_t maxAnswer = 65536;
  // A longer line ends the reading.
  size_t maxLine = 64 * 1024;
};

namespace lookup_detail {
// The process-wide count of resolver workers: TakeWorker reserves one (false
// when kMaxResolverWorkers are out), ReturnWorker gives it back.
bool TakeWorker();
void ReturnWorker();
}  // namespace lookup_detail

// Runs `fn`, a blocking call into the system resolver, on a detached worker
// thread and waits for its result until `deadline` or the end of `ctx`,
// whichever comes first (then: ctx->Err(), or ErrDeadlineExceeded). A worker
// given up on finishes on its own and drops its result, so `fn` must own
// what it uses. Every name-resolution thread of the process goes through
// here: at most kMaxResolverWorkers run at once, and further calls fail at
// once with ErrResolverBusy instead of piling up behind a hung resolver.
template <class T>
base::Result<T> RunResolver(const base::ContextPtr& ctx, base::SteadyTime deadline,
                            std::function<base::Result<T>()> fn) {
  struct Shared {
    base::Mutex mu;  // leaf lock
    base::CondVar cv;
    std::optional<base::Result<T>> result GUARDED_BY(mu);
  };
  if (!lookup_detail::TakeWorker()) return ErrResolverBusy;
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, fn = std::move(fn)]() mutable {
      base::Result<T> r = [&]() -> base::Result<T> {
        try {
          return fn();
        } catch (const std::exception& e) {
          return base::Error::New(e.what());
        }
      }();
      {
        base::MutexLock lock(shared->mu);
        shared->result.emplace(std::move(r));
      }
      shared->cv.SignalAll();
      lookup_detail::ReturnWorker();
    }).detach();
  } catch (const std::system_error& e) {
    lookup_detail::ReturnWorker();
    return base::Errorf("cannot start a resolver thread: {}", e.what());
  }

  base::DoneRegistration reg;
  if (ctx) {
    reg = ctx->OnDone([shared] {
      base::MutexLock lock(shared->mu);
      shared->cv.SignalAll();
    });
  }
  base::MutexLock lock(shared->mu);
  while (!shared->result.has_value() && !(ctx && ctx->Done())) {
    if (!shared->cv.WaitUntil(shared->mu, deadline)) break;
  }
  if (shared->result) return std::move(*shared->result);
  if (ctx && ctx->Done()) return ctx->Err();
  return base::ErrDeadlineExceeded;
}

// Reverse resolution of one address; blocking. Runs on a worker thread, so it
// must not touch anything the caller may free after giving up on it.
using ReverseResolver = std::function<base::Result<std::vector<std::string>>(const Addr&)>;
// The system resolver (getnameinfo).
base::Result<std::vector<std::string>> systemReverse(const Addr& addr);

struct LookupOptions {
  WhoisOptions whois;
  ReverseResolver reverse = systemReverse;
  base::Duration reverseTimeout = std::chrono::seconds(4);
  base::Duration timeout = std::chrono::seconds(15);
};

// Describes an address given as "1.2.3.4", "[2001:db8::1]", "1.2.3.4:443" or
// "[::1]:53": an object with "ip", "zone", and when available "names" (the
// reverse names), "whois" (picked fields, internet addresses only) or
// "whoisError". Fails only with "not an IP address".
base::Result<base::json::Value> Lookup(const base::ContextPtr& ctx, std::string_view text,
                                       const LookupOptions& opts = {});

// Queries the root server and follows at most one "refer:" line; returns
// {"server": the server whose answer was read, picked fields...}.
base::Result<base::json::Value> whois(const base::ContextPtr& ctx, std::string_view query,
                                      const WhoisOptions& opts = {});

// One whois exchange: connects to server:port, sends the query and CR LF and
// reads the answer, one "\n"-terminated line after another. Errors read
// "whois <server>: <cause>".
base::Result<std::string> whoisQuery(const base::ContextPtr& ctx, std::string_view server,
                                     std::string_view query, const WhoisOptions& opts = {});

// The trimmed value of the last "refer:" line of an answer ("" when none).
std::string whoisReferral(std::string_view answer);
// The picked fields of an answer, the first non-empty value of each key,
// plus "server".
base::json::Value whoisFields(std::string_view server, std::string_view answer);

}  // namespace rr::core
