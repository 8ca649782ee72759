// Wall-clock instants, durations and clocks.
//
// Time is a value: an instant (Unix seconds + nanoseconds) together with the
// UTC offset it is shown in. The zero value is 0001-01-01T00:00:00Z. Local
// time follows the process's TZ through localtime_r/mktime (call tzset()
// after changing TZ).
//
// Thread safety: Time is a plain value. SystemClock() is safe from any
// thread; FakeClock is internally locked and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace rr::base {

using Duration = std::chrono::nanoseconds;

// Calendar fields of a Time in its own offset.
struct Civil {
  int year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday .. 6 = Saturday
  int yday = 1;     // 1..366
};

// Proleptic Gregorian calendar arithmetic on day numbers (days since
// 1970-01-01), exact for every year an int64_t holds.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);
bool IsLeap(int64_t y);
// Days in month m (1..12) of year y.
int DaysIn(int64_t y, int m);

struct Time {
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;         // 0..999999999
  int32_t offset = 0;       // seconds east of UTC used for display

  // The current time, in local time.
  static Time Now();
  // The instant sec/nsec after the Unix epoch, in local time. nsec may be
  // outside 0..1e9 and is normalised.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  // The instant with the given calendar fields at the given UTC offset.
  static Time Date(int year, int month, int day, int hour, int minute, int second,
                   int nanosecond = 0, int offset_seconds = 0);
  // The given local calendar time (TZ rules, DST resolved by mktime).
  static Time LocalDate(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0);

  int64_t Unix() const { return sec; }
  // Clamped to the int64 range (years 1678..2262 fit).
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec; }
  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }

  // this - other, clamped to the range of Duration like Go's Sub.
  Duration Sub(const Time& other) const;
  Time Add(Duration d) const;
  bool Before(const Time& other) const { return sec < other.sec || (sec == other.sec && nsec < other.nsec); }
  bool After(const Time& other) const { return other.Before(*this); }
  // Same instant, whatever the offsets.
  bool Equal(const Time& other) const { return sec == other.sec && nsec == other.nsec; }
  // Same instant and same offset.
  bool operator==(const Time& other) const = default;

  Time Local() const;
  Time UTC() const { Time t = *this; t.offset = 0; return t; }
  Time In(int offset_seconds) const { Time t = *this; t.offset = offset_seconds; return t; }

  // Calendar fields in this time's own offset.
  Civil Calendar() const;

  // RFC 3339 with as many fractional-second digits as needed (none when the
  // nanoseconds are zero) and "Z" or "+hh:mm".
  std::string ToRFC3339() const;
  // Accepts "Z"/"z" or "+hh:mm"/"-hh:mm" and fractional seconds of any length.
  static Result<Time> ParseRFC3339(std::string_view text);

  // Local calendar helpers (TZ and DST aware).
  // The local date as "YYYY-MM-DD".
  std::string LocalDateString() const;
  // Midnight at the start of this instant's local day.
  Time StartOfLocalDay() const;
  // The same local wall-clock time `days` days later (or earlier).
  Time AddLocalDays(int days) const;
  // Midnight at the start of the local day named "YYYY-MM-DD".
  static Result<Time> ParseLocalDate(std::string_view text);
};

// Source of wall and monotonic time, so tests can substitute a fake.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual std::chrono::steady_clock::time_point Mono() const = 0;
};

// The process-wide real clock.
const Clock& SystemClock();

// A settable clock for tests. Advance moves both wall and monotonic time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Date(2024, 1, 15, 12, 0, 0));
  Time Now() const override;
  std::chrono::steady_clock::time_point Mono() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable Mutex mu_;  // a leaf lock
  Time now_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point mono_ GUARDED_BY(mu_);
};

}  // namespace rr::base
