/*
 * Exercises loading, setting aside and saving of the settings file in a real temporary folder. A
 * read is classed as good, unparsable or unreadable; a load turns that into a configuration plus a
 * message, falling back to the backup and then to the defaults. A save first copies a good current
 * file over the backup and then replaces the current file, so most save tests check both files
 * after success, failure or a kill. Two tests fork a child that is killed during saving and
 * inspect what it left behind. The fake clock fixes the suffix of the set-aside file's name.
 */
#include "core/settings_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/atomic_file.h"
#include "base/failing_fs.h"
#include "base/json.h"

namespace rr::core {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, log list and clock, so no test sees files or messages left by
// another.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name back into this buffer, so it has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/rr-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Stores each message as "level: text", the form the tests compare against. It captures this,
    // so it must not be called after the fixture is gone.
    log_ = [this](std::string_view level, std::string_view msg) {
      logs_.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // content is in place before the next call reads it. An existing file is truncated.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, just like an empty file; tests that care
  // about the difference check for existence separately.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Must use the same two-space indent as a save, because the tests compare saved files with this
  // text byte for byte.
  static std::string Encoded(const Config& c) {
    auto t = base::json::EncodeIndent(c, "  ");
    return t.ok() ? *t : std::string();
  }
  // The number of days serves as a version mark: it tells which configuration ended up in which
  // file.
  static Config WithKeepDays(int days) {
    Config c;
    c.keepDays = days;
    return c;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared
    // with a list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::vector<std::string> logs_;
  base::LogFunc log_;
  // Stands still unless a test sets it, so a file set aside gets the suffix 1700000000.
  base::FakeClock clock_{base::Time::FromUnix(1700000000)};
};

TEST_F(SettingsFileTest, ReadOutcomes) {
  SettingsRead missing = ReadSettingsFile(Path("config.json"));
  EXPECT_EQ(missing.outcome, ReadOutcome::kReadFailed);
  // An absent file and an unreadable one share the outcome kReadFailed; this flag is what tells
  // them apart.
  EXPECT_TRUE(missing.missing);

  Write("config.json", R"({"keepDays": 9})");
  SettingsRead good = ReadSettingsFile(Path("config.json"));
  ASSERT_EQ(good.outcome, ReadOutcome::kOK);
  EXPECT_EQ(good.config.keepDays, 9);
  EXPECT_TRUE(good.config.enforce);  // absent members keep their defaults

  Write("config.json", R"({"keepDays": )");
  SettingsRead bad = ReadSettingsFile(Path("config.json"));
  EXPECT_EQ(bad.outcome, ReadOutcome::kParseFailed);
  EXPECT_FALSE(bad.err.ok());

  Write("config.json", "{}");  // an empty object means every default
  SettingsRead empty = ReadSettingsFile(Path("config.json"));
  ASSERT_EQ(empty.outcome, ReadOutcome::kOK);
  EXPECT_EQ(empty.config, Config{});

  // A directory under the file's name exists but cannot be read as a file, so the missing flag
  // must stay false.
  fs::create_directory(Path("dir.json"));
  SettingsRead notFile = ReadSettingsFile(Path("dir.json"));
  EXPECT_EQ(notFile.outcome, ReadOutcome::kReadFailed);
  EXPECT_FALSE(notFile.missing);
}

// Having neither file is the normal first start: defaults, with no message and no log entry.
TEST_F(SettingsFileTest, MissingFileStartsFromDefaultsSilently) {
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config, Config{});
  EXPECT_EQ(s.configErr, "");
  EXPECT_TRUE(logs_.empty());
}

// With only a backup present, its settings are taken over without any message, unlike the case of
// a damaged file.
TEST_F(SettingsFileTest, MissingFileFallsBackToBackup) {
  Write("config.json.bak", Encoded(WithKeepDays(12)));
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config.keepDays, 12);
  EXPECT_EQ(s.configErr, "");
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SettingsFileTest, GoodFileIsUsed) {
  Config c = WithKeepDays(33);
  Rule r;
  r.id = "r1-1";
  r.kind = "block";
  r.remote = {"not a valid remote at all"};  // not validated when loading
  c.rules.push_back(r);
  Write("config.json", Encoded(c));
  // Differs from the main file, so a load that preferred the backup would be noticed.
  Write("config.json.bak", Encoded(WithKeepDays(1)));
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config, c);
  EXPECT_EQ(s.configErr, "");
}

TEST_F(SettingsFileTest, EmptyProfileListGetsTheDefaultProfile) {
  // The list is given but empty, which is different from leaving it out. It is filled with the
  // default profile while the other members keep the values from the file.
  Write("config.json", R"({"profiles": [], "keepDays": 5})");
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  ASSERT_EQ(s.config.profiles.size(), 1u);
  EXPECT_EQ(s.config.profiles[0].id, "default");
  EXPECT_EQ(s.config.profiles[0].name, "Normal");
  EXPECT_EQ(s.config.keepDays, 5);
}

// Damaged files of every kind are set aside; the backup or the defaults are
// used and the message says which.
TEST_F(SettingsFileTest, DamagedFileIsSetAside) {
  // A parser that recursed once per bracket could run out of stack on 100000 levels, so this must
  // end as ordinary damage and not as a crash.
  const std::string deep(100000, '[');
  struct Case {
    std::string content;
    // Selects the expected ending: settings restored from the backup, or empty defaults.
    bool withBackup;
  } cases[] = {
      {"", false},
      {"{\"enforce\": tru", true},
      {"{\"keepDays\": \"many\"}", true},
      {"{\"rules\": [{\"until\": 5}]}", false},
      {"[1,2,3]", true},
      {deep, true},
      {"{\"a\":" + deep, false},
      {std::string("{\"units\":\"\xff\xfe\"}x"), true},
      // Valid JSON that holds no settings object.
      {"null", true},
      {" null\n", false},
      {"5", true},
      {"\"config\"", true},
      {"true", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // Each row begins in an empty folder, so a file set aside or a backup from an earlier row
    // cannot satisfy its checks.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    logs_.clear();
    // Moves on one second per row, giving suffixes 1700000000, 1700000001 and so on. The increment
    // comes after the trace above, which therefore shows the row's own index.
    clock_.Set(base::Time::FromUnix(1700000000 + n++));
    Write("config.json", c.content);
    if (c.withBackup) Write("config.json.bak", Encoded(WithKeepDays(77)));
    LoadedSettings s = LoadSettings(dir_, log_, clock_);
    const std::string aside = "config.json.corrupt-" + std::to_string(clock_.Now().Unix());
    // The damaged content must survive unchanged under the new name, and the old name must be free
    // afterwards: a move, not a copy.
    EXPECT_EQ(Read(aside), c.content);
    EXPECT_FALSE(fs::exists(Path("config.json")));
    const std::string prefix = "the settings file was damaged (";
    // The parser's own wording stands between the parentheses, so only the fixed beginning and
    // ending of the message are compared.
    ASSERT_EQ(s.configErr.compare(0, prefix.size(), prefix), 0) << s.configErr;
    if (c.withBackup) {
      EXPECT_EQ(s.config.keepDays, 77);
      EXPECT_TRUE(s.configErr.ends_with(") and was kept as " + aside + "; the last good copy was restored"))
          << s.configErr;
    } else {
      EXPECT_EQ(s.config, Config{});
      EXPECT_TRUE(s.configErr.ends_with(") and was kept as " + aside + "; no backup was found, so the rules start empty"))
          << s.configErr;
    }
    // Exactly one entry, with the same text the caller gets; restoring from the backup must not
    // log another.
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0], "error: " + s.configErr);
  }
}

// A backup that does not parse counts as no backup, so the message is the same as if none existed.
TEST_F(SettingsFileTest, DamagedBackupAfterDamageMeansDefaults) {
  Write("config.json", "{");
  Write("config.json.bak", "{\"keepDays\":");
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config, Config{});
  EXPECT_TRUE(s.configErr.ends_with("; no backup was found, so the rules start empty"));
}

TEST_F(SettingsFileTest, OversizedFileIsDamagedWithoutBeingRead) {
  // A sparse file just over the limit: costs no disk and must cost no memory.
  int fd = ::open(Path("config.json").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Growing an empty file this way leaves a hole instead of written blocks. One byte past the
  // limit is the smallest size that has to be refused.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSettingsFileBytes) + 1), 0);
  ::close(fd);
  Write("config.json.bak", Encoded(WithKeepDays(3)));
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config.keepDays, 3);
  EXPECT_NE(s.configErr.find("was kept as config.json.corrupt-1700000000"), std::string::npos) << s.configErr;
}

TEST_F(SettingsFileTest, DenseJunkIsDamagedBeforeParsing) {
  // 16 MiB of tiny values would cost hundreds of MiB once parsed.
  std::string junk = "{\"x\":[";
  // The shift binds tighter than the comparison, so this runs 8388608 times at two bytes each,
  // which makes 16 MiB.
  for (int i = 0; i < 8 << 20; ++i) junk += "0,";
  junk += "0]}";
  Write("config.json", junk);
  // Reading alone leaves the file where it is, so the load below meets the same junk; it is the
  // load that sets the file aside.
  SettingsRead r = ReadSettingsFile(Path("config.json"));
  EXPECT_EQ(r.outcome, ReadOutcome::kParseFailed);
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config, Config{});
  EXPECT_TRUE(fs::exists(Path("config.json.corrupt-1700000000")));
  EXPECT_NE(s.configErr.find("too many values"), std::string::npos) << s.configErr;
}

// A read failure is not treated as damage: the backup is used and the error logged, but whatever
// is at the path stays there.
TEST_F(SettingsFileTest, UnreadableFileReportsAndUsesBackup) {
  fs::create_directory(Path("config.json"));  // present but not a readable file
  Write("config.json.bak", Encoded(WithKeepDays(4)));
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config.keepDays, 4);
  EXPECT_TRUE(s.configErr.starts_with("could not read the settings file: ")) << s.configErr;
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "error: " + s.configErr);
  EXPECT_TRUE(fs::is_directory(Path("config.json")));  // not set aside
}

// Opening a pipe for reading normally waits for a writer, and there is none here, so a plain open
// would hang the test instead of failing it.
TEST_F(SettingsFileTest, FifoDoesNotBlockLoading) {
  ASSERT_EQ(::mkfifo(Path("config.json").c_str(), 0600), 0);
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config, Config{});
  EXPECT_TRUE(s.configErr.starts_with("could not read the settings file: ")) << s.configErr;
}

TEST_F(SettingsFileTest, SaveWritesIndentedFileWithBackupOfThePreviousOne) {
  Config first = WithKeepDays(10);
  Config second = WithKeepDays(20);
  // With no current file there is nothing to copy, so the first save makes no backup. The second
  // one then moves the first version into it.
  ASSERT_TRUE(SaveSettings(dir_, first, log_).ok());
  EXPECT_EQ(Read("config.json"), Encoded(first));
  EXPECT_FALSE(fs::exists(Path("config.json.bak")));  // nothing to back up yet
  ASSERT_TRUE(SaveSettings(dir_, second, log_).ok());
  EXPECT_EQ(Read("config.json"), Encoded(second));
  EXPECT_EQ(Read("config.json.bak"), Encoded(first));
  EXPECT_TRUE(Read("config.json").starts_with("{\n  \"enforce\": true,\n"));
  // Also shows that no temporary file is left behind after a successful save.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"config.json", "config.json.bak"}));
  for (const char* name : {"config.json", "config.json.bak"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_TRUE(logs_.empty());
  LoadedSettings s = LoadSettings(dir_, log_, clock_);
  EXPECT_EQ(s.config, second);
}

// The save itself succeeds, but the broken file must not replace the backup, which is the last
// good copy at that point.
TEST_F(SettingsFileTest, InvalidCurrentFileIsNotCopiedOverTheBackup) {
  Write("config.json.bak", Encoded(WithKeepDays(1)));
  Write("config.json", "{ broken");
  ASSERT_TRUE(SaveSettings(dir_, WithKeepDays(2), log_).ok());
  EXPECT_EQ(Read("config.json.bak"), Encoded(WithKeepDays(1)));
  EXPECT_EQ(Read("config.json"), Encoded(WithKeepDays(2)));
}

TEST_F(SettingsFileTest, NonObjectCurrentFileIsNotCopiedOverTheBackup) {
  Write("config.json.bak", Encoded(WithKeepDays(1)));
  // Parses as JSON but holds no settings object, so a check for valid syntax alone would let it
  // overwrite the backup.
  Write("config.json", "null");
  // An error converts to true when it is set, so ASSERT_FALSE here means that the save succeeded.
  ASSERT_FALSE(SaveSettings(dir_, WithKeepDays(2), log_));
  EXPECT_EQ(Read("config.json.bak"), Encoded(WithKeepDays(1)));
}

// A disk that fails under the save: the settings are written through the
// file system given, and a failure keeps the previous files whole.
TEST_F(SettingsFileTest, AFailingDiskKeepsThePreviousFiles) {
  ASSERT_FALSE(SaveSettings(dir_, WithKeepDays(1), log_));
  // The second save is what creates the backup: the current file now holds 2 and the backup 1, the
  // state each failing step below must leave untouched.
  ASSERT_FALSE(SaveSettings(dir_, WithKeepDays(2), log_));
  for (const char* step : {"create", "write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    logs_.clear();
    // A new failing disk for each round, told which step is to fail; the error must name that
    // step.
    base::testing::FailingFS disk(step);
    base::Error err = SaveSettings(dir_, WithKeepDays(3), log_, disk);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(std::string(step) + ": disk full"), std::string::npos) << err.message();
    EXPECT_EQ(Read("config.json"), Encoded(WithKeepDays(2)));
    EXPECT_EQ(Read("config.json.bak"), Encoded(WithKeepDays(1)));
    // The temporary files must be gone too, whichever step failed.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"config.json", "config.json.bak"}));
    ASSERT_FALSE(logs_.empty());
    // Looks at the last entry, because other messages may be logged before the save gives up.
    EXPECT_EQ(logs_.back().rfind("error: save settings: ", 0), 0u) << logs_.back();
  }
}

// The save is killed in the middle of writing the backup: the previous
// backup (or the complete new one) is still there, never a torn one.
TEST_F(SettingsFileTest, KilledWhileWritingTheBackupKeepsAGoodBackup) {
  Config v1 = WithKeepDays(1);
  v1.units = std::string(100000, 'u');  // big enough for a write in two parts
  // Sets up version 0 in the backup and the large v1 as the current file, so the child's save has
  // to write v1 over the backup.
  ASSERT_FALSE(SaveSettings(dir_, WithKeepDays(0), log_));
  ASSERT_FALSE(SaveSettings(dir_, v1, log_));
  ASSERT_EQ(Read("config.json.bak"), Encoded(WithKeepDays(0)));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Installed after the fork, so it affects the child alone. SIGKILL cannot be caught, so the
    // child gets no chance to clean up. If the hook is not reached, the child exits normally and
    // the check on the signal fails.
    base::SetWriteFaultHookForTesting([](const std::string& path) {
      if (path.find("config.json.bak") != std::string::npos) ::raise(SIGKILL);
    });
    (void)SaveSettings(dir_, WithKeepDays(2), nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the fault point was not reached";
  const std::string bak = Read("config.json.bak");
  EXPECT_TRUE(bak == Encoded(WithKeepDays(0)) || bak == Encoded(v1)) << bak.size() << " bytes";
  // The backup is written before the current file is replaced, so a kill at that point must leave
  // v1 in place.
  EXPECT_EQ(Read("config.json"), Encoded(v1));
  struct stat st {};
  ASSERT_EQ(::stat(Path("config.json.bak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The files left over from the kill do not disturb the next save.
  ASSERT_FALSE(SaveSettings(dir_, WithKeepDays(3), log_));
  // The current file was still v1 when this save began, so v1 is what it backs up.
  EXPECT_EQ(Read("config.json.bak"), Encoded(v1));
}

TEST_F(SettingsFileTest, SaveCreatesAMissingFolderPrivately) {
  // Neither level exists yet, so the save has to create both.
  const std::string sub = dir_ + "/a/b";
  ASSERT_TRUE(SaveSettings(sub, WithKeepDays(8), log_).ok());
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(LoadSettings(sub, log_, clock_).config.keepDays, 8);
}

TEST_F(SettingsFileTest, FailedSaveLeavesThePreviousFileAndLogs) {
  ASSERT_TRUE(SaveSettings(dir_, WithKeepDays(10), log_).ok());
  fs::create_directory(Path("config.json.tmp"));  // the temporary file cannot be created
  base::Error err = SaveSettings(dir_, WithKeepDays(11), log_);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(Read("config.json"), Encoded(WithKeepDays(10)));
  ASSERT_FALSE(logs_.empty());
  EXPECT_TRUE(logs_.back().starts_with("error: save settings: ")) << logs_.back();

  fs::remove(Path("config.json.tmp"));
  // The failed save may have written a backup before it gave up. Removing it makes room for the
  // directory, and the call does no harm if there is nothing to remove.
  fs::remove(Path("config.json.bak"));
  fs::create_directory(Path("config.json.bak"));  // the backup cannot be written: warn, go on
  logs_.clear();
  // Failing to write the backup costs only a warning, while failing to write the settings
  // themselves, as above, fails the save.
  ASSERT_TRUE(SaveSettings(dir_, WithKeepDays(12), log_).ok());
  EXPECT_EQ(Read("config.json"), Encoded(WithKeepDays(12)));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_TRUE(logs_[0].starts_with("warn: back up settings: ")) << logs_[0];
}

// A process saving in a loop is killed at random moments; afterwards the file
// always holds either the last version whose save returned or the next one.
TEST_F(SettingsFileTest, KilledMidSaveLeavesAValidFile) {
  // The fixed seed repeats the same delays on each run, though the point where the kill lands
  // still depends on scheduling.
  std::mt19937 rng(12345);
  int saved = 0;  // last version known to be saved
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Has no end condition: the child stops only by being killed, or with a status of its own
      // when a save or a report fails.
      for (int v = saved + 1;; ++v) {
        Config c = WithKeepDays(v);
        // If a short version were written in place over a long one, the tail of the long one would
        // remain and the file would not parse.
        c.units = (v % 2) ? std::string(2000, 'o') : "even";  // alternating sizes
        // The exit codes 2 and 3 tell a failed save from a failed report in the parent's message.
        // _exit keeps the child from running the test program's exit handlers.
        if (!SaveSettings(dir_, c, nullptr).ok()) ::_exit(2);
        // Reported only after the save has returned, so the parent never counts an unfinished
        // version. A write this small to a pipe is not split, so the parent reads whole numbers.
        if (::write(fds[1], &v, sizeof v) != sizeof v) ::_exit(3);
      }
    }
    ::close(fds[1]);
    // Waits between 0 and 29999 microseconds, just under 30 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver ended by itself, status " << status;
    // Reads the reports left in the pipe and keeps the last. The loop ends because the parent
    // closed its own write end and the child is dead; otherwise the read would wait forever.
    int v;
    while (::read(fds[0], &v, sizeof v) == sizeof v) saved = v;
    ::close(fds[0]);

    SettingsRead r = ReadSettingsFile(Path("config.json"));
    // A missing file is accepted only while no save has been reported; after that it counts as a
    // loss.
    if (saved == 0 && r.missing) continue;  // killed before the first save finished
    ASSERT_EQ(r.outcome, ReadOutcome::kOK) << "round " << round << ": " << r.err.message();
    // The kill can land after the file was replaced but before the report. With 7 as the last
    // report, the file may hold 7 or 8, but nothing else.
    EXPECT_TRUE(r.config.keepDays == saved || r.config.keepDays == saved + 1)
        << "round " << round << ": file has " << r.config.keepDays << ", last saved " << saved;
    // Carries on from what the file holds: if it had 8, the next child starts with 9 and the
    // comparison stays exact.
    saved = r.config.keepDays;
    LoadedSettings s = LoadSettings(dir_, nullptr, clock_);
    EXPECT_EQ(s.configErr, "");
    EXPECT_EQ(s.config.keepDays, saved);
  }
  // Guards against a run in which every round was skipped because no save ever finished.
  EXPECT_GT(saved, 0);
}

}  // namespace
}  // namespace rr::core
