/*
 * Carries calls and events over one line-based JSON stream. A reader thread splits the input into
 * lines and either queues an event or fills the slot in waiting_ that belongs to the answer's id;
 * Call makes that slot, writes the request and sleeps on cv_ until it is filled. mu_ guards the
 * slots, the events and broken_, while writeMu_ keeps requests from mixing on the wire. The first
 * failure is kept in broken_ and ends both waiting and later calls.
 */
#include "client/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "base/text.h"
#include "client/framing.h"

namespace rr::client {
namespace {

constexpr size_t kMaxEvents = 4096;

// A short, printable excerpt of a line for messages.
std::string Excerpt(std::string_view line) {
  std::string_view s = line.substr(0, 60);
  std::string q = base::Quote(s);
  if (line.size() > s.size()) q += "...";
  return q;
}

}  // namespace

Connection::Connection(std::unique_ptr<Transport> t) : t_(std::move(t)), what_(t_->Describe()) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  stopRd_ = p[0], stopWr_ = p[1];
  // Non-blocking at both ends: NextEvent reads until nothing is left, and Wake is called with mu_
  // held, where a full pipe would otherwise stall the connection.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  wakeRd_ = p[0], wakeWr_ = p[1];
  // Started last, because ReadLoop uses the stop pipe, t_ and what_ at once.
  reader_ = std::thread([this] { ReadLoop(); });
}

Connection::~Connection() {
  char c = 0;
  (void)!::write(stopWr_, &c, 1);
  // The reader uses the transport and the stop pipe, so it must have ended before either is
  // released.
  reader_.join();
  Fail(base::Error::New("the connection was closed"));
  t_.reset();
  for (int fd : {stopRd_, stopWr_, wakeRd_, wakeWr_}) ::close(fd);
}

void Connection::Wake() {
  char c = 0;
  (void)!::write(wakeWr_, &c, 1);  // a full pipe is awake enough
}

void Connection::Fail(base::Error why) {
  base::MutexLock lk(mu_);
  if (broken_) return;
  broken_ = std::move(why);
  for (auto& [id, slot] : waiting_) {
    // A slot that already holds its answer keeps it; just the empty ones get the failure.
    if (!slot) slot.emplace(broken_);
  }
  cv_.SignalAll();
  Wake();
}

base::Error Connection::Broken() const {
  base::MutexLock lk(mu_);
  return broken_;
}

void Connection::ReadLoop() {
  LineSplitter lines;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{t_->ReadFd(), POLLIN, 0}, {stopRd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Fail(base::Errorf("poll: {}", std::strerror(errno)));
      return;
    }
    // Tested before the input, so the destructor is not held up by an engine that keeps talking.
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(t_->ReadFd(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // A read of 0 is the end of the stream; bytes still held by the splitter then mean a line
      // was cut off.
      std::string why = n < 0 ? fmt::format("reading from {} failed: {}", what_, std::strerror(errno))
                              : (lines.Partial() > 0 ? what_ + " stopped in the middle of an answer"
                                                     : what_ + " closed the connection");
      std::string epitaph = t_->Epitaph();
      if (!epitaph.empty()) why += " (" + epitaph + ")";
      Fail(base::Error::New(why));
      return;
    }
    lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
    for (;;) {
      auto next = lines.Next();
      if (!next.ok()) {
        Fail(next.error());
        return;
      }
      if (!*next) break;
      if ((*next)->empty()) continue;
      HandleLine(**next);
      if (Broken()) return;
    }
  }
}

void Connection::HandleLine(const std::string& line) {
  auto members = base::json::ScanObject(line);
  if (!members.ok()) {
    Fail(base::Errorf("{} answered something that is not a JSON object: {}", what_, Excerpt(line)));
    return;
  }
  std::string_view id_raw, result_raw, error_raw, data_raw;
  std::string event;
  bool has_event = false;
  for (const auto& m : *members) {
    if (base::EqualFold(m.name, "id")) id_raw = m.raw;
    else if (base::EqualFold(m.name, "result")) result_raw = m.raw;
    else if (base::EqualFold(m.name, "error")) error_raw = m.raw;
    else if (base::EqualFold(m.name, "data")) data_raw = m.raw;
    else if (base::EqualFold(m.name, "event")) {
      auto v = base::json::Parse(m.raw);
      if (v.ok() && v->is_string()) {
        event = v->get<std::string>();
        has_event = true;
      }
    }
  }
  // An event wins over an id on the same line, so such a line answers no call.
  if (has_event) {
    Event ev;
    ev.name = std::move(event);
    if (!data_raw.empty()) {
      auto v = base::json::Parse(data_raw);
      if (v.ok()) ev.data = std::move(*v);
    }
    base::MutexLock lk(mu_);
    // When nobody takes events, the queue stops growing at 4096 and loses its oldest.
    if (events_.size() >= kMaxEvents) events_.pop_front();
    events_.push_back(std::move(ev));
    cv_.SignalAll();
    Wake();
    return;
  }
  uint64_t id = 0;
  auto idv = base::json::Parse(id_raw.empty() ? std::string_view("null") : id_raw);
  if (!idv.ok() || !idv->is_number_unsigned()) return;  // not one of ours
  id = idv->get<uint64_t>();

  base::Result<Reply> reply = base::Error::New("no result");
  auto errv = base::json::Parse(error_raw.empty() ? std::string_view("null") : error_raw);
  if (errv.ok() && errv->is_object()) {
    std::string code = errv->value("code", std::string());
    std::string message = errv->value("message", std::string());
    std::string hint = errv->value("hint", std::string());
    if (message.empty()) message = "the engine reported an error without a message";
    reply = code.empty() ? base::Error::New(message) : base::Error::WithCode(code, message, hint);
  } else {
    auto v = base::json::Parse(result_raw.empty() ? std::string_view("null") : result_raw);
    if (!v.ok()) {
      Fail(base::Errorf("{} answered a result that is not JSON: {}", what_, Excerpt(result_raw)));
      return;
    }
    // Keeps the raw text beside the parsed value. A missing result counts as null, which is a
    // successful answer.
    reply = Reply{std::string(result_raw.empty() ? "null" : result_raw), std::move(*v)};
  }
  base::MutexLock lk(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end() || it->second) return;  // late or repeated answer
  it->second.emplace(std::move(reply));
  cv_.SignalAll();
}

base::Error Connection::WriteAll(std::string_view bytes, Clock::time_point deadline) {
  const int fd = t_->WriteFd();
  size_t off = 0;
  while (off < bytes.size()) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Errorf("{} does not read its input", what_);
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A timed-out poll returns 0 and goes back to the deadline test, which produces the error.
    if (r <= 0) continue;
    const ssize_t n = WriteNow(fd, bytes.substr(off));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Errorf("{} went away ({})", what_, std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Result<Reply> Connection::Call(std::string_view method, std::string_view params_json, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  uint64_t id = 0;
  {
    base::MutexLock lk(mu_);
    if (broken_) return broken_;
    id = nextId_++;
    // The slot must exist before the request is written: HandleLine would find no id for a quick
    // answer and drop it, leaving this call to time out.
    waiting_.emplace(id, std::nullopt);
  }
  std::string line = fmt::format("{{\"id\":{},\"method\":", id);
  // The method is quoted here, but params_json goes in as it stands, so it must be valid JSON
  // without a raw newline, which would end the request early.
  base::json::AppendQuoted(line, method);
  if (!params_json.empty()) line.append(",\"params\":").append(params_json);
  line.append("}\n");
  base::Error werr;
  {
    base::MutexLock wl(writeMu_);
    werr = WriteAll(line, deadline);
  }
  base::MutexLock lk(mu_);
  if (werr) {
    // An engine that has gone shows it on both sides; what its output's
    // end says (how it ended, its last words) is the better reason.
    const auto until = std::min(deadline, Clock::now() + std::chrono::seconds(2));
    while (broken_.ok()) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
    // No better reason came. The request may be half written, so the whole connection is failed,
    // not this call alone. Fail takes mu_ itself, hence the unlock around it.
    if (!broken_) {
      lk.Unlock();
      Fail(werr);
      lk.Lock();
    }
  }
  while (!waiting_[id].has_value()) {
    if (!cv_.WaitUntil(mu_, deadline)) break;
  }
  auto slot = std::move(waiting_[id]);
  // With the id gone, HandleLine ignores an answer that comes after the timeout.
  waiting_.erase(id);
  if (!slot) {
    return base::Errorf("{} did not answer {} within {}", what_, method, base::FormatDuration(timeout));
  }
  return std::move(*slot);
}

std::optional<Event> Connection::NextEvent(milliseconds timeout) {
  base::MutexLock lk(mu_);
  if (timeout.count() > 0) {
    const auto until = Clock::now() + timeout;
    while (events_.empty() && !broken_) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
  }
  char buf[256];
  // HandleLine and Fail call Wake with mu_ held, so neither can slip a wake-up in between this
  // drain and the look at the queue.
  while (::read(wakeRd_, buf, sizeof buf) > 0) {
  }
  if (events_.empty()) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  // With three events queued, this call takes one, and the two left need a new byte in the drained
  // pipe to keep it readable.
  if (!events_.empty() || broken_) Wake();
  return ev;
}

}  // namespace rr::client
