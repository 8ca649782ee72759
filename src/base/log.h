// Line logger. Every line is written with a single write(2) call (under a
// lock for the whole line), so lines from several threads never interleave.
//
//   Logger log = Logger::Engine(STDERR_FILENO);
//   log.Printf("listening on {}", path);
//   LogFunc lf = MakeLevelLog(log);   // lf("warn", "x") -> "[warn] x"
//
// A Logger is a cheap handle: copies share the same destination. All members
// may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rr::base {

class Logger {
 public:
  // What each line starts with.
  enum class Stamp {
    kNone,     // nothing
    kSeconds,  // "2006/01/02 15:04:05 " (local time)
    kMicros,   // "2006/01/02 15:04:05.000000 " (local time)
  };

  // The engine's logger: microsecond stamps, written to `fd`.
  static Logger Engine(int fd);
  // Second stamps, written to `fd`.
  static Logger Plain(int fd);
  // Any stamp, written to `fd`. The fd is not closed by the logger.
  static Logger ToFd(int fd, Stamp stamp);
  // Collects lines in memory (no stamp unless asked), for tests; read them
  // back with Lines()/Text().
  static Logger Capture(Stamp stamp = Stamp::kNone);
  // Drops everything.
  static Logger Discard();

  // A logger that drops everything (same as Discard()).
  Logger();

  // Writes one line: stamp, `msg`, and a newline unless `msg` ends with one.
  void Print(std::string_view msg) const;

  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

  // Lines written so far, without their newlines (capture loggers only;
  // empty otherwise).
  std::vector<std::string> Lines() const;
  // Everything written so far, newlines included (capture loggers only).
  std::string Text() const;

  class Sink;

 private:
  Logger(std::shared_ptr<Sink> sink, Stamp stamp) : sink_(std::move(sink)), stamp_(stamp) {}
  std::shared_ptr<Sink> sink_;
  Stamp stamp_ = Stamp::kNone;
};

// The stamp text for the current local time ("" for kNone); exposed for tests.
std::string FormatStamp(Logger::Stamp stamp);
// The stamp text for a given wall-clock instant (seconds, microseconds since
// the Unix epoch), in local time.
std::string FormatStampAt(Logger::Stamp stamp, int64_t unix_sec, int64_t micros);

// The engine's logging hook: (level, message), levels "debug", "info",
// "warn", "error".
using LogFunc = std::function<void(std::string_view level, std::string_view message)>;

// A LogFunc printing "[level] message" lines to (a copy of) `log`.
LogFunc MakeLevelLog(const Logger& log);
// A LogFunc that drops everything.
LogFunc DiscardLog();

// Formats with fmt and calls `log` when it is set.
template <class... Args>
void Logf(const LogFunc& log, std::string_view level, fmt::format_string<Args...> f,
          Args&&... args) {
  if (log) log(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace rr::base
