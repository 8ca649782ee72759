// The enforcer's state file, the physical-interface list and the
// single-instance lock file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "darwin/enforce_state.h"
#include "darwin/ifaces.h"
#include "darwin/pf_anchor.h"

namespace rr::darwin {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so tests that care about the difference check
// fs::exists as well.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rr-enforce-state-XXXXXX";
    // gtest's fatal assertions cannot be used in a constructor, so a failure here ends the whole
    // run.
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct LogLine {
  std::string level, message;
};

// The exact text matters beyond its looks: StateFile compares encoded records to decide whether to
// write again, so member order and spacing have to be stable.
TEST(StateFileFormat, EncodesCompactlyAndOmitsWhatIsEmpty) {
  EXPECT_EQ(encodeState({"com.apple/250.VornLimiter", "1234567890", {52000, 52001}}),
            R"({"anchor":"com.apple/250.VornLimiter","token":"1234567890","pipes":[52000,52001]})");
  EXPECT_EQ(encodeState({"a", "", {}}), R"({"anchor":"a"})");
  EXPECT_EQ(encodeState({"a", "", {52000}}), R"({"anchor":"a","pipes":[52000]})");
}

TEST(StateFileFormat, DecodesWhatItWroteAndIgnoresOtherMembers) {
  SavedState s{"com.apple/250.VornLimiter", "42", {52000, 53000}};
  auto back = decodeState(encodeState(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  // Member names match in any letter case, unknown members are skipped however deeply they nest,
  // and the absent token becomes an empty one.
  back = decodeState(R"({"Anchor":"x","extra":{"deep":[1,2]},"PIPES":[1]})");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, (SavedState{"x", "", {1}}));
}

TEST(StateFileFormat, RefusesWhatDoesNotDecode) {
  const std::string good = encodeState({"com.apple/250.VornLimiter", "42", {52000}});
  // Covers text cut off at several points, roots that are not objects, members of the wrong type,
  // a fraction, a number too large for an int (99999999999 is above 2147483647) and a stray byte
  // after a complete record. A damaged file is refused whole and never half used.
  for (const std::string& text : {std::string(), std::string("{"), good.substr(0, good.size() / 2),
                                   good.substr(0, good.size() - 1), std::string("[]"), std::string("null"),
                                   std::string("\"text\""), std::string(R"({"anchor":1})"),
                                   std::string(R"({"token":123})"), std::string(R"({"pipes":["52000"]})"),
                                   std::string(R"({"pipes":52000})"), std::string(R"({"pipes":[1.5]})"),
                                   std::string(R"({"pipes":[99999999999]})"), good + "x"}) {
    EXPECT_FALSE(decodeState(text).ok()) << text;
  }
}

TEST(StateFileFormat, OnlyDigitTokensReachPfctl) {
  struct Case {
    std::string token;
    bool ok;
  };
  // A token is one or more ASCII digits and nothing else, so it cannot be taken for an option such
  // as -X or bring in a second argument. Its length is not limited: 18446744073709551615 is the
  // largest 64-bit value, and the longer 21-digit number passes too. Full-width digits do not.
  for (const Case& c : std::vector<Case>{{"1234567890", true},
                                         {"0", true},
                                         {"18446744073709551615", true},
                                         {"", false},
                                         {"12a", false},
                                         {"-1", false},
                                         {"1 2", false},
                                         {"-X", false},
                                         {"12;rm", false},
                                         {"１２", false},
                                         {"123456789012345678901", true}}) {
    EXPECT_EQ(isToken(c.token), c.ok) << c.token;
  }
  // A token that is no number still decodes: the file is read, the token is
  // left unused by the caller.
  auto s = decodeState(R"({"anchor":"a","token":"-F all"})");
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(isToken(s->token));
}

TEST(StateFileRead, MissingCorruptAndGood) {
  TempDir dir;
  const std::string path = (dir.path() / kStateFileName).string();
  // A missing file is a success without a value, which lets the caller tell "nothing was left
  // behind" from "something is there but cannot be read".
  auto none = readStateFile(path);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(path) << R"({"anchor":"a","pipes":[52)";
  EXPECT_FALSE(readStateFile(path).ok());

  std::ofstream(path, std::ios::trunc) << R"({"anchor":"a","token":"7","pipes":[52000]})";
  auto got = readStateFile(path);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (SavedState{"a", "7", {52000}}));

  // A folder where the file should be cannot be read.
  fs::remove(path);
  // This must be an error and not look like a missing file, or a record that is merely unreadable
  // would pass for a clean start.
  fs::create_directory(path);
  EXPECT_FALSE(readStateFile(path).ok());
}

TEST(WriteFileAtomic, CreatesThePrivateFolderAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  const fs::path file = folder / kStateFileName;
  // The first write has to create both missing folders; the second has to replace an existing
  // file.
  ASSERT_TRUE(writeFileAtomic(file.string(), "first").ok());
  ASSERT_TRUE(writeFileAtomic(file.string(), "second").ok());
  EXPECT_EQ(readAll(file), "second");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The only entry is the target itself, so the temporary file was renamed and not copied or left
  // over.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, KilledWritesLeaveNoPileOfTemporaryFiles) {
  TempDir dir;
  const fs::path file = dir.path() / kStateFileName;
  for (int kill = 0; kill < 3; ++kill) {
    // The statement runs in a child process, so the hook that kills the write is set only there,
    // and the writes further down in this process run normally. Each child dies in the middle of
    // writing.
    EXPECT_EXIT(
        {
          base::SetWriteFaultHookForTesting([](const std::string&) { raise(SIGKILL); });
          (void)writeFileAtomic(file.string(), std::string(4096, 'x'));
        },
        ::testing::KilledBySignal(SIGKILL), "");
  }
  EXPECT_LE(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
      << "one temporary file at most";
  // The returned error converts to true on failure, so ASSERT_FALSE asks for success here. This
  // write also has to take care of what the killed ones left, as only the target may remain.
  ASSERT_FALSE(writeFileAtomic(file.string(), "done"));
  EXPECT_EQ(readAll(file), "done");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, FailureLeavesTheTargetAlone) {
  TempDir dir;
  // The folder cannot be created: a file stands in its place.
  std::ofstream(dir.path() / "blocker") << "x";
  EXPECT_FALSE(writeFileAtomic((dir.path() / "blocker" / kStateFileName).string(), "data").ok());
  EXPECT_EQ(readAll(dir.path() / "blocker"), "x");
  // The target is a folder: nothing can be renamed over it.
  fs::create_directory(dir.path() / "target");
  EXPECT_FALSE(writeFileAtomic((dir.path() / "target").string(), "data").ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "target"));
  // Just the blocker and the target folder are left: the failed rename took its temporary file
  // with it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A StateFile with its log collected.
class StateFileTest : public ::testing::Test {
 protected:
  // The logger keeps a pointer to the fixture, so the StateFile must not outlive the test. It
  // copies both texts, which are only views during the call.
  StateFile make(const std::string& path) {
    return StateFile(path, [this](std::string_view level, std::string_view msg) {
      log.push_back({std::string(level), std::string(msg)});
    });
  }
  TempDir dir;
  // Built from dir, which therefore has to be declared first.
  std::string path = (dir.path() / kStateFileName).string();
  std::vector<LogLine> log;
};

TEST_F(StateFileTest, WrittenWhileInstalledRemovedWhenNothingIs) {
  StateFile f = make(path);
  SavedState s{"com.apple/250.VornLimiter", "99", {52000}};
  // The second argument says whether anything is installed; only then is a record written.
  f.save(s, true);
  EXPECT_EQ(readAll(path), encodeState(s));
  EXPECT_EQ(f.saved(), encodeState(s));

  // The same record again is not rewritten.
  fs::remove(path);
  // The file was removed behind the object's back and stays away. The comparison is with the last
  // text saved, not with what is on disk.
  f.save(s, true);
  EXPECT_FALSE(fs::exists(path));

  s.pipes.push_back(52001);
  f.save(s, true);
  EXPECT_EQ(readAll(path), encodeState(s));

  // With nothing installed the file written by this object is removed and the remembered text
  // cleared.
  f.save({"com.apple/250.VornLimiter", "", {}}, false);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(f.saved(), "");
  EXPECT_TRUE(log.empty());
}

TEST_F(StateFileTest, NothingInstalledLeavesAnEarlierRunsFileForRecovery) {
  std::ofstream(path) << R"({"anchor":"a","pipes":[52000]})";
  StateFile f = make(path);
  // This object has not written anything yet, so the file belongs to an earlier run. Deleting it
  // here would lose the pipes that recovery still has to remove.
  f.save({"a", "", {}}, false);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(StateFileTest, WriteFailureIsLoggedAndForgetsNothing) {
  StateFile f = make(path);
  SavedState s{"a", "1", {}};
  f.save(s, true);
  ASSERT_EQ(f.saved(), encodeState(s));
  fs::remove(path);
  fs::create_directory(path);  // nothing can replace a folder
  SavedState next{"a", "1", {52000}};
  f.save(next, true);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "warn");
  EXPECT_EQ(log[0].message.rfind("saving " + path + ": ", 0), 0u) << log[0].message;
  // The remembered text changes only after a successful write. Had it moved on to the new record,
  // the next save would see no difference and skip the retry.
  EXPECT_EQ(f.saved(), encodeState(s));  // still the last text on disk
  // Once the path is usable again the record is written.
  fs::remove(path);
  f.save(next, true);
  EXPECT_EQ(readAll(path), encodeState(next));
}

TEST_F(StateFileTest, RemoveFailureIsLogged) {
  StateFile f = make(path);
  f.remove();  // absent: fine, nothing logged
  EXPECT_TRUE(log.empty());
  fs::create_directory(path);
  // The entry inside makes the removal fail, since a folder that is not empty cannot simply be
  // removed.
  std::ofstream(fs::path(path) / "inside") << "x";
  f.remove();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "warn");
  EXPECT_EQ(log[0].message.rfind("removing " + path + ": ", 0), 0u) << log[0].message;
}

TEST_F(StateFileTest, NoPathNoFile) {
  StateFile f = make("");
  f.save({"a", "1", {52000}}, true);
  f.remove();
  EXPECT_EQ(f.saved(), "");
  EXPECT_TRUE(log.empty());
}

TEST(Ifaces, VirtualNames) {
  struct Case {
    const char* name;
    bool isVirtual;
  };
  // A virtual name is one of the known prefixes followed by digits and nothing more: utun3
  // matches, but utun, utunx1 and xutun0 do not. The loopback entry is narrower, as lo0 matches
  // and lo1 does not.
  for (const Case& c : std::vector<Case>{{"lo0", true},       {"utun3", true},    {"bridge100", true},
                                         {"ipsec0", true},    {"ppp0", true},     {"gif0", true},
                                         {"stf0", true},      {"tun1", true},     {"tap2", true},
                                         {"vmenet0", true},   {"feth12", true},   {"en0", false},
                                         {"tunnelx", false},  {"utun", false},    {"bridge", false},
                                         {"awdl0", false},    {"llw0", false},    {"lo1", false},
                                         {"utunx1", false},   {"xutun0", false},  {"", false}}) {
    EXPECT_EQ(isVirtualIface(c.name), c.isVirtual) << c.name;
  }
}

TEST(Ifaces, PhysicalAreSortedNamedAndReal) {
  // Entries drop out for different reasons: lo and loop9 by their flag, utun0, bridge0 and vmenet3
  // by their names, and the one with a brace because it is no valid name and could change the
  // meaning of a rule. The second en0 is merged with the first.
  std::vector<IfaceInfo> all = {{"en1", false},   {"lo0", true},       {"utun0", false},
                                {"bridge0", false}, {"en0", false},    {"awdl0", false},
                                {"en0", false},   {"lo", true},        {"en0 } pass all", false},
                                {"loop9", true},  {"vmenet3", false}};
  EXPECT_EQ(selectPhysical(all), (std::vector<std::string>{"awdl0", "en0", "en1"}));
  EXPECT_TRUE(selectPhysical({}).empty());
}

TEST(Ifaces, PhysicalOfThisMachineFollowTheRules) {
  // The interfaces of the machine running the test are unknown, so only the rules are checked, and
  // an empty list passes.
  std::vector<std::string> got = physicalIfaces();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  for (const std::string& name : got) {
    EXPECT_TRUE(validIfaceName(name)) << name;
    EXPECT_FALSE(isVirtualIface(name)) << name;
    EXPECT_NE(name, "lo") << "the loopback interface is never physical";
  }
}

TEST(LockFile, ExcludesASecondHolderUntilReleased) {
  TempDir dir;
  const std::string path = (dir.path() / kLockFileName).string();
  auto first = lockFile(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->held());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The lock belongs to the open file and not to the process. A lock owned by the process would
  // let this second open succeed.
  auto second = lockFile(path);  // another open in this process
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrLockHeld)) << second.error().message();

  pid_t child = fork();
  if (child == 0) {
    auto other = lockFile(path);
    // The child reports through its exit status, because a gtest failure recorded in it would not
    // reach the parent. _exit also skips the destructors, so the child cannot delete the parent's
    // folder.
    _exit(!other.ok() && base::Is(other.error(), ErrLockHeld) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got the lock";

  first->release();
  // A second release must do nothing, as the destructor of a released holder still runs later.
  first->release();  // twice is fine
  EXPECT_TRUE(fs::exists(path));  // the file stays
  auto again = lockFile(path);
  EXPECT_TRUE(again.ok());

  // Moving the lock keeps it held; destroying the holder releases it.
  {
    // After the move only the new holder owns the lock, so the end of this block frees it although
    // the old object still exists.
    FileLock moved = std::move(*again);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lockFile(path).ok());
  }
  EXPECT_TRUE(lockFile(path).ok());
}

TEST(LockFile, OtherFailuresAreNotHeld) {
  TempDir dir;
  auto res = lockFile((dir.path() / "missing" / kLockFileName).string());
  ASSERT_FALSE(res.ok());
  // Callers depend on this difference: only ErrLockHeld means that another engine is running.
  EXPECT_FALSE(base::Is(res.error(), ErrLockHeld));
  EXPECT_NE(res.error().message().find("no such file or directory"), std::string::npos) << res.error().message();
}

}  // namespace
}  // namespace rr::darwin
