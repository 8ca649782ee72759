/*
 * Checks a time value held as Unix seconds, nanoseconds and a zone offset, along with the clocks
 * that hand it out. Values are built from calendar fields, Unix numbers or text, then compared
 * through their RFC 3339 form or their parts. Formatting and parsing have their own tables, and a
 * round trip ties the two together. The tests of local days depend on the process-wide TZ
 * variable, so they run in a fixture that sets one rule and puts the old one back. The clock tests
 * come last, first the real clock and then one moved by hand.
 */
#include "base/time.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace rr::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroValue) {
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.ToRFC3339(), "0001-01-01T00:00:00Z");
  // Unix second 0 is in 1970, while the zero value is the first second of year 1, so a time at the
  // epoch counts as set.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // The zero instant in another offset is still zero.
  EXPECT_TRUE(t.In(3600).IsZero());
}

TEST(TimeTest, FormatRFC3339) {
  struct Case {
    Time t;
    const char* want;
  };
  // The fields are wall-clock time in the given offset, so 23:59:59 at -05:30 prints with the same
  // digits. Trailing zeros of the fraction are cut: 500000000 ns gives .5, 1000 ns gives .000001,
  // and 0 ns leaves out the point as well.
  const Case cases[] = {
      {Time::Date(2024, 3, 5, 7, 8, 9), "2024-03-05T07:08:09Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 500000000), "2024-03-05T07:08:09.5Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 123456789), "2024-03-05T07:08:09.123456789Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 1000), "2024-03-05T07:08:09.000001Z"},
      {Time::Date(2024, 3, 5, 7, 8, 9, 120, 3600), "2024-03-05T07:08:09.00000012+01:00"},
      {Time::Date(2024, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)), "2024-12-31T23:59:59-05:30"},
      {Time::Date(1969, 12, 31, 23, 59, 59, 999999999), "1969-12-31T23:59:59.999999999Z"},
      {Time::Date(2000, 2, 29, 0, 0, 0, 0, 14 * 3600), "2000-02-29T00:00:00+14:00"},
      {Time::FromUnix(1700000000, 250000000).UTC(), "2023-11-14T22:13:20.25Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.ToRFC3339(), c.want);
  }
}

TEST(TimeTest, ParseRFC3339) {
  struct Case {
    const char* in;
    int64_t unix_sec;
    int32_t nsec;
    int32_t offset;
  };
  // The wanted seconds are the instant in UTC, with the offset taken off: 23:13:20+01:00 and
  // 16:43:20-05:30 are both 22:13:20Z, which is 1700000000. The offset itself is kept beside it. A
  // lower-case t or z is accepted.
  const Case good[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2023-11-14T22:13:20.25Z", 1700000000, 250000000, 0},
      {"2023-11-14T23:13:20.25+01:00", 1700000000, 250000000, 3600},
      {"2023-11-14T16:43:20-05:30", 1700000000, 0, -(5 * 3600 + 30 * 60)},
      {"2023-11-14T22:13:20.1z", 1700000000, 100000000, 0},
      {"2023-11-14t22:13:20Z", 1700000000, 0, 0},
      {"2023-11-14T22:13:20.123456789Z", 1700000000, 123456789, 0},
      {"2023-11-14T22:13:20.123456789987Z", 1700000000, 123456789, 0},  // extra digits cut
      {"2023-11-14T22:13:20.000000001Z", 1700000000, 1, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
  };
  for (const Case& c : good) {
    Result<Time> t = Time::ParseRFC3339(c.in);
    // ASSERT rather than EXPECT, because the lines below read through the result.
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->sec, c.unix_sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
  }
  const char* bad[] = {
      "",
      "2023-11-14",
      "2023-11-14T22:13:20",        // no zone
      "2023-11-14 22:13:20Z",       // blank instead of T
      "2023-13-14T22:13:20Z",       // month
      "2023-02-29T22:13:20Z",       // not a leap year
      "2023-11-14T24:00:00Z",       // hour
      "2023-11-14T22:60:00Z",       // minute
      "2023-11-14T22:13:60Z",       // leap second
      "2023-11-14T22:13:20.Z",      // empty fraction
      "2023-11-14T22:13:20+0100",   // offset without colon
      "2023-11-14T22:13:20+24:00",  // offset range
      "2023-11-14T22:13:20Zjunk",
      "2023-1-14T22:13:20Z",
      "not a time at all",
  };
  for (const char* in : bad) {
    EXPECT_FALSE(Time::ParseRFC3339(in).ok()) << in;
  }
}

TEST(TimeTest, FormatParseRoundTrip) {
  const Time times[] = {
      Time::Date(2024, 7, 1, 12, 30, 0, 7, 7200),
      Time::Date(1999, 12, 31, 23, 59, 59, 999999999, -3600),
      Time::Date(2038, 1, 19, 3, 14, 8),
      Time(),
  };
  for (const Time& t : times) {
    Result<Time> back = Time::ParseRFC3339(t.ToRFC3339());
    ASSERT_TRUE(back.ok()) << t.ToRFC3339();
    // Equality covers the offset as well as the instant, so this also shows that +02:00 and -01:00
    // survive the text form.
    EXPECT_EQ(*back, t) << t.ToRFC3339();
  }
}

TEST(TimeTest, Arithmetic) {
  Time a = Time::FromUnix(100, 900000000);
  // 100.9 s + 0.2 s is 101.1 s: the nanoseconds pass one billion and carry into the seconds.
  Time b = a.Add(200ms);
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  // 101.1 s - 1.3 s is 99.8 s. The nanoseconds stay in 0..999999999, so going back borrows a
  // second instead of leaving a negative fraction.
  Time c = b.Add(-1300ms);
  EXPECT_EQ(c.Unix(), 99);
  EXPECT_EQ(c.Nanosecond(), 800000000);
  EXPECT_TRUE(c.Before(a));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.Before(a));
  EXPECT_EQ(a.UnixNano(), 100900000000);
  // Equal compares the instant alone; == also wants the same offset.
  EXPECT_TRUE(a.UTC().Equal(a.In(7200)));
  EXPECT_FALSE(a.UTC() == a.In(7200));

  Time n = Time::FromUnix(10, -1);  // normalised
  EXPECT_EQ(n.Unix(), 9);
  EXPECT_EQ(n.Nanosecond(), 999999999);
  // Rounding goes down, not towards zero: -1 ns is second -1 plus 999999999 ns.
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999999999);
  // 2500000000 ns is 2.5 s, so two whole seconds move over: 5 + 2 = 7.
  EXPECT_EQ(Time::FromUnix(5, 2500000000).Unix(), 7);

  // Differences beyond ~292 years saturate instead of overflowing.
  Time now = Time::FromUnix(1700000000);
  // Year 1 to 2023 is about 2000 years, far more than 64-bit nanoseconds can hold, so the sign of
  // the difference picks the end of the range.
  EXPECT_EQ(now.Sub(Time()), Duration::max());
  EXPECT_EQ(Time().Sub(now), Duration::min());
  EXPECT_EQ(Time().UnixNano(), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, Calendar) {
  // The fields are read in the value's own offset, so the hour is 13 and not the 12 it would be in
  // UTC.
  Civil c = Time::Date(2024, 2, 29, 13, 14, 15, 16, 3600).Calendar();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 13);
  EXPECT_EQ(c.minute, 14);
  EXPECT_EQ(c.second, 15);
  EXPECT_EQ(c.nanosecond, 16);
  EXPECT_EQ(c.weekday, 4);  // Thursday
  // Days of the year count from 1: 31 in January + 29 = 60.
  EXPECT_EQ(c.yday, 60);
  EXPECT_EQ(Time::Date(1970, 1, 1, 0, 0, 0).Calendar().weekday, 4);
  // Four days before Thursday (4) is 0. The day count is negative here, and the weekday must still
  // land in 0..6.
  EXPECT_EQ(Time::Date(1969, 12, 28, 0, 0, 0).Calendar().weekday, 0);  // Sunday before the epoch
  // Out-of-range fields carry like Go's time.Date.
  EXPECT_EQ(Time::Date(2024, 13, 1, 0, 0, 0).ToRFC3339(), "2025-01-01T00:00:00Z");
  // Day 0 of March is 29 February, and hour 24 then carries into 1 March.
  EXPECT_EQ(Time::Date(2024, 3, 0, 24, 0, 0).ToRFC3339(), "2024-03-01T00:00:00Z");
}

// Runs a test under a fixed TZ rule and restores the previous TZ.
class LocalTimeTest : public ::testing::Test {
 protected:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The rule
  // means UTC+1 (the sign is reversed in TZ), with summer time from the last Sunday of March to
  // the last Sunday of October at 03:00. tzset makes the C library read it.
  void SetUp() override {
    const char* old = getenv("TZ");
    hadTz_ = old != nullptr;
    if (hadTz_) oldTz_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // missing is removed again.
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(LocalTimeTest, OffsetsFollowDaylightSaving) {
  EXPECT_EQ(Time::Date(2024, 1, 15, 12, 0, 0).Local().ToRFC3339(), "2024-01-15T13:00:00+01:00");
  EXPECT_EQ(Time::Date(2024, 7, 15, 12, 0, 0).Local().ToRFC3339(), "2024-07-15T14:00:00+02:00");
  // FromUnix gives a time in the local zone, with the offset valid at that instant; November is
  // winter time, hence 3600.
  EXPECT_EQ(Time::FromUnix(1700000000).offset, 3600);
  EXPECT_EQ(Time::LocalDate(2024, 7, 1, 9, 30).ToRFC3339(), "2024-07-01T09:30:00+02:00");
}

TEST_F(LocalTimeTest, LocalDay) {
  // 23:30 UTC on 2024-01-15 is already the 16th in Berlin.
  Time late = Time::Date(2024, 1, 15, 23, 30, 0);
  EXPECT_EQ(late.LocalDateString(), "2024-01-16");
  EXPECT_EQ(late.StartOfLocalDay().ToRFC3339(), "2024-01-16T00:00:00+01:00");

  // The day clocks move forward has 23 hours.
  Time spring = Time::LocalDate(2024, 3, 31, 12, 0, 0);
  EXPECT_EQ(spring.ToRFC3339(), "2024-03-31T12:00:00+02:00");
  // Noon is at +02:00 but midnight still at +01:00, so the offset must be looked up again for the
  // start of the day.
  Time start = spring.StartOfLocalDay();
  EXPECT_EQ(start.ToRFC3339(), "2024-03-31T00:00:00+01:00");
  EXPECT_EQ(start.AddLocalDays(1).Sub(start), 23h);

  // Adding days keeps the wall-clock time across the change.
  Time before = Time::LocalDate(2024, 10, 26, 12, 0, 0);
  Time after = before.AddLocalDays(1);
  EXPECT_EQ(after.ToRFC3339(), "2024-10-27T12:00:00+01:00");
  // 12:00+02:00 is 10:00Z and the next day's 12:00+01:00 is 11:00Z, which makes 25 hours.
  EXPECT_EQ(after.Sub(before), 25h);
  EXPECT_EQ(after.AddLocalDays(-1), before);
  EXPECT_EQ(before.AddLocalDays(7).LocalDateString(), "2024-11-02");

  Result<Time> d = Time::ParseLocalDate("2024-10-27");
  ASSERT_TRUE(d.ok());
  // Midnight comes before the change at 03:00, so the day still starts in summer time.
  EXPECT_EQ(d->ToRFC3339(), "2024-10-27T00:00:00+02:00");
  EXPECT_FALSE(Time::ParseLocalDate("2024-02-30").ok());
  EXPECT_FALSE(Time::ParseLocalDate("2024-1-01").ok());
  EXPECT_FALSE(Time::ParseLocalDate("../2024-01-01").ok());
}

TEST(ClockTest, SystemClockMoves) {
  const Clock& c = SystemClock();
  Time a = c.Now();
  auto m = c.Mono();
  EXPECT_GT(a.Unix(), 1600000000);
  // Two readings may be equal, so only going backwards is an error.
  EXPECT_LE(m, c.Mono());
  // The absolute value allows for a wall clock that is set back between the two readings.
  EXPECT_LE(std::abs(Time::Now().Sub(a).count()), std::chrono::nanoseconds(10s).count());
}

TEST(ClockTest, FakeClockAdvancesBoth) {
  FakeClock c(Time::Date(2024, 5, 1, 0, 0, 0));
  Time t0 = c.Now();
  auto m0 = c.Mono();
  c.Advance(1500ms);
  EXPECT_EQ(c.Now().Sub(t0), 1500ms);
  EXPECT_EQ(c.Mono() - m0, 1500ms);
  c.Set(Time::Date(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(c.Now().ToRFC3339(), "2030-01-01T00:00:00Z");
  EXPECT_EQ(c.Mono() - m0, 1500ms);  // setting wall time leaves monotonic time alone
}

}  // namespace
}  // namespace rr::base
