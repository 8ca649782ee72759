#include "base/atomic_file.h"

#include "base/failing_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace rr::base {
namespace {

// A fresh folder per test, removed with everything in it afterwards.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rr_atomic_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// New folders get the mode whatever the umask; folders that exist keep
// theirs; a file in the way is an error.
TEST_F(AtomicFileTest, MakeDirsCreatesMissingFoldersOnly) {
  ASSERT_EQ(mkdir(Path("private").c_str(), 0700), 0);
  const mode_t old = umask(077);
  Error err = MakeDirs(Path("private//a/b/"), 0755);
  Error again = MakeDirs(Path("private/a/b"), 0755);
  umask(old);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(again) << again.message();
  EXPECT_EQ(Mode(Path("private")), 0700u);
  EXPECT_EQ(Mode(Path("private/a")), 0755u);
  EXPECT_EQ(Mode(Path("private/a/b")), 0755u);

  ASSERT_FALSE(WriteFile(Path("file"), "x", 0600, false));
  Error blocked = MakeDirs(Path("file/sub"), 0755);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.message(), "mkdir " + Path("file") + ": not a directory");
  Error itself = MakeDirs(Path("file"), 0755);
  ASSERT_TRUE(itself);
  EXPECT_FALSE(MakeDirs("", 0755).message().empty());
}

TEST_F(AtomicFileTest, WritesNewAndReplacesExistingWithTheGivenMode) {
  mode_t old_mask = umask(077);  // must not interfere with the mode asked for
  const std::string p = Path("config.json");
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    ASSERT_TRUE(WriteFileAtomic(p, "first", 0644, sync).ok());
    EXPECT_EQ(*ReadFile(p, 100), "first");
    EXPECT_EQ(Mode(p), 0644u);
    ASSERT_TRUE(WriteFileAtomic(p, std::string(100000, 'x'), 0600, sync).ok());
    EXPECT_EQ(*ReadFile(p, 100000), std::string(100000, 'x'));
    EXPECT_EQ(Mode(p), 0600u);
    ASSERT_TRUE(WriteFileAtomic(p, "", 0640, sync).ok());
    EXPECT_EQ(*ReadFile(p, 0), "");
  }
  umask(old_mask);
  EXPECT_EQ(Entries(), std::set<std::string>{"config.json"});  // no temporaries left
}

// The temporary file is named by the caller: a fixed sibling (truncated when
// left over, never followed through a link) or one with a random part.
TEST_F(AtomicFileTest, TemporaryNames) {
  struct Case {
    std::string name, tmpName, leftover;
  };
  const Case cases[] = {
      {"config.json", "config.json.tmp", "config.json.tmp"},
      {"2026-01-02.json", "2026-01-02.json.tmp", ""},
      {"darwin-pf-state.json", ".darwin-state-*", ""},
      {"app.json", "app.json.new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpName);
    const std::string p = Path(c.name);
    if (!c.leftover.empty()) {
      ASSERT_TRUE(WriteFile(Path(c.leftover), std::string(5000, 'o'), 0644, false).ok());
    }
    ASSERT_TRUE(WriteFileAtomic(p, "old", 0600, false, c.tmpName).ok());
    ASSERT_TRUE(WriteFileAtomic(p, "new", 0644, true, c.tmpName).ok());
    EXPECT_EQ(*ReadFile(p, 10), "new");
    EXPECT_EQ(Mode(p), 0644u);
    EXPECT_EQ(Entries().count(c.leftover), 0u);
    ASSERT_EQ(unlink(p.c_str()), 0);
    EXPECT_TRUE(Entries().empty());  // nothing else left behind
  }

  // A link planted at the fixed name is not followed: the write fails and
  // neither the target nor the link's target changes.
  const std::string victim = Path("victim");
  ASSERT_TRUE(WriteFile(victim, "safe", 0600, false).ok());
  ASSERT_EQ(symlink(victim.c_str(), Path("config.json.tmp").c_str()), 0);
  Error err = WriteFileAtomic(Path("config.json"), "evil", 0600, false, "config.json.tmp");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(*ReadFile(victim, 10), "safe");
  EXPECT_EQ(Entries(), (std::set<std::string>{"victim", "config.json.tmp"}));

  // A failed rename removes the fixed temporary file too.
  ASSERT_EQ(mkdir(Path("taken").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(Path("taken/inner"), "x", 0600, false).ok());
  EXPECT_FALSE(WriteFileAtomic(Path("taken"), "new", 0600, false, "taken.tmp").ok());
  EXPECT_EQ(Entries().count("taken.tmp"), 0u);
}

TEST_F(AtomicFileTest, RelativePathWritesInTheCurrentFolder) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Error err = WriteFileAtomic("plain.txt", "data", 0600, true);
  ASSERT_EQ(chdir(old_cwd), 0);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(*ReadFile(Path("plain.txt"), 10), "data");
}

TEST_F(AtomicFileTest, FailureLeavesTargetAndFolderUntouched) {
  // The target is a non-empty folder: the final rename fails.
  const std::string target = Path("taken");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomic(target + "/inner", "keep", 0600, false).ok());
  Error err = WriteFileAtomic(target, "new", 0600, true);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Entries(), std::set<std::string>{"taken"});
  EXPECT_EQ(*ReadFile(target + "/inner", 10), "keep");

  // A folder that does not exist.
  err = WriteFileAtomic(Path("missing/file"), "x", 0600, false);
  EXPECT_FALSE(err.ok());
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.message();

  EXPECT_FALSE(WriteFileAtomic("", "x", 0600, false).ok());
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/", "x", 0600, false).ok());
}

TEST_F(AtomicFileTest, ReadFileLimits) {
  const std::string p = Path("f");
  ASSERT_TRUE(WriteFileAtomic(p, "0123456789", 0600, false).ok());
  EXPECT_EQ(*ReadFile(p, 10), "0123456789");
  EXPECT_EQ(*ReadFile(p, SIZE_MAX), "0123456789");
  auto big = ReadFile(p, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrFileTooLarge)) << big.error().message();

  auto missing = ReadFile(Path("nope"), 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + Path("nope") + ": no such file or directory");

  EXPECT_FALSE(ReadFile(dir_, 10).ok());  // a folder
}

TEST_F(AtomicFileTest, ReadFileStopsAtTheLimitOnEndlessInput) {
  // /dev/zero has no size and never ends: the limit alone stops the read.
  auto r = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrFileTooLarge));
}

// A writer process rewrites the file in a loop, alternating two versions of
// different sizes, and is killed at random moments: whatever the moment, the
// file holds one complete version.
TEST_F(AtomicFileTest, SurvivesAWriterKilledAtAnyMoment) {
  const std::string p = Path("state.json");
  const std::string a(50000, 'a');
  const std::string b(150000, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, a, 0600, false).ok());
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> wait_us(0, 20000);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (WriteFileAtomic(p, (i % 2) ? a : b, 0600, round % 4 == 0)) _exit(2);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;
    auto got = ReadFile(p, 1 << 20);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(*got == a || *got == b) << "round " << round << ": torn file of " << got->size() << " bytes";
  }
  // A killed writer may leave its temporary file behind, never the target
  // in a partial state; every leftover is a hidden sibling.
  for (const auto& name : Entries()) {
    if (name != "state.json") {
      EXPECT_EQ(name.rfind(".state.json.tmp-", 0), 0u) << name;
    }
  }
}

TEST_F(AtomicFileTest, EveryStepGoesThroughTheGivenFileSystem) {
  struct Case {
    std::string failAt;
    bool replaced;  // the new contents are in place despite the error
  };
  const Case cases[] = {
      {"create", false}, {"write", false}, {"chmod", false}, {"sync", false},
      {"close", false},  {"rename", false}, {"syncdir", true},
  };
  const std::string p = Path("state.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    ASSERT_TRUE(WriteFileAtomic(p, "old", 0600, false).ok());
    testing::FailingFS fs(c.failAt);
    for (std::string_view tmpName : {std::string_view(), std::string_view("state.json.tmp")}) {
      Error err = WriteFileAtomic(fs, p, "new", 0600, /*sync=*/true, tmpName);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.failAt + ": disk full"), std::string::npos) << err.message();
      EXPECT_EQ(*ReadFile(p, 10), c.replaced ? "new" : "old");
      EXPECT_EQ(Entries(), std::set<std::string>{"state.json"}) << "no temporary file is left";
      ASSERT_TRUE(WriteFileAtomic(p, "old", 0600, false).ok());
    }
  }
  // The plain writer goes through it too.
  testing::FailingFS full("write");
  EXPECT_EQ(WriteFile(full, Path("plain"), "x", 0600, false).message(), "write: disk full");
  // Without failures the given file system writes the OS's files.
  testing::FailingFS none("");
  ASSERT_TRUE(WriteFileAtomic(none, p, "fine", 0640, true).ok());
  EXPECT_EQ(*ReadFile(p, 10), "fine");
}

TEST_F(AtomicFileTest, CreateFailuresKeepTheirWording) {
  Error err = WriteFileAtomic(Path("missing/file"), "x", 0600, false, "file.tmp");
  EXPECT_EQ(err.message(), "create temporary file for " + Path("missing/file") + ": no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));
}

}  // namespace
}  // namespace rr::base
