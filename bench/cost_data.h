// Generated data for the engine's cost benchmarks: usage history stores of
// the shapes a long-running engine reaches, written with the engine's own
// day-file writer, and a set of 10,000 mixed rules.
//
// The stores live in a folder outside the repository (RR_COST_BENCH_DIR, by
// default "cost-data" in the build folder) and are kept between runs; a
// store is written again only when its completion mark is missing.
//
// Thread safety: Stores::Get builds everything once, on first use, from
// one thread; afterwards the records are read-only.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/time.h"
#include "core/engine.h"
#include "history/history.h"
#include "history/codec.h"

namespace rr::bench {

// One generated history: `days` closed days before `now`, each with the
// hours of `apps` apps and `endpoints` remote endpoints, half of which were
// also seen the day before.
struct StoreShape {
  std::string name;
  int days = 0;
  int apps = 0;
  int endpoints = 0;
};

struct Store {
  StoreShape shape;
  std::string root;  // the engine's data folder
  std::string dir;   // root + "/history"
  std::vector<std::string> files;  // day files, oldest first
  size_t bytes = 0;                // their total size
};

inline history::DayFile MakeDay(const StoreShape& s, int64_t day, int back) {
  history::DayFile d;
  d.date = history::dayfile::DateText(day);
  d.hours.resize(history::DayFile::kHours);
  for (int a = 0; a < s.apps; ++a) {
    const std::string app = "/applications/app" + std::to_string(a) + ".app";
    for (int h = (a + back) % 2; h < 24; h += 2) {
      d.hours[static_cast<size_t>(h)][app] =
          history::Bytes{static_cast<uint64_t>(1000 + a * 7 + h), static_cast<uint64_t>(100 + h)};
    }
    d.names[app] = "App " + std::to_string(a);
  }
  const base::Time morning = history::dayfile::LocalAt(day, 8);
  for (int e = 0; e < s.endpoints; ++e) {
    const int64_t id = static_cast<int64_t>(s.days - back) * (s.endpoints / 2) + e;
    history::ConnAgg c;
    c.app = "/applications/app" + std::to_string(id % s.apps) + ".app";
    if (id % 5 == 0) {
      c.remote = "2001:db8:" + std::to_string((id >> 16) & 0xffff) + "::" + std::to_string(id & 0xffff);
    } else {
      c.remote = "10." + std::to_string((id >> 16) & 255) + "." + std::to_string((id >> 8) & 255) + "." +
                 std::to_string(id & 255);
    }
    c.proto = (id % 3 == 0) ? "udp" : "tcp";
    if (id % 2 == 0) c.domain = "host" + std::to_string(id) + ".example.com";
    c.in = static_cast<uint64_t>((id * 7919) % 1000000);
    c.out = static_cast<uint64_t>((id * 104729) % 100000);
    // Local times with fractional seconds, as the tick stamps them.
    c.first = morning.Add(std::chrono::milliseconds((e * 7) % 3600000)).Add(std::chrono::nanoseconds(123456789));
    c.last = c.first.Add(std::chrono::minutes(30 + e % 600)).Add(std::chrono::nanoseconds(250000));
    d.conns[c.app + "|" + c.remote + "|" + c.proto] = std::move(c);
  }
  return d;
}

// Writes (or finds) one store whose newest closed day is the day before `now`.
inline Store MakeStore(const std::string& base, const StoreShape& shape, base::Time now) {
  Store st;
  st.shape = shape;
  st.root = base + "/" + shape.name;
  st.dir = st.root + "/history";
  const std::string mark = st.root + "/complete";
  const bool have = std::filesystem::exists(mark);
  std::filesystem::create_directories(st.dir);
  const int64_t today = history::dayfile::LocalDay(now);
  for (int back = shape.days; back >= 1; --back) {
    const int64_t day = today - back;
    const std::string path = st.dir + "/" + history::dayfile::DateText(day) + ".json";
    if (!have) {
      auto text = base::json::Encode(MakeDay(shape, day, back));
      if (!text.ok() || base::WriteFileAtomic(path, *text, 0600, false)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
      }
    }
    st.files.push_back(path);
    st.bytes += std::filesystem::file_size(path);
  }
  if (!have) std::ofstream(mark) << "done\n";
  return st;
}

// The 10,000 mixed rules of a busy installation: limits, blocks with remote
// lists and ports, rules on a weekly schedule, rules naming domains (none of
// which resolve here), quotas with every period and action, allows and
// priorities; 2,000 of them name domains. `apps` apps are named.
inline std::vector<core::Rule> MixedRules(int count = 10000, int apps = 2000) {
  std::vector<core::Rule> rules;
  rules.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    core::Rule r;
    r.enabled = true;
    r.name = "rule " + std::to_string(i);
    r.app.path = "/Applications/App" + std::to_string(i % apps) + ".app";
    switch (i % 10) {
      case 0:
      case 1:
        r.kind = "limit";
        r.in = 100000 + static_cast<uint64_t>(i);
        r.out = 50000;
        break;
      case 2:
      case 3:
        r.kind = "block";
        r.remote = {"10." + std::to_string(i % 250) + ".0.0/16", "192.168." + std::to_string(i % 250) + ".7"};
        r.ports = {"443", "8000-8080"};
        break;
      case 4:
      case 9:
        r.kind = "block";
        r.remote = {"svc" + std::to_string(i) + ".example.net"};
        break;
      case 5:
        r.kind = "limit";
        r.in = 200000;
        r.schedule = {core::TimeWindow{{1, 2, 3, 4, 5},
                                       fmt::format("{:02d}:{:02d}", 8 + i % 4, (i * 7) % 60),
                                       fmt::format("{:02d}:{:02d}", 17 + i % 3, (i * 11) % 60)}};
        break;
      case 6: {
        r.kind = "quota";
        core::Quota q;
        q.bytes = uint64_t{1} << 40;
        static const char* kPeriods[] = {"day", "week", "month"};
        static const char* kActions[] = {"notify", "block", "throttle"};
        q.period = kPeriods[i % 3];
        q.action = kActions[(i / 3) % 3];
        q.throttleTo = 65536;
        q.alerts = {80, 100};
        r.quota = q;
        break;
      }
      case 7:
        r.kind = "allow";
        r.direction = "out";
        break;
      default:
        r.kind = "priority";
        r.priority = i % 5;
        r.schedule = {core::TimeWindow{{0, 6}, "22:00", "06:30"}};
        break;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// Resident memory of this process in KiB.
inline long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return 0;
}
inline long RssKiB() { return StatusKiB("VmRSS:"); }

// The peak resident size since the last ResetPeak (Linux keeps it exactly).
inline bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}
inline long PeakKiB() { return StatusKiB("VmHWM:"); }

// CPU time of the whole process (every thread), in milliseconds.
inline double ProcessCpuMs() {
  struct timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace rr::bench
