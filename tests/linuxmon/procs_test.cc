// Socket owners from a folder laid out like /proc: first reads, processes
// that appear, exit or run another program, sockets shared by several
// processes, and entries that cannot be read.
#include "linuxmon/procs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace rr::linuxmon {
namespace {

namespace fs = std::filesystem;

class FakeProc {
 public:
  FakeProc() {
    char tmpl[] = "/tmp/rr-proc-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::ofstream(root + "/stat") << "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n";
  }
  ~FakeProc() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A process with its name, executable, start time in ticks and socket inodes.
  void Add(int pid, const std::string& name, const std::string& exe, uint64_t start,
           const std::vector<uint64_t>& sockets) {
    const std::string dir = fmt::format("{}/{}", root, pid);
    fs::create_directories(dir + "/fd");
    std::string stat = fmt::format("{} ({}) S 1 {} {} 0 -1 4194560", pid, name, pid, pid);
    for (int f = 10; f <= 22; f++) stat += f == 22 ? fmt::format(" {}", start) : " 0";
    stat += " 1000 200\n";
    std::ofstream(dir + "/stat") << stat;
    fs::remove(dir + "/exe");
    fs::create_symlink(exe, dir + "/exe");
    SetSockets(pid, sockets);
  }
  void SetSockets(int pid, const std::vector<uint64_t>& sockets) {
    const std::string fd = fmt::format("{}/{}/fd", root, pid);
    fs::remove_all(fd);
    fs::create_directories(fd);
    fs::create_symlink("/dev/null", fd + "/0");
    int n = 3;
    for (uint64_t s : sockets) fs::create_symlink(fmt::format("socket:[{}]", s), fmt::format("{}/{}", fd, n++));
  }
  void Remove(int pid) { fs::remove_all(fmt::format("{}/{}", root, pid)); }
  // Makes the folder stand for this process's own /proc, whose loadavg says
  // `tasks` tasks and `last` the id given last.
  void Stamp(int tasks, int last) {
    if (!fs::is_symlink(root + "/self")) fs::create_symlink(std::to_string(::getpid()), root + "/self");
    std::ofstream(root + "/loadavg") << fmt::format("0.10 0.20 0.30 1/{} {}\n", tasks, last);
  }

  std::string root;
};

int ownerOf(const ProcTable& t, uint64_t inode) {
  const ProcEntry* e = t.Owner(inode);
  return e ? e->proc.pid : 0;
}

TEST(ProcTableTest, ReadsOwnersAndIdentities) {
  FakeProc p;
  // A process name with spaces and parentheses must not shift the fields.
  p.Add(100, "web (main) x", "/usr/bin/curl", 500, {11, 12});
  p.Add(200, "ssh", "/usr/bin/ssh (deleted)", 700, {21});
  ProcTable t(p.root);
  t.Refresh({11, 12, 21});
  EXPECT_EQ(ownerOf(t, 11), 100);
  EXPECT_EQ(ownerOf(t, 12), 100);
  EXPECT_EQ(ownerOf(t, 21), 200);
  EXPECT_EQ(ownerOf(t, 99), 0);
  const ProcEntry* e = t.Find(100);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->proc.name, "web (main) x");
  EXPECT_EQ(e->proc.path, "/usr/bin/curl");
  EXPECT_EQ(e->startTicks, 500u);
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ(e->proc.startTime.Unix(), 1700000000 + 500 / hz);
  EXPECT_EQ(t.Find(200)->proc.path, "/usr/bin/ssh");
}

TEST(ProcTableTest, AWarmCacheReadsNoDescriptorsUntilAnUnknownSocketAppears) {
  FakeProc p;
  p.Add(100, "a", "/bin/a", 1, {11});
  ProcTable t(p.root);
  t.Refresh({11});
  const uint64_t scans = t.stats().fdScans;
  for (int i = 0; i < ProcTable::kFullScanEvery - 2; i++) t.Refresh({11});
  EXPECT_EQ(t.stats().fdScans, scans) << "known sockets need no descriptor reads";
  // The process opens another socket: it is found at once.
  p.SetSockets(100, {11, 13});
  t.Refresh({11, 13});
  EXPECT_EQ(ownerOf(t, 13), 100);
}

TEST(ProcTableTest, NewSocketsAreLookedForInTheSocketHoldersBeforeEveryProcess) {
  FakeProc p;
  p.Add(100, "browser", "/bin/browser", 1, {11});
  p.Add(200, "server", "/bin/server", 2, {21});
  for (int pid = 300; pid < 310; pid++) p.Add(pid, "idle", "/bin/idle", 3, {});
  ProcTable t(p.root);
  t.Refresh({11, 21});
  const ProcTable::Stats before = t.stats();

  // A holder opens more: only the two holders' descriptors are read.
  p.SetSockets(100, {11, 12, 13});
  t.Refresh({11, 12, 13, 21});
  EXPECT_EQ(ownerOf(t, 12), 100);
  EXPECT_EQ(ownerOf(t, 13), 100);
  EXPECT_EQ(t.stats().fdScans - before.fdScans, 2u);
  EXPECT_EQ(t.stats().fullScans, before.fullScans);

  // A holder that ran another program since (same id and start time) and
  // opened a socket there: credited to the program that holds it now.
  p.Add(200, "worker", "/bin/worker", 2, {21, 22});
  t.Refresh({11, 12, 13, 21, 22});
  ASSERT_EQ(ownerOf(t, 22), 200);
  EXPECT_EQ(t.Owner(22)->proc.path, "/bin/worker");
  EXPECT_EQ(t.stats().fullScans, before.fullScans);

  // A process that held none opens its first: every process is read.
  p.SetSockets(305, {51});
  t.Refresh({11, 12, 13, 21, 22, 51});
  EXPECT_EQ(ownerOf(t, 51), 305);
  EXPECT_EQ(t.stats().fullScans, before.fullScans + 1);
}

// With a source of every process's descriptors at once, rereads take them
// from it instead of the folders; a source that fails leaves the folders.
TEST(ProcTableTest, DescriptorsAreReadAgainFromTheSourceWhenOneIsGiven) {
  FakeProc p;
  p.Add(100, "a", "/bin/a", 1, {11});
  p.Add(200, "b", "/bin/b", 2, {});
  ProcTable t(p.root);
  t.Refresh({11});
  std::vector<SocketFd> listing = {{100, 11}, {200, 21}, {999, 91}};
  bool fails = false;
  t.setSocketFdSource([&](std::vector<SocketFd>& out) {
    if (fails) return false;
    out.insert(out.end(), listing.begin(), listing.end());
    return true;
  });
  const ProcTable::Stats before = t.stats();
  // 200 opened its first socket: the listing says so, no folder is read.
  t.Refresh({11, 21});
  EXPECT_EQ(ownerOf(t, 21), 200);
  EXPECT_EQ(ownerOf(t, 91), 0) << "a process the list does not hold yet";
  EXPECT_EQ(t.stats().fdScans, before.fdScans);
  EXPECT_EQ(t.stats().fdListings, before.fdListings + 1);
  EXPECT_EQ(t.stats().fullScans, before.fullScans);

  fails = true;
  p.SetSockets(100, {11, 12});
  t.Refresh({11, 12, 21});
  EXPECT_EQ(ownerOf(t, 12), 100);
  EXPECT_GT(t.stats().fdScans, before.fdScans);
}

TEST(ProcTableTest, ASocketNoProcessHoldsIsNotLookedForEverySample) {
  FakeProc p;
  p.Add(100, "a", "/bin/a", 1, {11});
  ProcTable t(p.root);
  t.Refresh({11, 77});  // 77: another user's socket, say
  const uint64_t scans = t.stats().fdScans;
  t.Refresh({11, 77});
  t.Refresh({11, 77});
  EXPECT_EQ(t.stats().fdScans, scans);
  EXPECT_EQ(ownerOf(t, 77), 0);
}

TEST(ProcTableTest, SharedSocketsGoToTheFirstOwnerAndStayAfterItExits) {
  FakeProc p;
  // 300 forked from 100 and inherited socket 11; 100 started first.
  p.Add(300, "child", "/bin/child", 900, {11, 31});
  p.Add(100, "parent", "/bin/parent", 100, {11});
  ProcTable t(p.root);
  t.Refresh({11, 31});
  EXPECT_EQ(ownerOf(t, 11), 100);
  EXPECT_EQ(ownerOf(t, 31), 300);
  // The parent exits: the socket lives on in the child and is credited to it.
  p.Remove(100);
  t.Refresh({11, 31});
  EXPECT_EQ(ownerOf(t, 11), 300);
  EXPECT_EQ(t.Find(100), nullptr);
}

TEST(ProcTableTest, AnExecdProcessIsReadAgainWhenItOpensASocket) {
  FakeProc p;
  p.Add(100, "launcher", "/bin/launcher", 5, {});
  ProcTable t(p.root);
  t.Refresh({});
  // Same id and start time, another program, a new socket.
  p.Add(100, "worker", "/bin/worker", 5, {41});
  t.Refresh({41});
  ASSERT_EQ(ownerOf(t, 41), 100);
  EXPECT_EQ(t.Owner(41)->proc.path, "/bin/worker");
  EXPECT_EQ(t.Owner(41)->proc.name, "worker");
}

TEST(ProcTableTest, VanishedAndUnreadableEntriesCostNothingToTheOthers) {
  FakeProc p;
  p.Add(100, "a", "/bin/a", 1, {11});
  p.Add(200, "b", "/bin/b", 2, {21});
  // A process whose stat vanished mid-scan, one whose descriptors vanished,
  // one with a garbled stat, a dangling descriptor link.
  fs::create_directories(p.root + "/300/fd");
  p.Add(400, "c", "/bin/c", 4, {41});
  fs::remove_all(p.root + "/400/fd");
  fs::create_directories(p.root + "/500");
  std::ofstream(p.root + "/500/stat") << "500 (broken";
  fs::create_symlink("socket:[oops]", p.root + "/200/fd/9");
  ProcTable t(p.root);
  t.Refresh({11, 21, 41});
  EXPECT_EQ(ownerOf(t, 11), 100);
  EXPECT_EQ(ownerOf(t, 21), 200);
  EXPECT_EQ(ownerOf(t, 41), 0);
  EXPECT_EQ(t.Find(300), nullptr);
  EXPECT_EQ(t.Find(500), nullptr);
  ASSERT_NE(t.Find(400), nullptr);
  // A process that exits between two samples is forgotten.
  p.Remove(200);
  t.Refresh({11});
  EXPECT_EQ(t.Find(200), nullptr);
  EXPECT_EQ(ownerOf(t, 21), 0);
  EXPECT_EQ(ownerOf(t, 11), 100);
}

TEST(ProcTableTest, ParsesTheStampOfLoadavg) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t stamp;
  };
  const Case cases[] = {
      {"0.58 1.16 1.62 2/193 26405\n", true, (193ull << 32) | 26405},
      {"0.00 0.00 0.00 1/1 1", true, (1ull << 32) | 1},
      {"0.58 1.16 1.62 2/193\n", false, 0},
      {"0.58 1.16 1.62 2/x 26405\n", false, 0},
      {"0.58 1.16 1.62 2/193 26405x\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t stamp = 0;
    EXPECT_EQ(ParseLoadavgStamp(c.text, stamp), c.ok) << c.text;
    EXPECT_EQ(stamp, c.stamp) << c.text;
  }
}

// The process list is read again only when loadavg's count of tasks or last
// id moved; what changed in between is then found as without the stamp.
TEST(ProcTableTest, TheProcessListIsReadOnlyWhenTheStampMoves) {
  FakeProc p;
  p.Stamp(10, 100);
  p.Add(100, "parent", "/bin/parent", 100, {11});
  ProcTable t(p.root);
  t.Refresh({11});
  EXPECT_EQ(t.stats().listings, 1u);
  for (int i = 0; i < 5; i++) t.Refresh({11});
  EXPECT_EQ(t.stats().listings, 1u) << "nothing came or went";
  EXPECT_EQ(t.stats().unchanged, 5u);

  // A child inherits socket 11 and opens 21: the new id moves the stamp.
  p.Add(300, "child", "/bin/child", 900, {11, 21});
  p.Stamp(11, 300);
  t.Refresh({11, 21});
  EXPECT_EQ(t.stats().listings, 2u);
  EXPECT_EQ(ownerOf(t, 11), 100);
  EXPECT_EQ(ownerOf(t, 21), 300);

  // The parent exits (one task fewer): the shared socket goes to the child.
  p.Remove(100);
  p.Stamp(10, 300);
  t.Refresh({11, 21});
  EXPECT_EQ(ownerOf(t, 11), 300);
  EXPECT_EQ(t.Find(100), nullptr);

  // The child exits and a new process reuses its id, with a socket of its
  // own; the stamp has moved twice, and the new one is read from scratch.
  p.Remove(300);
  p.Add(300, "other", "/bin/other", 5000, {31});
  p.Stamp(10, 301);
  t.Refresh({31});
  ASSERT_EQ(ownerOf(t, 31), 300);
  EXPECT_EQ(t.Owner(31)->proc.path, "/bin/other");
  EXPECT_EQ(t.Owner(31)->startTicks, 5000u);
  EXPECT_EQ(ownerOf(t, 11), 0);
  EXPECT_EQ(ownerOf(t, 21), 0);

  // It runs another program (exec moves no stamp) and opens a socket: it
  // is read again all the same, because the socket is unknown.
  p.Add(300, "worker", "/bin/worker", 5000, {31, 41});
  const uint64_t listings = t.stats().listings;
  t.Refresh({31, 41});
  EXPECT_EQ(t.stats().listings, listings);
  ASSERT_EQ(ownerOf(t, 41), 300);
  EXPECT_EQ(t.Owner(41)->proc.path, "/bin/worker");
  EXPECT_EQ(t.Owner(31)->proc.name, "worker");

  // A socket handed to another process (the sender closes its descriptor,
  // no stamp moves) is credited to the receiver once the periodic check
  // reads every process again.
  p.Add(200, "early", "/bin/early", 50, {});
  p.Stamp(11, 302);
  t.Refresh({31, 41});
  p.SetSockets(200, {41});
  p.SetSockets(300, {31});
  for (int i = 0; i < ProcTable::kFullScanEvery; i++) t.Refresh({31, 41});
  EXPECT_EQ(ownerOf(t, 41), 200);
  EXPECT_EQ(ownerOf(t, 31), 300);
}

// Without a loadavg to trust (none, one not laid out so, or a folder that is
// not this process's own /proc) the list is read every time.
TEST(ProcTableTest, WithoutAStampToTrustTheListIsReadEveryTime) {
  struct Case {
    std::string name;
    std::function<void(FakeProc&)> setup;
  };
  const Case cases[] = {
      {"no loadavg", [](FakeProc&) {}},
      {"a garbled loadavg", [](FakeProc& p) {
         p.Stamp(10, 100);
         std::ofstream(p.root + "/loadavg") << "garbled\n";
       }},
      {"another process's /proc", [](FakeProc& p) {
         std::ofstream(p.root + "/loadavg") << "0.10 0.20 0.30 1/10 100\n";
         fs::create_symlink("1", p.root + "/self");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc p;
    c.setup(p);
    p.Add(100, "a", "/bin/a", 1, {11});
    ProcTable t(p.root);
    for (int i = 0; i < 3; i++) t.Refresh({11});
    EXPECT_EQ(t.stats().listings, 3u);
    EXPECT_EQ(t.stats().unchanged, 0u);
    // And what comes is found at once.
    p.Add(200, "b", "/bin/b", 2, {21});
    t.Refresh({11, 21});
    EXPECT_EQ(ownerOf(t, 21), 200);
  }
}

}  // namespace
}  // namespace rr::linuxmon
