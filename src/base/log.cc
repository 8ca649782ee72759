/*
 * Builds stamped lines and hands them to a shared destination, either a file descriptor or a
 * buffer in memory. Print assembles the whole line in a local string first, so the sink's lock
 * covers just the output or append. The stamp is taken before that lock, so lines from several
 * threads may land slightly out of time order. A null sink stands for the logger that drops
 * everything.
 */
#include "base/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "base/mutex.h"

namespace rr::base {

class Logger::Sink {
 public:
  virtual ~Sink() = default;
  // Writes one complete line (newline included).
  virtual void WriteLine(const std::string& line) = 0;
  virtual std::string Text() const { return {}; }
};

namespace {

class FdSink : public Logger::Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(const std::string& line) override {
    // The lock keeps a line whole even when the kernel takes it in pieces
    // (a full pipe, a signal): the loop finishes it before anyone else writes.
    MutexLock lk(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to report a failing log
      }
      // A short write moves past the bytes already taken: 10 of 25 written leaves 15 for the next
      // round.
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  // Lock order: a leaf; held for a whole line's writes.
  Mutex mu_;
};

class CaptureSink : public Logger::Sink {
 public:
  void WriteLine(const std::string& line) override {
    MutexLock lk(mu_);
    text_ += line;
  }
  std::string Text() const override {
    MutexLock lk(mu_);
    return text_;
  }

 private:
  // Lock order: a leaf.
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace

Logger::Logger() = default;

Logger Logger::Engine(int fd) { return ToFd(fd, Stamp::kMicros); }
Logger Logger::Plain(int fd) { return ToFd(fd, Stamp::kSeconds); }
Logger Logger::ToFd(int fd, Stamp stamp) { return Logger(std::make_shared<FdSink>(fd), stamp); }
Logger Logger::Capture(Stamp stamp) { return Logger(std::make_shared<CaptureSink>(), stamp); }
Logger Logger::Discard() { return Logger(); }

void Logger::Print(std::string_view msg) const {
  if (!sink_) return;
  std::string line = FormatStamp(stamp_);
  line.reserve(line.size() + msg.size() + 1);
  line.append(msg);
  // The empty check comes first because back() is undefined on an empty string; an empty message
  // without a stamp becomes a bare newline.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  sink_->WriteLine(line);
}

std::vector<std::string> Logger::Lines() const {
  std::vector<std::string> out;
  std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A tail without a newline still counts as a line: "a\n\nb" gives "a", "" and "b", while a
    // final newline adds no empty entry.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string Logger::Text() const { return sink_ ? sink_->Text() : std::string(); }

std::string FormatStampAt(Logger::Stamp stamp, int64_t unix_sec, int64_t micros) {
  if (stamp == Logger::Stamp::kNone) return {};
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  localtime_r(&t, &tm);
  if (stamp == Logger::Stamp::kSeconds) {
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string FormatStamp(Logger::Stamp stamp) {
  if (stamp == Logger::Stamp::kNone) return {};
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Whole microseconds, rounded down: 1,234,567 ns becomes 1234 and prints as .001234.
  return FormatStampAt(stamp, ts.tv_sec, ts.tv_nsec / 1000);
}

LogFunc MakeLevelLog(const Logger& log) {
  // Capturing a copy keeps the sink alive for as long as the returned function exists.
  return [log](std::string_view level, std::string_view message) {
    log.Printf("[{}] {}", level, message);
  };
}

LogFunc DiscardLog() {
  return [](std::string_view, std::string_view) {};
}

}  // namespace rr::base
