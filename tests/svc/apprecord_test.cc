/*
 * Checks how the service remembers where its app is installed and decides, once that app has gone,
 * when to retire itself. The first three tests feed tables to pure functions for paths and for the
 * clock. The fixture tests go through a record file in a temporary data directory: an app is
 * recorded, other places are noted, the folder is removed and the check is run at chosen times.
 * State carries over between calls through that file, so the order of calls within a test matters.
 * User lookups are answered by a fake command runner.
 */
#include "svc/apprecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc/paths.h"
#include "svc_fixture.h"

namespace rr::svc {
namespace {

using testing::Exists;
using testing::ReadAll;
using testing::SvcTest;
using testing::WriteAll;

// One hour in milliseconds, the unit of missingSince and retryAt in the record.
constexpr int64_t kHour = 3600000;

TEST(UsableAppPathTest, Cases) {
  // Paths must be absolute and already normal: no empty, "." or ".." component and no trailing
  // slash. Places that exist only for a while are refused too, such as translocated apps and
  // temporary mounts. The last two rows pin the length limit: the slash plus 4095 letters makes
  // 4096 bytes and passes, one more fails.
  const std::pair<std::string, bool> cases[] = {
      {"/Applications/Vorn.app", true},
      {"/Users/ann/Apps/Vorn.app", true},
      {"", false},
      {"/", false},
      {"Applications/Vorn.app", false},
      {"/Applications//Vorn.app", false},
      {"/Applications/./Vorn.app", false},
      {"/Applications/../Vorn.app", false},
      {"/Applications/Vorn.app/", false},
      {"/private/var/folders/x/AppTranslocation/1/d/Vorn.app", false},
      {"/tmp/.mount_vorn/Vorn.app", false},
      {"/tmp/vorn-elevate-1/Vorn.app", false},
      {"/" + std::string(4095, 'a'), true},
      {"/" + std::string(4096, 'a'), false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(UsableAppPath(path), want) << path.substr(0, 80);
  EXPECT_TRUE(usableStatePath("/Users/ann/state"));
  // The state path is held to a looser rule than the app path: the same temporary folder is
  // refused for an app in the table above.
  EXPECT_TRUE(usableStatePath("/tmp/vorn-elevate-1/state"));
  // The explicit length 4 keeps the NUL inside the string; without it the literal would end at
  // "/a" and the case would test an ordinary path.
  EXPECT_FALSE(usableStatePath(std::string("/a\0b", 4)));
  EXPECT_FALSE(usableStatePath("rel/state"));
}

TEST(AppFromEngineTest, Cases) {
  // For a bundle the outermost ".app" wins, so a helper app nested inside still yields the main
  // one. For the "resources/bin" layout the last match wins, so
  // "/opt/a/resources/bin/b/resources/bin/rarorere" gives "/opt/a/resources/bin/b". A result that
  // is not a usable app path comes back empty, as the translocated case shows.
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/Vorn.app/Contents/Resources/rarorere", "/Applications/Vorn.app"},
      {"/Applications/Vorn.app/Contents/Helpers/X.app/Contents/MacOS/rarorere", "/Applications/Vorn.app"},
      {"/opt/vorn/resources/bin/rarorere", "/opt/vorn"},
      {"/opt/a/resources/bin/b/resources/bin/rarorere", "/opt/a/resources/bin/b"},
      {"/private/var/folders/AppTranslocation/X/d/Vorn.app/Contents/Resources/rarorere", ""},
      {".app/Contents/rarorere", ""},
      {"/usr/local/bin/rarorere", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AppFromEngine(in), want) << in;
}

TEST(NextAppRecordTest, Cases) {
  // Milliseconds, like the stored fields; the tests below pass the same instant to FromUnix as
  // 1'700'000'000 seconds.
  const int64_t now = 1'700'000'000'000;
  const auto grace = kGracePeriod;
  struct Case {
    std::string name;
    Presence presence;
    int64_t missing, retry;
    bool retire;
    int64_t want_missing, want_retry;
  };
  // Retirement needs the app gone for the full grace period, with exactly 72 hours already enough.
  // A retryAt ahead of now holds it back only when near: one hour ahead blocks, two hours ahead is
  // ignored, though the value stays in the record. A missingSince later than now, as after the
  // clock was set back, starts again at now. Presence::kUnknown neither retires nor changes either
  // time.
  const Case cases[] = {
      {"present clears both", Presence::kPresent, now - 100 * kHour, now + 1, false, 0, 0},
      {"first gone starts the clock", Presence::kGone, 0, 0, false, now, 0},
      {"gone 71h59m", Presence::kGone, now - 72 * kHour + 60000, 0, false, now - 72 * kHour + 60000, 0},
      {"gone 72h", Presence::kGone, now - 72 * kHour, 0, true, now - 72 * kHour, 0},
      {"missingSince in the future restarts", Presence::kGone, now + kHour, 0, false, now, 0},
      {"postponed within the hour", Presence::kGone, now - 80 * kHour, now + kHour, false, now - 80 * kHour,
       now + kHour},
      {"postponement passed", Presence::kGone, now - 80 * kHour, now, true, now - 80 * kHour, now},
      {"retryAt two hours ahead disregarded", Presence::kGone, now - 80 * kHour, now + 2 * kHour, true,
       now - 80 * kHour, now + 2 * kHour},
      {"unknown keeps everything", Presence::kUnknown, now - 80 * kHour, now - 5, false, now - 80 * kHour,
       now - 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Initialised by position: path, mount, seen, proxyState, missingSince, retryAt. Reordering
    // the struct's fields would silently swap the two times, which share a type.
    AppRecord rec{"/Applications/Vorn.app", "/", {}, "/s", c.missing, c.retry};
    NextRecord next = NextAppRecord(c.presence, now, grace, rec);
    EXPECT_EQ(next.retire, c.retire);
    EXPECT_EQ(next.record.missingSince, c.want_missing);
    EXPECT_EQ(next.record.retryAt, c.want_retry);
    EXPECT_EQ(next.record.path, rec.path);
    EXPECT_EQ(next.record.proxyState, "/s");
  }
}

class AppRecordTest : public SvcTest {
 protected:
  // The data directory must exist before a test writes the record or the token. The chmod gives
  // the parent folder a known mode whatever the umask, because placePresence decides by that mode.
  void SetUp() override {
    SvcTest::SetUp();
    std::filesystem::create_directories(DataDir(spec_, env_));
    apps_ = root_ + "/Apps";
    std::filesystem::create_directories(apps_ + "/Vorn.app");
    ASSERT_EQ(::chmod(apps_.c_str(), 0755), 0);
    app_ = apps_ + "/Vorn.app";
  }
  std::string Stored() { return ReadAll(appRecordPath(spec_, env_)); }
  // The token owned by `uid` and id reporting `groups` for it.
  void User(uid_t uid, std::string groups) {
    ASSERT_FALSE(writeToken(uid, spec_, env_));
    // Answers every command with the same "id" output, whatever was asked. The primary group is
    // fixed at staff, so tests vary only the groups list.
    runner_->handler = [uid, groups](const testing::Call&) {
      return base::CommandResult{"uid=" + std::to_string(uid) + "(u) gid=20(staff) groups=" + groups + "\n", "", {}};
    };
  }
  // Makes a new UserLookup each time, since one object keeps its first answer; a shared one would
  // hide later calls to User.
  Presence PresenceOf(const AppPlace& place) {
    UserLookup user(base::Background(), spec_, env_);
    return placePresence(place, user);
  }
  std::string apps_, app_;
};

TEST_F(AppRecordTest, RecordWrittenAsOneLineAndReadBack) {
  auto rec = RecordApp(app_, spec_, env_);
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(*rec);
  auto mount = mountOf(apps_);
  ASSERT_TRUE(mount.ok());
  // Fields that are empty or zero are left out of the file, so a new record holds just the path
  // and its mount.
  EXPECT_EQ(Stored(), "{\"path\":\"" + app_ + "\",\"mount\":\"" + *mount + "\"}\n");
  EXPECT_EQ(testing::Mode(appRecordPath(spec_, env_)), 0644u);
  // The text is written under the ".new" name first; none may be left after a successful write.
  EXPECT_FALSE(Exists(appRecordPath(spec_, env_) + ".new"));
  auto back = readAppRecord(spec_, env_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->places(), (std::vector<AppPlace>{{app_, *mount}}));

  // The same app again: no write (the stored text keeps its own spacing).
  WriteAll(appRecordPath(spec_, env_), "{ \"path\": \"" + app_ + "\", \"mount\": \"" + *mount + "\" }\n");
  ASSERT_TRUE(RecordApp(app_, spec_, env_).ok());
  EXPECT_THAT(Stored(), ::testing::StartsWith("{ \"path\""));

  // An unusable path deletes the record; a missing one is fine too.
  for (std::string path : {"", "relative/X.app"}) {
    rec = RecordApp(path, spec_, env_);
    ASSERT_TRUE(rec.ok());
    EXPECT_FALSE(*rec);
    EXPECT_FALSE(Exists(appRecordPath(spec_, env_)));
  }
}

TEST_F(AppRecordTest, RecordInstalledAppDerivesFromTheEngine) {
  // With no path given, the app is derived from the engine's own location, which the fixture takes
  // from self_.
  self_ = "/Applications/Vorn.app/Contents/Resources/rarorere";
  auto got = RecordInstalledApp("", spec_, env_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/Applications/Vorn.app");
  EXPECT_EQ(readAppRecord(spec_, env_)->path, "/Applications/Vorn.app");

  // A path passed in wins over the engine's location, which still points into /Applications here.
  got = RecordInstalledApp(app_, spec_, env_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, app_);

  self_ = "/usr/local/bin/rarorere";
  got = RecordInstalledApp("", spec_, env_);
  ASSERT_TRUE(got.ok());
  // Neither source gives an app now, so the result is empty without being an error, and the record
  // from the previous step is deleted.
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(Exists(appRecordPath(spec_, env_)));
}

TEST_F(AppRecordTest, ReadingDropsWhatIsNotUsable) {
  const std::string path = appRecordPath(spec_, env_);
  // The flag says whether the record counts as missing. A bad main path discards the whole record,
  // while key case and unknown keys do not matter.
  const std::pair<std::string, bool> missing[] = {
      {"not json", true},
      {"{\"path\":\"relative\"}", true},
      {"{\"path\":\"/\"}", true},
      {"{\"PATH\":\"/A/X.app\",\"unknown\":1}", false},
  };
  for (const auto& [text, is_missing] : missing) {
    WriteAll(path, text);
    EXPECT_EQ(!readAppRecord(spec_, env_).has_value(), is_missing) << text;
  }
  WriteAll(path,
           "{\"path\":\"/A/X.app\",\"seen\":[{\"path\":\"/B/X.app\"},{\"path\":\"/AppTranslocation/X.app\"},"
           "{\"path\":\"C//X.app\"}],\"proxyState\":\"rel\",\"missingSince\":5}");
  auto rec = readAppRecord(spec_, env_);
  ASSERT_TRUE(rec.has_value());
  // Unusable entries are dropped one by one: the translocated path and the one with a double slash
  // go, and the relative proxyState is emptied. The rest of the record survives.
  EXPECT_EQ(rec->seen, (std::vector<AppPlace>{{"/B/X.app", ""}}));
  EXPECT_EQ(rec->proxyState, "");
  EXPECT_EQ(rec->missingSince, 5);
}

TEST_F(AppRecordTest, NoteAppKeepsTheLastFourOtherPlaces) {
  // No record: nothing happens.
  ASSERT_FALSE(NoteApp(app_, "/state", spec_, env_));
  EXPECT_FALSE(Exists(appRecordPath(spec_, env_)));

  ASSERT_TRUE(RecordApp(app_, spec_, env_).ok());
  std::vector<std::string> others;
  // Five places against a limit of four: Other1, the oldest, is pushed out, leaving Other2 to
  // Other5.
  for (int i = 1; i <= 5; i++) {
    others.push_back(root_ + "/Other" + std::to_string(i) + "/Vorn.app");
    std::filesystem::create_directories(others.back());
    ASSERT_FALSE(NoteApp(others.back(), "", spec_, env_));
  }
  ASSERT_FALSE(NoteApp(app_, "", spec_, env_));                       // its own path: never in "seen"
  ASSERT_FALSE(NoteApp(root_ + "/Nowhere/Vorn.app", "", spec_, env_));  // missing: not added
  ASSERT_FALSE(NoteApp(others[2], "", spec_, env_));                  // seen again: moves to the end
  auto rec = readAppRecord(spec_, env_);
  ASSERT_TRUE(rec.has_value());
  std::vector<std::string> seen;
  for (const auto& p : rec->seen) seen.push_back(p.path);
  // Oldest first. others[2] was noted again and moved behind others[4], so the order by index is
  // 1, 3, 4, 2.
  EXPECT_EQ(seen, (std::vector<std::string>{others[1], others[3], others[4], others[2]}));
  EXPECT_FALSE(rec->seen[0].mount.empty());
}

TEST_F(AppRecordTest, NoteAppStoresStateAndClearsTheClock) {
  ASSERT_TRUE(RecordApp(app_, spec_, env_).ok());
  ASSERT_FALSE(PostponeRetire(base::Time::FromUnix(1000), spec_, env_));
  // Given in seconds, stored in milliseconds: 1000 becomes 1000000.
  EXPECT_EQ(readAppRecord(spec_, env_)->retryAt, 1000000);
  ASSERT_FALSE(NoteApp("", "/Users/ann/state", spec_, env_));
  auto rec = readAppRecord(spec_, env_);
  EXPECT_EQ(rec->proxyState, "/Users/ann/state");
  // Noting clears a postponement even when the app path is empty and only the state is given.
  EXPECT_EQ(rec->retryAt, 0);
  ASSERT_FALSE(NoteApp("", "bad/state", spec_, env_));  // kept
  EXPECT_EQ(readAppRecord(spec_, env_)->proxyState, "/Users/ann/state");
}

TEST_F(AppRecordTest, PlacePresence) {
  auto mount = mountOf(apps_);
  ASSERT_TRUE(mount.ok());
  const AppPlace place{app_, *mount};
  User(501, "20(staff)");
  EXPECT_EQ(PresenceOf(place), Presence::kPresent);
  EXPECT_TRUE(runner_->Calls().empty());  // present: no user lookup

  // From here on the app is missing, and the mode of its parent folder and the user's rights
  // decide between gone and unknown.
  std::filesystem::remove_all(app_);
  struct Case {
    std::string name;
    uid_t uid;
    std::string groups;
    mode_t dir_mode;
    Presence want;
  };
  // apps_ belongs to root (this test runs as root); the user is 501.
  const Case cases[] = {
      {"no write for others", 501, "20(staff)", 0755, Presence::kGone},
      {"others may write", 501, "20(staff)", 0777, Presence::kUnknown},
      {"write without search", 501, "20(staff)", 0772, Presence::kGone},
      {"group may write", 501, "0(wheel)", 0775, Presence::kUnknown},
      {"group may not", 501, "0(wheel)", 0757, Presence::kGone},
      {"admin", 501, "80(admin)", 0777, Presence::kGone},
      {"root owns the token", 0, "0(wheel)", 0755, Presence::kUnknown},
  };
  // A missing app counts as gone only if the user could not have changed the folder unaided;
  // admins are the exception. The usual class rule applies: with 0757 a member of the folder's
  // group gets r-x and may not write, although others may. With 0772 others have write but no
  // search permission, which is not enough to alter entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User(c.uid, c.groups);
    ASSERT_EQ(::chmod(apps_.c_str(), c.dir_mode), 0);
    EXPECT_EQ(PresenceOf(place), c.want);
  }
  // Back to the first case's mode and user, so that the checks below differ from a "gone" answer
  // only in the place asked about.
  ASSERT_EQ(::chmod(apps_.c_str(), 0755), 0);
  User(501, "20(staff)");

  // Missing parents: the nearest existing folder decides.
  EXPECT_EQ(PresenceOf({apps_ + "/Sub/Deeper/Vorn.app", *mount}), Presence::kGone);
  // No mount recorded, or a volume that is not mounted where it was.
  EXPECT_EQ(PresenceOf({app_, ""}), Presence::kUnknown);
  EXPECT_EQ(PresenceOf({app_, "/Volumes/External"}), Presence::kUnknown);
  EXPECT_EQ(PresenceOf({app_, apps_}), Presence::kUnknown);
  // The installing user cannot be looked up.
  runner_->handler = [](const testing::Call&) { return testing::Failed("exit status 1"); };
  EXPECT_EQ(PresenceOf(place), Presence::kUnknown);
  std::filesystem::remove(TokenPath(spec_, env_));
  EXPECT_EQ(PresenceOf(place), Presence::kUnknown);
  EXPECT_EQ(PresenceOf({"relative", *mount}), Presence::kUnknown);
}

TEST_F(AppRecordTest, AppPresenceNeedsEveryPlaceGoneAndLooksTheUserUpOnce) {
  User(501, "20(staff)");
  auto mount = *mountOf(apps_);
  const std::string other = root_ + "/Other/Vorn.app";
  std::filesystem::create_directories(other);
  AppRecord rec{app_, mount, {{other, mount}}, "", 0, 0};
  // Shared by all the appPresence calls below, so that the count at the end can show the lookup is
  // kept.
  UserLookup user(base::Background(), spec_, env_);
  std::filesystem::remove_all(app_);
  // One place still there is enough for present, even with the recorded path removed.
  EXPECT_EQ(appPresence(rec, user), Presence::kPresent);
  std::filesystem::remove_all(other);
  EXPECT_EQ(appPresence(rec, user), Presence::kGone);
  rec.seen.push_back({root_ + "/Ext/Vorn.app", "/Volumes/Ext"});
  // One undecidable place outweighs two that are gone, so an unplugged volume holds retirement
  // back.
  EXPECT_EQ(appPresence(rec, user), Presence::kUnknown);
  EXPECT_EQ(runner_->Calls().size(), 1u);
}

TEST_F(AppRecordTest, CheckAppRetiresAfterTheGracePeriod) {
  const auto now = base::Time::FromUnix(1'700'000'000);
  // No record: never retire.
  CheckResult r = CheckApp(base::Background(), now, false, spec_, env_);
  EXPECT_FALSE(r.retire);
  EXPECT_FALSE(r.record.has_value());

  User(501, "20(staff)");
  ASSERT_TRUE(RecordApp(app_, spec_, env_).ok());
  std::filesystem::remove_all(app_);
  r = CheckApp(base::Background(), now, false, spec_, env_);
  EXPECT_FALSE(r.retire);
  EXPECT_FALSE(r.error);
  // The first check that finds the app gone stores the time; the later checks count from this
  // value in the file.
  EXPECT_EQ(readAppRecord(spec_, env_)->missingSince, now.sec * 1000);

  r = CheckApp(base::Background(), now.Add(std::chrono::hours(72) - std::chrono::minutes(1)), false, spec_, env_);
  EXPECT_FALSE(r.retire);
  r = CheckApp(base::Background(), now.Add(std::chrono::hours(72)), false, spec_, env_);
  EXPECT_TRUE(r.retire);

  // A failed retirement is postponed an hour.
  ASSERT_FALSE(PostponeRetire(now.Add(std::chrono::hours(73)), spec_, env_));
  // Past the 72 hours, but retryAt lies 30 minutes ahead and so still blocks. At 73 hours it
  // equals now and no longer does.
  r = CheckApp(base::Background(), now.Add(std::chrono::hours(72) + std::chrono::minutes(30)), false, spec_, env_);
  EXPECT_FALSE(r.retire);
  r = CheckApp(base::Background(), now.Add(std::chrono::hours(73)), false, spec_, env_);
  EXPECT_TRUE(r.retire);

  // A connected client makes the app present.
  r = CheckApp(base::Background(), now.Add(std::chrono::hours(74)), true, spec_, env_);
  EXPECT_FALSE(r.retire);
  ASSERT_TRUE(r.record.has_value());
  // The folder is still missing; the client flag alone resets both times, in the result and in the
  // file.
  EXPECT_EQ(r.record->missingSince, 0);
  EXPECT_EQ(r.record->retryAt, 0);
  EXPECT_EQ(readAppRecord(spec_, env_)->missingSince, 0);
}

TEST_F(AppRecordTest, UnpluggedVolumeNeverStartsTheClock) {
  User(501, "20(staff)");
  // Written by hand because the volume's folder never exists in this test. The nearest existing
  // parent is on another mount than the recorded one, which makes the presence unknown.
  WriteAll(appRecordPath(spec_, env_), "{\"path\":\"" + root_ + "/Volumes/Ext/Vorn.app\",\"mount\":\"" + root_ +
                                           "/Volumes/Ext\"}\n");
  const auto now = base::Time::FromUnix(1'700'000'000);
  // The later times are well past the 72 hour grace period, so a clock wrongly started at 0 would
  // lead to retirement.
  for (int h : {0, 100, 200}) {
    CheckResult r = CheckApp(base::Background(), now.Add(std::chrono::hours(h)), false, spec_, env_);
    EXPECT_FALSE(r.retire);
    EXPECT_EQ(r.record->missingSince, 0);
  }
}

TEST_F(AppRecordTest, CheckAppReportsAFailedWrite) {
  User(501, "20(staff)");
  ASSERT_TRUE(RecordApp(app_, spec_, env_).ok());
  std::filesystem::remove_all(app_);
  // The ".new" name taken by a folder: the write fails, the decision stands.
  std::filesystem::create_directories(appRecordPath(spec_, env_) + ".new/x");
  CheckResult r = CheckApp(base::Background(), base::Time::FromUnix(1'700'000'000), false, spec_, env_);
  EXPECT_FALSE(r.retire);
  EXPECT_TRUE(r.error);
  ASSERT_TRUE(r.record.has_value());
  // The returned record carries the newly started clock even though it could not be saved.
  EXPECT_NE(r.record->missingSince, 0);
}

}  // namespace
}  // namespace rr::svc
