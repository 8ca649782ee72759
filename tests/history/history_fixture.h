// Shared set-up of the usage history tests: a scratch folder, a fake clock
// and a fixed daylight-saving time zone (central European rules), so the
// tests drive day changes and clock changes without sleeping.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "history/history.h"

namespace rr::history::testing {

inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// One endpoint entry of a day.
inline ConnAgg Conn(std::string app, std::string remote, std::string proto, uint64_t in, uint64_t out,
                    base::Time first, base::Time last, std::string domain = "") {
  ConnAgg c;
  c.app = std::move(app);
  c.remote = std::move(remote);
  c.proto = std::move(proto);
  c.in = in;
  c.out = out;
  c.first = first;
  c.last = last;
  c.domain = std::move(domain);
  return c;
}

// Puts `c` into the day under its key.
inline void Put(DayFile& d, const ConnAgg& c) { d.conns[c.app + "|" + c.remote + "|" + c.proto] = c; }

class HistoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", kCentralEurope, 1);
    ::tzset();
    char tmpl[] = "/tmp/rr-history-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data/history";
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    if (oldTz_) {
      ::setenv("TZ", oldTz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // A local wall-clock instant.
  static base::Time At(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
    return base::Time::LocalDate(y, mo, d, h, mi, s);
  }

  std::unique_ptr<History> Open(int keep = 400) { return OpenHistory(dir_, keep, clock_); }

  std::string PathOf(const std::string& date) const { return dir_ + "/" + date + ".json"; }

  static std::optional<std::string> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Writes a closed day's file the way the store does.
  void WriteDay(const DayFile& day) {
    DayFile d = day;
    d.hours.resize(DayFile::kHours);
    auto text = base::json::Encode(d);
    ASSERT_TRUE(text.ok()) << text.error().message();
    WriteText(PathOf(d.date), *text);
  }

  // A day with `in`/`out` bytes for `key` in hour `hour`.
  static DayFile Day(const std::string& date, const std::string& key, int hour, uint64_t in,
                     uint64_t out) {
    DayFile d;
    d.date = date;
    d.hours.resize(DayFile::kHours);
    d.hours[static_cast<size_t>(hour)][key] = Bytes{in, out};
    return d;
  }

  bool Exists(const std::string& path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  std::string root_;
  std::string dir_;
  base::FakeClock clock_;
  std::optional<std::string> oldTz_;
};

}  // namespace rr::history::testing
