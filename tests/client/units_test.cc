/*
 * Checks how byte rates are parsed from text and how byte counts and rates are printed in short
 * form, using tables of inputs and expected results. Parsing takes k, M and G as powers of a
 * thousand and Ki, Mi and Gi as powers of 1024, while printing uses thousands only.
 */
#include "client/units.h"

#include <string>

#include <gtest/gtest.h>

namespace rr::client {
namespace {

TEST(ParseRate, ReadsUnitsOfAThousandAndOf1024) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  const Case cases[] = {
      {"1", 1},
      {"500", 500},
      {"1k", 1000},
      {"1K", 1000},
      {"1.5k", 1500},
      {"2M", 2000000},
      {"1G", 1000000000},
      {"64Ki", 65536},
      {"2Mi", 2097152},
      {"1Gi", 1073741824},
      {"0.5Ki", 512},
      {".5k", 500},
      {"1.0006k", 1001},  // rounded to whole bytes
  };
  for (const auto& c : cases) {
    auto r = ParseRate(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseRate, RefusesWhatIsNotARate) {
  // Some of these look like numbers but fail on their value: "0.4" rounds to zero bytes, and
  // "99999999999G" is about 10^20, more than 64 bits can hold.
  const char* cases[] = {"",   "k",    "-1",   "1m",  "1 k", "1kB", "1.2.3", "abc", "1Mb",
                         "0",  "0.4",  "0k",   "1e3", "1Ti", "k1",  " 1",    "1/s", "99999999999G"};
  for (const char* c : cases) {
    auto r = ParseRate(c);
    EXPECT_FALSE(r.ok()) << "\"" << c << "\" read as " << (r.ok() ? *r : 0);
  }
  EXPECT_EQ(ParseRate("1m").error().message(),
            "\"1m\" is not a rate: write bytes per second, like 500, 1.5k, 2M or 64Ki");
}

TEST(FormatBytes, ShortFormsInPowersOfAThousand) {
  struct Case {
    uint64_t n;
    const char* want;
  };
  // One decimal is shown below 100 of a unit, and rounding can change the form: 99950 would round
  // to 100.0 and becomes "100 kB", while 999500 would round to 1000 kB and moves up to "1.0 MB".
  const Case cases[] = {
      {0, "0 B"},          {999, "999 B"},         {1000, "1.0 kB"},          {1049, "1.0 kB"},
      {12345, "12.3 kB"},  {99949, "99.9 kB"},     {99950, "100 kB"},         {999499, "999 kB"},  {999500, "1.0 MB"},
      {999950, "1.0 MB"},  {4000000000, "4.0 GB"}, {18446744073709551615u, "18.4 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
  EXPECT_EQ(FormatRate(0), "0 B/s");
  EXPECT_EQ(FormatRate(-3), "0 B/s");
  EXPECT_EQ(FormatRate(1500.4), "1.5 kB/s");
}

}  // namespace
}  // namespace rr::client
