// The protocol server: one JSON object per line in each direction.
//
// Clients send requests {"id":..., "method":"...", "params":...}; every
// request that carries an id is answered with {"id":...,"result":...} and,
// on failure, an "error" member {"code","message","hint"}. Events
// {"event":"...","data":...} are pushed to every authenticated connection.
// The same server runs over the engine's standard input/output (one trusted
// connection) and over accepted socket connections (which authenticate
// first); ServeConn works on any pair of descriptors.
//
//   auto srv = rpc::NewServer();
//   rpc::Binder bind(*srv);
//   bind.Method("rules.list", rpc::ParamsMode::kStrict,
//               [&](const base::ContextPtr& ctx, const ListParams& p) -> base::Result<std::vector<Rule>> { ... });
//   srv->Broadcast("tick", tick);
//   srv->ServeStdio();
//
// Threads: per connection, one reading thread (the caller of ServeConn) and
// one writer thread; authenticated requests run on the server's Executor
// (a core of 8 threads that grows while all are busy, up to
// MaxHandlerThreads, see executor.h), so a slow handler holds up neither its
// own connection's reading nor any other connection. Replies may leave in a
// different order than their requests.
//
// A client that stops reading holds up only itself. Its writer blocks on the
// transport and its queue fills; a reply made on a handler thread then does
// not wait on that thread (which every connection shares) but is parked with
// the connection and gets into its queue when the writer makes room. Its
// request holds its in-flight slot until then, so such a socket client
// stops being read once its slots are taken: it occupies at most
// maxInFlight() parked replies and no thread but its own reader and writer.
// (The trusted connection has no slots: it is read on, and its parked
// replies grow with what it sends.) Events never wait,
// and the wake-ups of sleeping writers that a broadcast asks for run on a
// thread of their own (never queued behind handlers).
//
// Thread safety: Handle, Broadcast, Clients and ServeConn may be called from
// any thread at any time. The public configuration fields (Token, Info,
// OnShutdown, Log, PeerPID and the limits) are set before serving starts and
// not changed afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "rpc/executor.h"
#include "rpc/listen.h"
#include "rpc/out_queue.h"

namespace rr::rpc {

// Line limits: before authentication, and once authenticated.
inline constexpr size_t kPreAuthLineLimit = 65536;
inline constexpr size_t kAuthedLineLimit = 33554432;
// Outgoing queue of one connection, in lines.
inline constexpr size_t kOutQueueLines = 512;
// Requests a connection may send before authenticating.
inline constexpr int kMaxPreAuthRequests = 16;
// How long the end of the trusted connection's input, or a "shutdown"
// request, waits for the requests already read to be carried out and their
// answers written before the engine is told to stop; also how long a
// connection closed for its request before authenticating waits for the
// answers it was given to be written.
inline constexpr base::Duration kFinishReadTimeout = std::chrono::seconds(2);

// The error member of a response. As an error value its text is the message.
struct Error {
  std::string code;
  std::string message;
  std::string hint;

  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("code", &Error::code, j::kOmitEmpty),
                           j::Field("message", &Error::message),
                           j::Field("hint", &Error::hint, j::kOmitEmpty));
  }
};

// The wire form of a handler failure: the first coded error in its chain
// (code, message, hint), or just the message when none carries a code.
Error ToWire(const base::Error& err);

// A failure with a machine-readable code and a formatted message (no hint).
template <class... Args>
base::Error Errorf(std::string code, fmt::format_string<Args...> f, Args&&... args) {
  return base::Error::WithCode(std::move(code), fmt::format(f, std::forward<Args>(args)...));
}

// A handler's result, already encoded as JSON. A value that could not be
// encoded is carried as the encoding failure; the server then answers
// "INTERNAL" "could not encode the result: ...".
class Reply {
 public:
  // JSON null.
  Reply() = default;
  // Encodes `v` with the record's JSON field declarations.
  template <class T>
  static Reply Of(const T& v) {
    auto enc = base::json::Encode(v);
    if (!enc.ok()) return Failed(enc.error());
    return FromJSON(std::move(enc).value());
  }
  // Text that is already JSON (not checked).
  static Reply FromJSON(std::string json);
  // A result whose encoding failed.
  static Reply Failed(base::Error encode_error);

  // The JSON text ("null" for a default Reply).
  std::string_view json() const { return json_.empty() ? std::string_view("null") : json_; }
  const base::Error& encode_error() const { return encodeError_; }

 private:
  std::string json_;
  base::Error encodeError_;
};

class Conn;
class Server;

// A method: the connection's context (cancelled when the connection closes),
// the connection, and the raw params text ("{}" when the request had none).
using Handler = std::function<base::Result<Reply>(const base::ContextPtr&, Conn&, std::string_view)>;

// One client connection. Created and owned by the server while it is served;
// handlers see it by reference for the duration of the call.
//
// Thread safety: all public members may be called from any thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Trusted() const { return trusted_; }
  bool Authed() const;
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  const base::ContextPtr& Context() const { return ctx_; }
  // The peer's process id from the transport, when known.
  std::pair<int, bool> PeerPID() const { return {peerPid_, peerKnow_}; }

  // Closes the connection (once; later calls do nothing): cancels its
  // context, drops queued output, forgets it in the server, closes the
  // transport.
  void Close();

 private:
  friend class Server;
  struct Private {};

 public:
  Conn(Private, std::shared_ptr<Server> srv, std::function<void()> closer, bool trusted, int peerPid,
       bool peerKnow);

 private:
  // Queues a reply made on the reading thread, waiting for room. False when
  // it was dropped.
  bool pushReply(Line line);
  // Queues a reply made on a handler thread without waiting. True when the
  // queue was full and the reply is parked: its request then ends (in-flight
  // count and slot) when the writer lets it in, in endParkedRequests;
  // otherwise it has ended now (queued, or dropped for a closed connection).
  bool parkReply(Line line);
  // `n` parked replies got into the queue: ends their requests.
  void endParkedRequests(size_t n);
  // Takes an in-flight slot, waiting for one; false when the connection
  // closed first.
  bool acquireSlot();
  void releaseSlot();
  // A request read from the connection starts / has been answered (its
  // reply queued, or dropped).
  void beginRequest();
  void endRequest();
  // Waits until every request begun has ended and the writer has written
  // every queued line, the connection closed, or `deadline` passed.
  void finishRead(std::chrono::steady_clock::time_point deadline);
  void writerLoop(int wfd);

  const std::shared_ptr<Server> srv_;
  OutQueue out_{kOutQueueLines};
  const bool trusted_;
  // Lock order: taken after the server's lock; nothing else is taken while
  // it is held.
  mutable base::Mutex mu_;
  bool authed_ GUARDED_BY(mu_);
  std::string nonceC_ GUARDED_BY(mu_);
  std::string nonceS_ GUARDED_BY(mu_);
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::function<void()> closer_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  // Readable once the connection is closed; wakes the reader and the writer
  // out of poll(2).
  int wakeRd_ = -1;
  int wakeWr_ = -1;
  const int peerPid_;
  const bool peerKnow_;

  // In-flight slots (socket connections once authenticated) and the count
  // of requests being carried out; a request whose reply is parked in out_
  // keeps both until the writer lets the reply in. Lock order: a leaf.
  base::Mutex slotMu_;
  base::CondVar slotCv_;
  int slotsFree_ GUARDED_BY(slotMu_) = 0;
  int inFlight_ GUARDED_BY(slotMu_) = 0;
};

// A connection the server already knows, whose requests are not read yet:
// events reach it (and are written) from the moment it is opened. Lets a
// caller open the connection before its methods exist, so that events sent
// while they are being set up are not lost. Made by Server::OpenConn.
//
// Thread safety: Serve runs once, on one thread; the object must outlive it.
class OpenedConn {
 public:
  // Closes the connection and waits for its writer when Serve never ran.
  ~OpenedConn();
  OpenedConn(const OpenedConn&) = delete;
  OpenedConn& operator=(const OpenedConn&) = delete;

  // Reads and serves requests until the connection ends, as ServeConn.
  // Blocks; call at most once.
  void Serve();

 private:
  friend class Server;
  OpenedConn(std::shared_ptr<Server> srv, std::shared_ptr<Conn> c, int rfd, std::thread writer);

  std::shared_ptr<Server> srv_;
  std::shared_ptr<Conn> c_;
  int rfd_;
  std::thread writer_;
  bool served_ = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Current service token; absent or empty: there is none.
  std::function<std::string()> Token;
  // The hello record; absent: an empty object.
  std::function<Reply()> Info;
  // Called when the trusted connection asks for a shutdown or ends.
  std::function<void()> OnShutdown;
  base::Logger Log;
  // Peer process id of a socket connection (fd) and whether it is known.
  std::function<std::pair<int, bool>(int fd)> PeerPID;
  // Limits of socket connections; zero or negative: the default.
  base::Duration PreAuthTimeout{0};
  int MaxPending = 0;
  int MaxConns = 0;
  int MaxInFlight = 0;
  // Most threads running request handlers at once, over all connections;
  // zero or negative: the default. Read when the first request is handed to
  // the handler threads.
  int MaxHandlerThreads = 0;

  static constexpr base::Duration kDefaultPreAuthTimeout = std::chrono::seconds(10);
  static constexpr int kDefaultMaxPending = 16;
  static constexpr int kDefaultMaxConns = 128;
  static constexpr int kDefaultMaxInFlight = 64;
  static constexpr int kDefaultMaxHandlerThreads = static_cast<int>(Executor::kMaxThreads);
  base::Duration preAuthTimeout() const;
  int maxPending() const;
  int maxConns() const;
  int maxInFlight() const;
  int maxHandlerThreads() const;

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers (or replaces) a method. Allowed while connections are served.
  // `owner`, when given, is whatever the handler needs alive: the server
  // holds it while the method stays registered and while a call to it runs,
  // and lets go of it when the method is replaced, Unhandle'd, or the server
  // is destroyed.
  void Handle(std::string name, Handler h, std::shared_ptr<const void> owner = nullptr);
  // Removes every method registered with `owner` (methods another owner
  // registered since under the same name stay). Calls already running
  // finish; later requests for those names are unknown methods.
  void Unhandle(const void* owner);

  // Serves one connection reading `rfd` and writing `wfd` until it ends
  // (end of input, a read or write failure, a limit, or Close). `closer`,
  // when set, is called once when the connection closes (for a socket:
  // shutdown(2)); the descriptors themselves are not closed. Blocks.
  void ServeConn(int rfd, int wfd, std::function<void()> closer, bool trusted, int peerPid = 0,
                 bool peerKnow = false);
  // ServeConn on standard input and output, trusted, no closer.
  void ServeStdio();
  // ServeConn in two steps: the connection is registered (and receives
  // events) now; its requests are read once the result's Serve is called.
  std::unique_ptr<OpenedConn> OpenConn(int rfd, int wfd, std::function<void()> closer, bool trusted,
                                       int peerPid = 0, bool peerKnow = false);
  // OpenConn on standard input and output, trusted, no closer.
  std::unique_ptr<OpenedConn> OpenStdio();

  // The accept loop of the service socket. Each accepted connection is
  // admitted (when maxPending() connections are waiting to authenticate,
  // the oldest of them is closed; when maxConns() are open, the new one is
  // refused), registered as pending, and served on a thread of its own,
  // with its peer's pid from PeerPID. Returns the accept error
  // (ErrListenerClosed after the listener's Close); connections already
  // accepted go on being served.
  base::Error Serve(Listener& ln);

  // Pushes an event to every authenticated, open connection. Encodes once;
  // never waits: a connection whose queue is full misses this event.
  template <class T>
  void Broadcast(std::string_view event, const T& data) {
    auto enc = base::json::Encode(data);
    if (!enc.ok()) {
      Log.Printf("event {}: {}", event, enc.error().message());
      return;
    }
    BroadcastJSON(event, *enc);
  }
  // Broadcast with a payload that is already JSON text.
  void BroadcastJSON(std::string_view event, std::string_view data_json);

  // Open connections that are authenticated (the trusted one included).
  int Clients() const;

  // Handler threads (shared by all connections), made on first use with
  // maxHandlerThreads() threads at most.
  Executor& executor();

 private:
  friend class Conn;
  friend class OpenedConn;
  friend std::shared_ptr<Server> NewServer();
  struct Request;
  Server();

  std::shared_ptr<Conn> newConn(std::function<void()> closer, bool trusted, int peerPid,
                                bool peerKnow);
  void forget(Conn* c);
  // Takes the oldest pending connection out of the pending list. Caller
  // holds mu_ for writing.
  std::shared_ptr<Conn> dropPending() REQUIRES(mu_);
  // The part of ServeConn after the connection is registered and its
  // writer runs: reading until the end, then closing.
  void serveOpened(const std::shared_ptr<Conn>& c, int rfd, std::thread& writer);
  // How the reading of a connection ended.
  enum class ReadEnd {
    kStopped,       // end of input, a failure, a limit, or closed
    kTooManyCalls,  // the request over the pre-authentication count: the
                    // answers already given are written before it closes
  };
  ReadEnd readLoop(const std::shared_ptr<Conn>& c, int rfd);
  // Carries out a request and queues its answer, waiting for room: for the
  // reading thread.
  void dispatch(const std::shared_ptr<Conn>& c, const Request& req);
  // Carries out a request; its answer line, or null when there is none to
  // send (no id, the connection closed, or the answer could not be made).
  Line answer(const std::shared_ptr<Conn>& c, const Request& req);
  base::Result<Reply> call(const std::shared_ptr<Conn>& c, const Request& req,
                           std::string_view params);
  base::Result<Reply> openMethod(const std::shared_ptr<Conn>& c, std::string_view method,
                                 std::string_view params, bool* handled);
  Line replyLine(const std::shared_ptr<Conn>& c, const Request& req, const base::Result<Reply>& res);
  Reply hello() const;

  struct Method {
    Handler handler;
    std::shared_ptr<const void> owner;  // kept alive with the handler
  };

  // Lock order: mu_ first, then a connection's mutex. Guards methods_,
  // conns_ and pending_.
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, Method> methods_ GUARDED_BY(mu_);
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::list<Conn*> pending_ GUARDED_BY(mu_);  // not yet authenticated, oldest first
  // Made once, by executor(); not changed afterwards.
  std::once_flag execOnce_;
  std::shared_ptr<Executor> exec_;
  // One thread that wakes writers for events, apart from the handlers.
  const std::shared_ptr<Executor> waker_;
};

// An empty server logging to standard error with second stamps.
std::shared_ptr<Server> NewServer();

// The params of a method that takes none.
struct NoParams {
  static constexpr auto JsonFields() { return std::make_tuple(); }
};

// How a typed method reads its params into its record, and what it answers
// when they cannot be read. In every mode, absent, empty or null params
// leave the record at its defaults.
enum class ParamsMode {
  // The params must decode into the record (base::json::Decode); when they
  // do not, the answer is "BAD_PARAMS" "invalid parameters for <method>:
  // <decoding error>" and the method is not called.
  kStrictNamed,
  // As kStrictNamed, answering "BAD_PARAMS" "invalid parameters: <decoding
  // error>".
  kStrict,
  // Never refused: each member that decodes is taken, the others (and params
  // that are not an object) leave their fields at the record's defaults
  // (base::json::DecodeLenient).
  kLenient,
};

namespace detail {
template <class F>
struct FuncTraits : FuncTraits<decltype(&F::operator())> {};
template <class C, class Ret, class Ctx, class P>
struct FuncTraits<Ret (C::*)(Ctx, P) const> {
  using Params = std::remove_cvref_t<P>;
  using Return = Ret;
};
template <class C, class Ret, class Ctx, class P>
struct FuncTraits<Ret (C::*)(Ctx, P)> : FuncTraits<Ret (C::*)(Ctx, P) const> {};
template <class Ret, class Ctx, class P>
struct FuncTraits<Ret (*)(Ctx, P)> {
  using Params = std::remove_cvref_t<P>;
  using Return = Ret;
};

// Reads `raw` into `p` as `mode` says; the failure is the method's answer.
template <class Params>
base::Error ReadParams(std::string_view raw, ParamsMode mode, std::string_view method, Params& p) {
  if (raw.empty() || raw == "null") return {};
  if (mode == ParamsMode::kLenient) {
    base::json::DecodeLenient(raw, p);
    return {};
  }
  base::Error err = base::json::Decode(raw, p);
  if (!err) return {};
  if (mode == ParamsMode::kStrict) return Errorf("BAD_PARAMS", "invalid parameters: {}", err.message());
  return Errorf("BAD_PARAMS", "invalid parameters for {}: {}", method, err.message());
}

// A method's result as the reply: a Reply as it is, anything else encoded.
template <class R>
base::Result<Reply> ToReply(base::Result<R> res) {
  if (!res.ok()) return res.error();
  if constexpr (std::is_same_v<R, Reply>) {
    return std::move(res).value();
  } else {
    return Reply::Of(*res);
  }
}
}  // namespace detail

// Registers typed methods on one server, all with one owner (see
// Server::Handle):
//
//   rpc::Binder bind(server, owner);
//   bind.Method("rules.add", rpc::ParamsMode::kStrict,
//               [&](const base::ContextPtr&, Rule r) -> base::Result<Rule> { ... });
//   bind.Method("status.get", rpc::ParamsMode::kLenient,
//               [&](const base::ContextPtr&, rpc::NoParams) -> base::Result<rpc::Reply> { ... });
//
// A typed method is fn(const base::ContextPtr&, Params) returning
// base::Result<R>. Params is a record with JSON field declarations (NoParams
// when the method takes none); the record is read as the mode says and moved
// into the call, so `fn` may take it by value, const reference or rvalue
// reference. R is encoded through its JSON field declarations; a Reply is
// sent as it is (for results that are already JSON).
//
// Thread safety: a Binder is used by one thread; the methods it registers
// are called as any other (Server::Handle) and share `fn` between calls, so
// `fn` must be safe to call from several threads at once.
class Binder {
 public:
  explicit Binder(Server& srv, std::shared_ptr<const void> owner = nullptr)
      : srv_(srv), owner_(std::move(owner)) {}

  // Registers (or replaces) a typed method whose params are read as `mode`
  // says.
  template <class F>
  void Method(std::string name, ParamsMode mode, F fn) {
    using Params = typename detail::FuncTraits<std::decay_t<F>>::Params;
    static_assert(requires { Params::JsonFields(); },
                  "a method's params are a record with JsonFields (NoParams when it takes none)");
    std::string method = name;
    srv_.Handle(
        std::move(name),
        [method = std::move(method), mode, fn = std::move(fn)](const base::ContextPtr& ctx, Conn&,
                                                                std::string_view raw) -> base::Result<Reply> {
          Params p{};
          if (base::Error err = detail::ReadParams(raw, mode, method, p)) return err;
          return detail::ToReply(fn(ctx, std::move(p)));
        },
        owner_);
  }

  // Registers (or replaces) a method given its params as the request's
  // text, unread ("{}" when the request had none): for params no record can
  // express, which the method reads and answers for itself.
  // fn(const base::ContextPtr&, std::string_view) returns base::Result<R>,
  // R as for Method.
  template <class F>
  void Raw(std::string name, F fn) {
    srv_.Handle(
        std::move(name),
        [fn = std::move(fn)](const base::ContextPtr& ctx, Conn&, std::string_view raw) -> base::Result<Reply> {
          return detail::ToReply(fn(ctx, raw));
        },
        owner_);
  }

 private:
  Server& srv_;
  std::shared_ptr<const void> owner_;
};

// Registers a method whose params are decoded into the function's parameter
// record first (Binder::Method with ParamsMode::kStrictNamed, no owner):
// params that do not decode answer "BAD_PARAMS" "invalid parameters for
// <name>: <decoding error>" without calling `fn`; absent, empty or null
// params leave the record at its defaults.
template <class F>
void HandleFunc(Server& srv, std::string name, F fn) {
  Binder(srv).Method(std::move(name), ParamsMode::kStrictNamed, std::move(fn));
}

}  // namespace rr::rpc
