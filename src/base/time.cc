/*
 * Converts between instants, calendar fields and text, and supplies a real clock and a settable
 * one. A Time is a count of seconds since 1970 in UTC, nanoseconds kept in 0 to 999999999, and a
 * UTC offset that Calendar adds to get its fields. Date and Calendar use plain day arithmetic, and
 * the RFC 3339 functions build on them. The local-day functions go through localtime_r and mktime
 * instead, because the length of a local day depends on the zone's rules.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/text.h"

namespace rr::base {

// Counts years from March, so that the leap day is the last day of a year, in eras of 400 years or
// 146097 days. The final constant moves day zero to 1970-01-01: that date has era 4, yoe 369, doy
// 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next civil year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, as it indexes the table; the parsers below test the month before they call
  // this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

namespace {

constexpr int64_t kNanos = 1000000000;

int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // The offset is the one in force at that instant, so it can differ between summer and winter.
  // When the conversion fails, UTC is used.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

bool LocalTm(int64_t sec, struct tm* tm) {
  time_t t = static_cast<time_t>(sec);
  return localtime_r(&t, tm) != nullptr;
}

// Local time from calendar fields; mktime normalises out-of-range fields and
// resolves DST itself.
Time FromLocalTm(struct tm tm, int32_t nsec) {
  // -1 makes mktime work out daylight saving for the new fields. A flag left over from localtime_r
  // could be wrong after the day or hour changed and would shift the result.
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  return Time::FromUnix(static_cast<int64_t>(t), nsec);
}

bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  // Exactly n digits are wanted, with no sign or blank accepted, and *out is written only on
  // success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanos) {
    // The quotient truncates towards zero, so a negative remainder borrows one second: sec 0 with
    // nsec -1 becomes sec -1 with nsec 999999999.
    int64_t carry = nsec / kNanos;
    nsec -= carry * kNanos;
    sec += carry;
    if (nsec < 0) {
      nsec += kNanos;
      sec--;
    }
  }
  Time t;
  t.sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = LocalOffset(sec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

Time Time::Date(int year, int month, int day, int hour, int minute, int second, int nanosecond,
                int offset_seconds) {
  // Normalise the month first so DaysFromCivil sees 1..12; days, hours and
  // so on may overflow and are carried by plain arithmetic.
  int64_t y = year;
  int64_t m = month - 1;
  // Months carry into the year in both directions: month 14 is February of the next year, and
  // month 0 is December of the previous one.
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (day - 1);
  // The fields are wall time at the given offset, so subtracting it gives UTC: 12:00 with offset
  // 7200 is 10:00 UTC.
  int64_t sec = days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  Time t;
  t.sec = sec;
  t.nsec = 0;
  t.offset = offset_seconds;
  int64_t ns = nanosecond;
  t.sec += ns >= 0 ? ns / kNanos : (ns - kNanos + 1) / kNanos;
  t.nsec = static_cast<int32_t>(((ns % kNanos) + kNanos) % kNanos);
  return t;
}

Time Time::LocalDate(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return FromLocalTm(tm, 0);
}

namespace {

// a * 1e9 + b clamped to the int64 range.
int64_t SaturatingNanos(__int128 secs, __int128 nanos) {
  // 128 bits hold the product and the sum, so clamping happens on the exact value.
  __int128 v = secs * kNanos + nanos;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t Time::UnixNano() const { return SaturatingNanos(sec, nsec); }

Duration Time::Sub(const Time& other) const {
  // The seconds are widened before subtracting, so that far-apart times cannot overflow. A
  // negative nanosecond difference needs no borrow: 5.2 s minus 3.7 s is 2 s - 500000000 ns = 1.5
  // s.
  return Duration(SaturatingNanos(__int128{sec} - other.sec, int64_t{nsec} - other.nsec));
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t ns = d.count();
  t.sec += ns / kNanos;
  // The remainder has the sign of d, so n lies between -999999999 and 1999999998 and one carry or
  // borrow is enough. The offset is kept even across a daylight saving change; Local() looks it up
  // again.
  int64_t n = int64_t{nsec} + ns % kNanos;
  if (n < 0) {
    n += kNanos;
    t.sec--;
  } else if (n >= kNanos) {
    n -= kNanos;
    t.sec++;
  }
  t.nsec = static_cast<int32_t>(n);
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.offset = LocalOffset(sec);
  return t;
}

Civil Time::Calendar() const {
  int64_t s = sec + offset;
  // Rounds down so that times before 1970 fall on the right day: s = -1 gives day -1 and rem
  // 86399, which is 23:59:59.
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  Civil c;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec;
  // 1970-01-01 was a Thursday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  c.yday = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  return c;
}

std::string Time::ToRFC3339() const {
  // Written by hand: this runs for every time in every JSON document.
  Civil c = Calendar();
  char buf[40];
  char* p = buf;
  // Writes v zero-padded to a fixed width, filling from the right, and moves p past it.
  auto put = [&p](int v, int digits) {
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += digits;
  };
  int year = c.year;
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  if (year > 9999) {
    p += std::snprintf(p, 12, "%d", year);
  } else {
    put(year, 4);
  }
  *p++ = '-';
  put(c.month, 2);
  *p++ = '-';
  put(c.day, 2);
  *p++ = 'T';
  put(c.hour, 2);
  *p++ = ':';
  put(c.minute, 2);
  *p++ = ':';
  put(c.second, 2);
  if (nsec != 0) {
    *p++ = '.';
    int digits = 9;
    int frac = nsec;
    // Trailing zeros go, leading ones stay: 50000000 ns ends as frac 5 with digits 2 and is
    // written as ".05". The loop ends because nsec is not zero here.
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    put(frac, digits);
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    int off = offset / 60;  // whole minutes, like RFC 3339
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    put(off / 60 % 100, 2);
    *p++ = ':';
    put(off % 60, 2);
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Errorf("parsing time \"{}\": {}", s, why);
  };
  int year, month, day, hour, minute, second;
  // The order of the tests matters: the size is checked before any separator is indexed.
  if (!ParseDigits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !ParseDigits(s, 5, 2, &month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, &hour) || s[13] != ':' || !ParseDigits(s, 14, 2, &minute) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, &second)) {
    return bad("not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > DaysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, without rounding. Shorter fractions are scaled
      // up below, so ".5" becomes 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad("missing fractional digits");
    for (; digits < 9; ++digits) nsec *= 10;
  }
  if (i >= s.size()) return bad("missing time zone offset");
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // The bound on i + 3 is tested before the colon is read, so a short offset such as "+02" is an
    // error.
    if (!ParseDigits(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !ParseDigits(s, i + 4, 2, &om)) {
      return bad("bad time zone offset");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return bad("bad time zone offset");
  }
  if (i != s.size()) return bad("extra text after the time");
  return Date(year, month, day, hour, minute, second, static_cast<int>(nsec), offset);
}

std::string Time::LocalDateString() const {
  struct tm tm {};
  // The system's zone decides the date, not the stored offset; that is used only if the conversion
  // fails.
  if (!LocalTm(sec, &tm)) {
    Civil c = Calendar();
    return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Time Time::StartOfLocalDay() const {
  struct tm tm {};
  if (!LocalTm(sec, &tm)) return *this;
  // Resetting the clock fields and converting back finds midnight even on a day of 23 or 25 hours.
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return FromLocalTm(tm, 0);
}

Time Time::AddLocalDays(int days) const {
  struct tm tm {};
  if (!LocalTm(sec, &tm)) return Add(std::chrono::hours(24) * days);
  // Only the day field moves, so the wall clock time is kept across a daylight saving change.
  // mktime carries the overflow: 31 January plus 1 is day 32, or 1 February.
  tm.tm_mday += days;
  return FromLocalTm(tm, nsec);
}

Result<Time> Time::ParseLocalDate(std::string_view s) {
  int year, month, day;
  // The length test comes first and makes the fixed positions valid to index.
  if (s.size() != 10 || !ParseDigits(s, 0, 4, &year) || s[4] != '-' || !ParseDigits(s, 5, 2, &month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, &day) || month < 1 || month > 12 || day < 1 ||
      day > DaysIn(year, month)) {
    return Errorf("invalid date {}: want YYYY-MM-DD", Quote(s));
  }
  return LocalDate(year, month, day);
}

namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  std::chrono::steady_clock::time_point Mono() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  // The clock is never deleted, so the reference stays valid even while static objects are
  // destroyed at exit.
  static const RealClock* clock = new RealClock();
  return *clock;
}

FakeClock::FakeClock(Time start) : now_(start), mono_(std::chrono::steady_clock::time_point(std::chrono::hours(1))) {}

Time FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Mono() const {
  MutexLock lock(mu_);
  return mono_;
}

void FakeClock::Set(Time t) {
  MutexLock lock(mu_);
  // Only the wall time jumps; Mono is unaffected, as when a system's clock is adjusted.
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  // Both times move under one lock, but Now and Mono lock separately, so a reader calling both can
  // have an Advance fall between them.
  MutexLock lock(mu_);
  now_ = now_.Add(d);
  mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace rr::base
