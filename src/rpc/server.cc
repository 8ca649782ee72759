/*
 * Serves JSON requests, one per line, over sockets or the standard streams. Each connection has a
 * reading thread (readLoop) and a writing thread (writerLoop), joined by its output queue. The
 * reader decodes a line and runs it itself when the method is open or the client is not yet
 * authenticated; other requests go to the shared executor, and answer builds the reply line that
 * the writer sends in batches. Conn::Close ends a connection from any side, waking the reader, the
 * writer and slot waiters. The server's mu_ guards the methods, the connections and the list of
 * those still to authenticate.
 */
#include "rpc/server.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/text.h"
#include "rpc/auth.h"
#include "rpc/framing.h"

namespace rr::rpc {

namespace {

// The calling thread's stack, one frame per line.
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i > 0) out.push_back('\n');
    out.append(syms != nullptr ? syms[i] : "?");
  }
  // backtrace_symbols returns the pointers and their strings as one allocation, so this single
  // call releases them all. It is null on failure, when each frame was written as a question mark.
  std::free(syms);
  return out;
}

// The text of a JSON string token; false when `raw` is not a string.
bool decodeString(std::string_view raw, std::string& out) {
  // Fast path: valid UTF-8 without a backslash has nothing to unescape, so the text between the
  // quotes is copied as it is. For the six-character token "ping" that is four characters from
  // index 1. Anything else goes to the full decoder below.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
      raw.find('\\') == std::string_view::npos && base::ValidUTF8(raw)) {
    out.assign(raw.substr(1, raw.size() - 2));
    return true;
  }
  if (raw == "null") return true;  // null leaves it as it was
  return !base::json::Decode(raw, out);
}

// Methods that work before authentication; none of them blocks for long.
bool isOpenMethod(std::string_view m) {
  return m == "ping" || m == "hello" || m == "auth" || m == "auth.challenge" || m == "shutdown";
}

void appendError(std::string& line, const Error& e) {
  base::json::Writer w;
  base::json::Write(w, e);
  line.append(w.str());
}

}  // namespace

// One decoded request line.
struct Server::Request {
  std::string id;  // raw JSON text, exactly as received
  // Tells a request without an id, which is carried out but gets no answer, from one whose id is
  // null, which is answered with that null.
  bool has_id = false;
  std::string method;
  std::string params;  // raw JSON text; empty when absent
};

namespace {

// Decodes one request line; false when it is not a JSON object of the
// request shape (the line is then ignored).
template <class Req>
bool decodeRequest(std::string_view line, Req& req) {
  auto members = base::json::ScanObject(line);
  if (!members.ok()) return false;
  for (const auto& m : *members) {
    // Like the usual case-insensitive binding: a later member overwrites an
    // earlier one of the same name.
    if (base::EqualFold(m.name, "id")) {
      // The id is echoed as sent, except for bytes that are not UTF-8: a
      // strict reader would reject the whole answer line for them.
      if (base::ValidUTF8(m.raw)) {
        req.id.assign(m.raw);
      } else {
        req.id = base::ToValidUTF8(m.raw);
      }
      req.has_id = true;
    } else if (base::EqualFold(m.name, "method")) {
      // A method that is neither a string nor null drops the whole line without an answer. A
      // missing method passes with an empty name and is refused later, when call looks it up.
      if (!decodeString(m.raw, req.method)) return false;
    } else if (base::EqualFold(m.name, "params")) {
      req.params.assign(m.raw);
    }
  }
  return true;
}

}  // namespace

// The coded error supplies code and message, and its hint too unless that is empty, when the outer
// error's hint is used. Without a coded error the code sent is empty.
Error ToWire(const base::Error& err) {
  base::Error coded = err.Coded();
  if (coded) {
    return Error{coded.code(), coded.message(), coded.hint().empty() ? err.hint() : coded.hint()};
  }
  return Error{"", err.message(), err.hint()};
}

Reply Reply::FromJSON(std::string json) {
  Reply r;
  r.json_ = std::move(json);
  return r;
}

Reply Reply::Failed(base::Error encode_error) {
  Reply r;
  // replyLine recognizes a failed reply by its encode error being set, so an unset one is
  // replaced; otherwise the empty JSON text would be sent as a result.
  r.encodeError_ = encode_error ? std::move(encode_error) : base::Error::New("unknown encoding failure");
  return r;
}

// ---------------------------------------------------------------------------
// Conn

Conn::Conn(Private, std::shared_ptr<Server> srv, std::function<void()> closer, bool trusted,
           int peerPid, bool peerKnow)
    : srv_(std::move(srv)),
      trusted_(trusted),
      authed_(trusted),
      closer_(std::move(closer)),
      peerPid_(peerPid),
      peerKnow_(peerKnow) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  int fds[2];
  // The reader and the writer both poll the read end. Close writes a single byte that neither of
  // them consumes, so one write wakes both, and keeps waking them.
  if (::pipe(fds) != 0) throw std::runtime_error("rpc: cannot create a connection's wake pipe");
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  wakeRd_ = fds[0];
  wakeWr_ = fds[1];
}

Conn::~Conn() {
  ::close(wakeRd_);
  ::close(wakeWr_);
}

bool Conn::Authed() const {
  base::MutexLock lk(mu_);
  return authed_;
}

// Runs its body once, whichever thread gets here first. closed_ is set before anything is woken,
// so that woken threads see it. The caller must hold its own shared_ptr to the Conn, because
// forget drops the server's, and must not hold the server's mu_, which forget locks.
void Conn::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true, std::memory_order_release);
    cancel_();
    out_.Close();
    char b = 1;
    ssize_t r = ::write(wakeWr_, &b, 1);
    (void)r;
    {
      // closed_ is not guarded by slotMu_. Without the lock, a waiter could check Closed(), miss
      // this signal and then go to sleep for good.
      base::MutexLock lk(slotMu_);
      slotCv_.SignalAll();
    }
    srv_->forget(this);
    if (closer_) closer_();
  });
}

bool Conn::pushReply(Line line) {
  if (Closed()) return false;
  return out_.PushWait(std::move(line));
}

// True only when the line was parked, in which case the writer ends the request later. For a
// queued or a dropped line it returns false, and the caller has to end the request itself.
bool Conn::parkReply(Line line) {
  if (Closed()) return false;
  return out_.PushOrPark(std::move(line)) == OutQueue::Placed::kParked;
}

// Does for n parked replies what endRequest and releaseSlot do for one. Trusted connections take
// no slots, so they get none back. It signals everyone because finishRead and acquireSlot wait on
// the same condition variable for different things.
void Conn::endParkedRequests(size_t n) {
  base::MutexLock lk(slotMu_);
  inFlight_ -= static_cast<int>(n);
  if (!trusted_) slotsFree_ += static_cast<int>(n);
  slotCv_.SignalAll();
}

void Conn::beginRequest() {
  base::MutexLock lk(slotMu_);
  ++inFlight_;
}

void Conn::endRequest() {
  base::MutexLock lk(slotMu_);
  if (--inFlight_ == 0) slotCv_.SignalAll();
}

// Waits in two stages: first for requests in flight, whose answers may not be queued yet, then for
// the writer to send what is queued. Both stages share one deadline, so the total wait does not
// double.
void Conn::finishRead(std::chrono::steady_clock::time_point deadline) {
  {
    base::MutexLock lk(slotMu_);
    while (inFlight_ != 0 && !Closed()) {
      if (!slotCv_.WaitUntil(slotMu_, deadline)) break;
    }
  }
  out_.WaitWritten(deadline);
}

// Called on the reading thread, so a client that has used up its slots is simply not read any
// further. With a bound of 2, the third request waits here until one of the first two has its
// reply queued or dropped.
bool Conn::acquireSlot() {
  base::MutexLock lk(slotMu_);
  while (slotsFree_ <= 0 && !Closed()) slotCv_.Wait(slotMu_);
  if (Closed()) return false;
  --slotsFree_;
  return true;
}

void Conn::releaseSlot() {
  base::MutexLock lk(slotMu_);
  ++slotsFree_;
  slotCv_.Signal();
}

void Conn::writerLoop(int wfd) {
  LineWriter w(wfd, wakeRd_);
  std::vector<Line> batch;
  std::string buf;
  buf.reserve(kIOBufferSize);
  auto flush = [&](std::string_view data) {
    if (data.empty()) return true;
    if (w.WriteAll(data) != 0) {
      // Closing here also wakes the reading thread, so a connection that can no longer be written
      // to does not linger half open.
      Close();
      return false;
    }
    return true;
  };
  for (;;) {
    batch.clear();
    size_t admitted = 0;
    if (!out_.PopAll(batch, &admitted)) return;  // closed: whatever is queued is dropped
    // Replies parked by handler threads got into the queue: their requests
    // are over.
    if (admitted > 0) endParkedRequests(admitted);
    buf.clear();
    for (const auto& line : batch) {
      // Short lines share one write. With 60000 bytes collected and a line of 10000, the sum
      // passes 65536, so the buffer goes out first and the line starts the next one. A line of
      // 65536 bytes or more is then written directly, without being copied into the buffer.
      if (buf.size() + line->size() > kIOBufferSize) {
        if (!flush(buf)) return;
        buf.clear();
        if (line->size() >= kIOBufferSize) {
          if (!flush(*line)) return;
          continue;
        }
      }
      buf.append(*line);
    }
    if (!flush(buf)) return;
    if (Closed()) return;
  }
}

// ---------------------------------------------------------------------------
// Server

Server::Server() : Log(base::Logger::Plain(STDERR_FILENO)), waker_(Executor::Create(1, 1)) {}

// Each Conn holds a shared_ptr to its server, so this runs only after the last of them is gone,
// possibly on an executor thread that dropped it. Executor::Close does not join, so such a thread
// never waits for itself.
Server::~Server() {
  waker_->Close();
  if (exec_) exec_->Close();
}

// Created on first use, so MaxHandlerThreads can still be set after construction; later changes to
// it have no effect. A maximum of 4 gives 4 core threads, a maximum of 100 gives kCoreThreads.
Executor& Server::executor() {
  std::call_once(execOnce_, [this] {
    const size_t max = static_cast<size_t>(maxHandlerThreads());
    exec_ = Executor::Create(std::min(Executor::kCoreThreads, max), max);
  });
  return *exec_;
}

std::shared_ptr<Server> NewServer() { return std::shared_ptr<Server>(new Server()); }

// In these getters a setting of zero or below means unset and selects the default.
base::Duration Server::preAuthTimeout() const {
  return PreAuthTimeout.count() > 0 ? PreAuthTimeout : kDefaultPreAuthTimeout;
}
int Server::maxPending() const { return MaxPending > 0 ? MaxPending : kDefaultMaxPending; }
int Server::maxConns() const { return MaxConns > 0 ? MaxConns : kDefaultMaxConns; }
int Server::maxInFlight() const { return MaxInFlight > 0 ? MaxInFlight : kDefaultMaxInFlight; }
int Server::maxHandlerThreads() const {
  return MaxHandlerThreads > 0 ? MaxHandlerThreads : kDefaultMaxHandlerThreads;
}

// Registering a name again replaces its handler, while calls under way go on with their own copy.
// The old one is destroyed after the unlock, since destroying its captures or its owner may run
// code that needs mu_.
void Server::Handle(std::string name, Handler h, std::shared_ptr<const void> owner) {
  Method replaced;  // let go of outside the lock
  base::WriterLock lk(mu_);
  Method& m = methods_[std::move(name)];
  replaced = std::exchange(m, Method{std::move(h), std::move(owner)});
  lk.Unlock();
}

void Server::Unhandle(const void* owner) {
  // Methods registered without an owner have a null one, so a null argument would otherwise remove
  // all of them.
  if (owner == nullptr) return;
  std::vector<Method> removed;  // let go of outside the lock
  base::WriterLock lk(mu_);
  for (auto it = methods_.begin(); it != methods_.end();) {
    if (it->second.owner.get() == owner) {
      removed.push_back(std::move(it->second));
      it = methods_.erase(it);
    } else {
      ++it;
    }
  }
  lk.Unlock();
}

std::shared_ptr<Conn> Server::newConn(std::function<void()> closer, bool trusted, int peerPid,
                                      bool peerKnow) {
  auto c = std::make_shared<Conn>(Conn::Private{}, shared_from_this(), std::move(closer), trusted,
                                  peerPid, peerKnow);
  base::WriterLock lk(mu_);
  conns_.emplace(c.get(), c);
  // Added at the back, which keeps the oldest in front for dropPending. Trusted connections are
  // never listed and so never evicted.
  if (!trusted) pending_.push_back(c.get());
  return c;
}

void Server::forget(Conn* c) {
  // Declared before the lock and therefore destroyed after it. Dropping the last reference runs
  // ~Conn, which releases the server as well and could destroy mu_ while it is still held.
  std::shared_ptr<Conn> keep;  // released after the lock
  base::WriterLock lk(mu_);
  auto it = conns_.find(c);
  if (it != conns_.end()) {
    keep = std::move(it->second);
    conns_.erase(it);
  }
  pending_.remove(c);
}

// The caller holds mu_ for writing. The connection stays in conns_ and is only returned, because
// Close calls forget, which takes mu_ again; the caller closes it once the lock is released.
std::shared_ptr<Conn> Server::dropPending() {
  if (pending_.empty()) return nullptr;
  Conn* oldest = pending_.front();
  pending_.pop_front();
  auto it = conns_.find(oldest);
  return it == conns_.end() ? nullptr : it->second;
}

base::Error Server::Serve(Listener& ln) {
  for (;;) {
    auto accepted = ln.Accept();
    if (!accepted.ok()) return accepted.error();
    const int fd = *accepted;

    std::shared_ptr<Conn> evicted;
    size_t open = 0;
    {
      base::WriterLock lk(mu_);
      if (pending_.size() >= static_cast<size_t>(maxPending())) evicted = dropPending();
      open = conns_.size();
    }
    if (evicted) {
      evicted->Close();
      base::ReaderLock lk(mu_);
      // Counted again because the eviction made room: with a maximum of 100 and 100 open, closing
      // one leaves 99, and the new client is let in.
      open = conns_.size();
    }
    if (open >= static_cast<size_t>(maxConns())) {
      Log.Printf("rpc: refusing a connection: {} clients are connected already", maxConns());
      ::close(fd);
      continue;
    }

    auto [pid, know] = PeerPID ? PeerPID(fd) : std::pair<int, bool>{0, false};
    // The closer only shuts the socket down, which ends reads and writes but keeps the
    // descriptor's number taken. The thread below closes it after Serve has joined the writer, so
    // neither thread can touch a number already reused for another file.
    std::shared_ptr<OpenedConn> opened =
        OpenConn(fd, fd, [fd] { ::shutdown(fd, SHUT_RDWR); }, false, pid, know);
    std::thread([opened, fd]() mutable {
      opened->Serve();
      opened.reset();
      ::close(fd);
    }).detach();
  }
}

void Server::ServeStdio() { ServeConn(STDIN_FILENO, STDOUT_FILENO, nullptr, true); }

std::unique_ptr<OpenedConn> Server::OpenConn(int rfd, int wfd, std::function<void()> closer, bool trusted,
                                             int peerPid, bool peerKnow) {
  std::shared_ptr<Conn> c = newConn(std::move(closer), trusted, peerPid, peerKnow);
  // The writer runs from here on with its own reference to the Conn, so events broadcast to a
  // trusted connection go out even before Serve is called.
  std::thread writer([c, wfd] { c->writerLoop(wfd); });
  return std::unique_ptr<OpenedConn>(new OpenedConn(shared_from_this(), std::move(c), rfd, std::move(writer)));
}

std::unique_ptr<OpenedConn> Server::OpenStdio() { return OpenConn(STDIN_FILENO, STDOUT_FILENO, nullptr, true); }

OpenedConn::OpenedConn(std::shared_ptr<Server> srv, std::shared_ptr<Conn> c, int rfd, std::thread writer)
    : srv_(std::move(srv)), c_(std::move(c)), rfd_(rfd), writer_(std::move(writer)) {}

// Without a Serve call the writer is still running. Close makes its PopAll return so that it can
// be joined; destroying a joinable std::thread would end the process.
OpenedConn::~OpenedConn() {
  if (served_) return;
  c_->Close();
  if (writer_.joinable()) writer_.join();
}

void OpenedConn::Serve() {
  if (served_) return;
  served_ = true;
  srv_->serveOpened(c_, rfd_, writer_);
}

void Server::ServeConn(int rfd, int wfd, std::function<void()> closer, bool trusted, int peerPid,
                       bool peerKnow) {
  OpenConn(rfd, wfd, std::move(closer), trusted, peerPid, peerKnow)->Serve();
}

void Server::serveOpened(const std::shared_ptr<Conn>& c, int rfd, std::thread& writer) {
  const bool trusted = c->trusted_;
  base::ContextPtr timer_ctx;
  base::CancelFunc timer_cancel;
  base::DoneRegistration timer_reg;
  if (!trusted) {
    {
      base::MutexLock lk(c->slotMu_);
      // Filled in before readLoop starts, since acquireSlot would otherwise wait on a count of
      // zero. Trusted connections skip slots altogether.
      c->slotsFree_ = maxInFlight();
    }
    auto [tctx, tcancel] = base::WithTimeout(c->ctx_, preAuthTimeout());
    timer_ctx = tctx;
    timer_cancel = tcancel;
    // Weak references, so that a pending timeout keeps neither the connection nor its timer
    // context alive.
    std::weak_ptr<Conn> weak = c;
    std::weak_ptr<base::Context> weak_timer = tctx;
    base::Duration timeout = preAuthTimeout();
    timer_reg = tctx->OnDone([this, weak, weak_timer, timeout] {
      auto t = weak_timer.lock();
      auto conn = weak.lock();
      // The context also becomes done when it is cancelled, as it is when the connection closes;
      // only a passed deadline counts as a timeout.
      if (!t || !conn || !base::Is(t->Err(), base::ErrDeadlineExceeded)) return;
      if (conn->Closed() || conn->Authed()) return;
      Log.Printf("rpc: closing a connection that did not authenticate in {}",
                 base::FormatDuration(timeout));
      conn->Close();
    });
  }

  const ReadEnd end = readLoop(c, rfd);

  // The app's end of standard input: what it sent before is carried out and
  // answered (within kFinishReadTimeout) before the connection closes and
  // the engine is told to stop. A client closed for sending too many
  // requests before authenticating still gets the answers it was given.
  const bool finish = trusted || end == ReadEnd::kTooManyCalls;
  if (finish && !c->Closed()) c->finishRead(std::chrono::steady_clock::now() + kFinishReadTimeout);
  c->Close();
  if (trusted && OnShutdown) OnShutdown();
  timer_reg.Reset();
  if (timer_cancel) timer_cancel();
  // Close above has already ended the writer's waits, in PopAll as well as in WriteAll, so this
  // join does not depend on the client reading.
  writer.join();
}

Server::ReadEnd Server::readLoop(const std::shared_ptr<Conn>& c, int rfd) {
  LineReader rd(rfd, c->wakeRd_);
  int unauthed_requests = 0;
  for (;;) {
    // auth is handled on this same thread, so the line right after a successful one is already
    // read under the larger limit.
    const bool authed = c->Authed();
    const size_t limit = authed ? kAuthedLineLimit : kPreAuthLineLimit;
    LineReader::Status st = rd.Next(limit);
    if (st == LineReader::Status::kTooLong) {
      if (authed) {
        Log.Printf("rpc: closing a connection that sent a line over {} bytes", limit);
      } else {
        Log.Printf("rpc: closing an unauthenticated connection that sent a line over {} bytes", limit);
      }
      return ReadEnd::kStopped;
    }
    if (st == LineReader::Status::kFailed || st == LineReader::Status::kClosed) return ReadEnd::kStopped;

    std::string_view line = rd.line();
    Request req;
    if (!line.empty() && decodeRequest(line, req)) {
      if (authed && !isOpenMethod(req.method)) {
        const bool slotted = !c->trusted_;
        // The slot is taken before the request is counted, so a connection closed during the wait
        // leaves no count to undo.
        if (slotted && !c->acquireSlot()) return ReadEnd::kStopped;  // closed while waiting: dropped
        c->beginRequest();
        bool queued = executor().Submit([this, c, req = std::move(req), slotted] {
          // A reply that finds the queue full does not keep this thread (it
          // is shared by every connection): it is parked, and its request
          // ends, slot and all, when the writer lets it in.
          Line line = answer(c, req);
          if (line && c->parkReply(std::move(line))) return;
          c->endRequest();
          if (slotted) c->releaseSlot();
        });
        // The executor was closed and dropped the task, so the count and the slot taken above are
        // given back here. The request gets no answer.
        if (!queued) {
          c->endRequest();
          if (slotted) c->releaseSlot();
        }
      } else if (authed) {
        // The open methods answer at once; they run right here.
        c->beginRequest();
        // Counted as in flight around this call, so that the finishRead started by a shutdown
        // request waits until the answer to it is queued.
        dispatch(c, req);
        c->endRequest();
      } else {
        // Only lines that decode as requests count; empty and malformed ones are skipped. The
        // request that passes the bound is not carried out.
        if (++unauthed_requests > kMaxPreAuthRequests) {
          Log.Printf("rpc: closing a connection that sent {} requests without authenticating",
                     kMaxPreAuthRequests);
          return ReadEnd::kTooManyCalls;
        }
        // Methods other than the open ones are refused inside call. The answer is queued before
        // the next line is read, so finishRead finds it there without any in-flight count.
        dispatch(c, req);
      }
    }
    // Checked after the line is handled, because kEnd may carry a last request that had no line
    // feed.
    if (st == LineReader::Status::kEnd || c->Closed()) return ReadEnd::kStopped;
  }
}

void Server::dispatch(const std::shared_ptr<Conn>& c, const Request& req) {
  if (Line line = answer(c, req)) c->pushReply(std::move(line));
}

Line Server::answer(const std::shared_ptr<Conn>& c, const Request& req) {
  // Missing params become an empty object, so handlers can parse them without a special case.
  std::string_view params = req.params.empty() ? std::string_view("{}") : std::string_view(req.params);
  try {
    base::Result<Reply> res = call(c, req, params);
    return replyLine(c, req, res);
  } catch (const std::exception& e) {
    // Only the reply path itself can get here (say, out of memory).
    Log.Printf("rpc: cannot answer {}: {}", req.method, e.what());
  }
  return nullptr;
}

// Tries the open methods first, then requires authentication, and only then looks the name up, so
// a client that has not authenticated cannot learn which methods exist.
base::Result<Reply> Server::call(const std::shared_ptr<Conn>& c, const Request& req,
                                 std::string_view params) {
  bool handled = false;
  base::Result<Reply> open = openMethod(c, req.method, params, &handled);
  if (handled) return open;
  if (!c->Authed()) return Errorf("AUTH", "authenticate first");
  Method m;  // the copy keeps the method's owner alive during the call
  {
    base::ReaderLock lk(mu_);
    auto it = methods_.find(req.method);
    if (it == methods_.end()) return Errorf("UNKNOWN_METHOD", "unknown method {}", req.method);
    m = it->second;
  }
  const Handler& h = m.handler;
  std::string what;
  // An exception from a handler becomes an INTERNAL error for this one request; the thread and the
  // connection carry on.
  try {
    return h(c->ctx_, *c, params);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  Log.Printf("panic in {}: {}\n{}", req.method, what, stackTrace());
  return Errorf("INTERNAL", "internal error in {}: {}", req.method, what);
}

Reply Server::hello() const {
  if (Info) return Info();
  return Reply::FromJSON("{}");
}

Line Server::replyLine(const std::shared_ptr<Conn>& c, const Request& req, const base::Result<Reply>& res) {
  if (!req.has_id || c->Closed()) return nullptr;
  std::string line;
  line.reserve(req.id.size() + 32);
  // The id is inserted unquoted because it is already JSON text. A ping with id 7 gives
  // {"id":7,"result":"pong"}, and a failed request gives "result":null followed by an "error"
  // member.
  line.append("{\"id\":").append(req.id).append(",\"result\":");
  if (res.ok() && !res->encode_error()) {
    std::string_view json = res->json();
    line.append(json);
  } else if (res.ok()) {
    line.append("null,\"error\":");
    appendError(line, Error{"INTERNAL",
                            "could not encode the result: " + res->encode_error().message(), ""});
  } else {
    line.append("null,\"error\":");
    appendError(line, ToWire(res.error()));
  }
  line.append("}\n");
  return std::make_shared<const std::string>(std::move(line));
}

void Server::BroadcastJSON(std::string_view event, std::string_view data_json) {
  std::string text;
  text.reserve(event.size() + data_json.size() + 24);
  text.append("{\"event\":");
  base::json::AppendQuoted(text, event);
  text.append(",\"data\":");
  text.append(data_json.empty() ? std::string_view("null") : data_json);
  text.append("}\n");
  // Encoded once and shared: the queues hold pointers to this one string, however many clients
  // there are.
  auto line = std::make_shared<const std::string>(std::move(text));

  // The references keep the connections alive after the lock is released, so pushing to many
  // queues does not hold up threads that need mu_.
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    base::ReaderLock lk(mu_);
    snapshot.reserve(conns_.size());
    for (const auto& [p, c] : conns_) snapshot.push_back(c);
  }
  std::vector<std::shared_ptr<Conn>> wake;
  for (auto& c : snapshot) {
    if (c->Closed() || !c->Authed()) continue;
    // Does not wait: a connection whose queue is full misses this event, while the others still
    // get it.
    if (c->out_.TryPush(line) == OutQueue::Offer::kQueuedWakeWriter) wake.push_back(std::move(c));
  }
  // Waking a sleeping writer is a system call; with many connections those
  // add up, so they are made on the waker thread rather than by the caller
  // (usually the engine's tick). That thread runs nothing else, so the wake
  // never waits behind request handlers.
  if (!wake.empty()) {
    waker_->Submit([wake = std::move(wake)] {
      for (const auto& c : wake) c->out_.Wake();
    });
  }
}

int Server::Clients() const {
  base::ReaderLock lk(mu_);
  int n = 0;
  for (const auto& [p, c] : conns_) {
    // Takes a connection's mu_ while holding the server's. Code that holds a connection's mu_ must
    // therefore not lock the server's, or the two could deadlock; auth releases the first before
    // it takes the second.
    base::MutexLock clk(c->mu_);
    if (c->authed_) ++n;
  }
  return n;
}

}  // namespace rr::rpc

// ---------------------------------------------------------------------------
// Methods that work before authentication.

namespace rr::rpc {

namespace {

// Params of the open methods. Members that cannot be read count as empty.
struct OpenParams {
  std::string nonce;
  std::string token;
  std::string proof;
  long long pid = 0;
};

OpenParams readOpenParams(std::string_view raw) {
  OpenParams p;
  auto members = base::json::ScanObject(raw);
  if (!members.ok()) return p;
  for (const auto& m : *members) {
    // Decoded into a temporary, so a member that fails to decode leaves the field in p as it was.
    std::string s;
    if (base::EqualFold(m.name, "nonce")) {
      if (!base::json::Decode(m.raw, s)) p.nonce = std::move(s);
    } else if (base::EqualFold(m.name, "token")) {
      if (!base::json::Decode(m.raw, s)) p.token = std::move(s);
    } else if (base::EqualFold(m.name, "proof")) {
      if (!base::json::Decode(m.raw, s)) p.proof = std::move(s);
    } else if (base::EqualFold(m.name, "pid")) {
      long long pid = 0;
      if (!base::json::Decode(m.raw, pid)) p.pid = pid;
    }
  }
  return p;
}

struct ChallengeReply {
  std::string nonce;
  std::string proof;
  static constexpr auto JsonFields() {
    namespace j = rr::base::json;
    return std::make_tuple(j::Field("nonce", &ChallengeReply::nonce),
                           j::Field("proof", &ChallengeReply::proof));
  }
};

constexpr std::string_view kNoTokenMessage =
    "not allowed: the service has no token (reinstall the service from the app)";
constexpr std::string_view kTokenMismatchMessage =
    "not allowed: the service token does not match (reinstall the service from the app)";

}  // namespace

// Sets *handled to true at the start, so each return inside a branch counts as the final answer,
// errors included. Only falling through to the end clears it and sends call on to the registered
// methods.
base::Result<Reply> Server::openMethod(const std::shared_ptr<Conn>& c, std::string_view method,
                                       std::string_view params, bool* handled) {
  *handled = true;
  if (method == "hello") return hello();
  if (method == "ping") return Reply::FromJSON("\"pong\"");
  if (method == "shutdown") {
    if (!c->trusted_) return Errorf("FORBIDDEN", "shutdown is only allowed for the app's own engine");
    if (OnShutdown) {
      // The stop waits until the requests read before this one, and this
      // answer, are carried out and written (within kFinishReadTimeout): the
      // app must not lose a change it sent just before, nor the answer.
      std::thread([self = shared_from_this(), c] {
        // Waiting on the calling thread instead would wait for the shutdown request itself, which
        // stays in flight until this method has returned, and so would last until the deadline.
        c->finishRead(std::chrono::steady_clock::now() + kFinishReadTimeout);
        self->OnShutdown();
      }).detach();
    }
    return Reply::FromJSON("true");
  }
  if (method == "auth.challenge") {
    std::string token = Token ? Token() : std::string();
    if (token.empty()) return Errorf("AUTH", "{}", kNoTokenMessage);
    OpenParams p = readOpenParams(params);
    if (!ValidClientNonce(p.nonce)) {
      return Errorf("BAD_PARAMS", "auth.challenge needs a nonce of 32 to 128 hex digits");
    }
    std::string nonce_s = NewServerNonce();
    {
      base::MutexLock lk(c->mu_);
      // A new challenge overwrites the previous pair, so only the latest one can be answered.
      c->nonceC_ = p.nonce;
      c->nonceS_ = nonce_s;
    }
    return Reply::Of(ChallengeReply{nonce_s, ServerProof(token, p.nonce, nonce_s)});
  }
  if (method == "auth") {
    std::string token = Token ? Token() : std::string();
    bool ok = false;
    if (c->trusted_) {
      ok = true;
    } else if (!token.empty()) {
      OpenParams p = readOpenParams(params);
      if (!p.proof.empty()) {
        std::string nonce_c, nonce_s;
        {
          base::MutexLock lk(c->mu_);
          // Taking the nonces out makes a challenge good for one attempt. After a wrong proof the
          // client has to ask for a new one.
          nonce_c = std::exchange(c->nonceC_, std::string());
          nonce_s = std::exchange(c->nonceS_, std::string());
        }
        if (nonce_s.empty()) return Errorf("AUTH", "not allowed: call auth.challenge first");
        // The claimed pid is also part of the proof, so both must fit: a peer known as 500 that
        // claims 400 is refused here, and claiming 500 with a proof made for 400 fails the
        // comparison below.
        if (c->peerKnow_ && c->peerPid_ != p.pid) {
          Log.Printf("rpc: auth from pid {} claimed pid {} (a relayed proof?); refused", c->peerPid_, p.pid);
          return Errorf("AUTH", "not allowed: the proof was made for another process");
        }
        ok = ConstantTimeEqual(p.proof, ClientProof(token, nonce_c, nonce_s, p.pid));
      } else {
        ok = ConstantTimeEqual(p.token, token);
      }
    }
    if (!ok) return Errorf("AUTH", "{}", kTokenMismatchMessage);
    {
      base::MutexLock lk(c->mu_);
      c->authed_ = true;
    }
    {
      base::WriterLock lk(mu_);
      // Once off this list, the connection can no longer be evicted to make room for newcomers.
      pending_.remove(c.get());
    }
    return hello();
  }
  *handled = false;
  return Reply();
}

}  // namespace rr::rpc
