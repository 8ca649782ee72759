/*
 * Follows the service token from its creation through replacement and reading to the question of
 * who owns it. The owner of the token file doubles as the record of the app's user: writeToken
 * sets it, tokenOwner reads it back, and tokenUser asks the id program about that uid. Parsing of
 * id's output and the path status helper are tested on their own; the rest works on files in the
 * fixture's temporary root with the fake runner.
 */
#include "svc/token.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sys_error.h"
#include "svc/paths.h"
#include "svc_fixture.h"

namespace rr::svc {
namespace {

using ::testing::ElementsAre;
using testing::SvcTest;

TEST(TokenTest, NewTokenIsFreshLowercaseHex) {
  std::string a = NewToken(), b = NewToken();
  // 64 hexadecimal digits carry 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(ParseIDOutputTest, Cases) {
  // The uid is handed to the parser and expected back in UID. A non-empty error means that parsing
  // must fail with exactly that message, and the other expectations are then not looked at.
  struct Case {
    std::string name, output, os;
    int uid;
    std::vector<int> gids;
    bool admin;
    std::string error;
  };
  // The primary group comes first and repeats are dropped in order of appearance: gid=5 with
  // groups 5, 5, 6 gives {5, 6}. Group 80(admin) makes an admin on darwin and 27(sudo) on linux,
  // while uid 0 is one by itself. Reading stops at the end of the groups part, so neither a second
  // line nor context=7(admin) adds anything. Entries without a name in parentheses do not count as
  // groups.
  const Case cases[] = {
      {"primary group first", "uid=501(ann) gid=20(staff) groups=12(everyone),80(admin)\n", "darwin", 501,
       {20, 12, 80}, true, ""},
      {"no admin group", "uid=502(bob) gid=20(staff) groups=20(staff),12(everyone)", "darwin", 502, {20, 12}, false, ""},
      {"repeats dropped", "uid=1(x) gid=5(a) groups=5(a),5(a),6(b)", "darwin", 1, {5, 6}, false, ""},
      {"only the first line", "uid=1(x) gid=5(a) groups=5(a)\nuid=2 groups=80(admin)", "darwin", 1, {5}, false, ""},
      {"context cut off", "uid=1(x) gid=5(a) groups=6(b) context=7(admin)", "darwin", 1, {5, 6}, false, ""},
      {"linux sudo", "uid=1000(u) gid=1000(u) groups=1000(u),27(sudo)", "linux", 1000, {1000, 27}, true, ""},
      {"sudo is no admin on darwin", "uid=1000(u) gid=1000(u) groups=27(sudo)", "darwin", 1000, {1000, 27}, false, ""},
      {"root is admin", "uid=0(root) gid=0(wheel) groups=0(wheel)", "darwin", 0, {0}, true, ""},
      {"number too large skipped", "uid=1(x) groups=99999999999999(big),7(s)", "darwin", 1, {7}, false, ""},
      {"no groups part", "uid=501(ann) gid=20(staff)", "darwin", 501, {}, false, "id printed no groups"},
      {"groups without names", "uid=501(ann) groups=12,80", "darwin", 501, {}, false, "id printed no groups"},
      {"empty", "", "darwin", 501, {}, false, "id printed no groups"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = parseIDOutput(c.output, c.uid, c.os);
    if (!c.error.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message(), c.error);
      // The checks below read through u, which holds a user only on success.
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->UID, c.uid);
    EXPECT_EQ(u->GIDs, c.gids);
    EXPECT_EQ(u->Admin, c.admin);
  }
}

class TokenFileTest : public SvcTest {
 protected:
  void SetUp() override {
    SvcTest::SetUp();
    // writeToken does not create the data folder, and no install runs here to do it.
    std::filesystem::create_directories(DataDir(spec_, env_));
  }
  // Names in the data folder other than "token".
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(DataDir(spec_, env_))) {
      if (e.path().filename() != "token") out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST_F(TokenFileTest, WrittenWithOwnerGroupAndMode) {
  ASSERT_FALSE(writeToken(501, spec_, env_));
  const std::string path = TokenPath(spec_, env_);
  EXPECT_EQ(path, P("/Library/Application Support/com.marrowfen.limiter/token"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string data = testing::ReadAll(path);
  // The file holds the 64 digits and a newline, which ReadToken strips. This is an ASSERT because
  // back() and substr() below rely on the length.
  ASSERT_EQ(data.size(), 65u);
  EXPECT_EQ(data.back(), '\n');
  EXPECT_EQ(ReadToken(spec_, env_), data.substr(0, 64));
  auto owner = tokenOwner(spec_, env_);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, 501u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(TokenFileTest, SecondInstallLeavesOneTokenTheSecond) {
  ASSERT_FALSE(writeToken(501, spec_, env_));
  std::string first = ReadToken(spec_, env_);
  ASSERT_FALSE(writeToken(502, spec_, env_));
  std::string second = ReadToken(spec_, env_);
  EXPECT_NE(first, second);
  EXPECT_EQ(second.size(), 64u);
  auto owner = tokenOwner(spec_, env_);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, 502u);
  // An empty list shows that neither write left a temporary beside the token.
  EXPECT_TRUE(Leftovers().empty());
}

// A reader polling during rewrites sees only whole tokens, and the file is
// never readable by others.
TEST_F(TokenFileTest, ReadersNeverSeePartialOrOpenToken) {
  // The first token must exist before the reader starts, because a missing file reads as an empty
  // string and would be counted as bad.
  ASSERT_FALSE(writeToken(501, spec_, env_));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    const std::string path = TokenPath(spec_, env_);
    while (!stop.load()) {
      std::string t = ReadToken(spec_, env_);
      // A half-written token, or a moment without any file during the replacement, would give a
      // length other than 64.
      if (t.size() != 64) bad++;
      struct stat st {};
      // The mask 077 picks out the group and other bits; with mode 0600 they are all zero.
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) bad++;
    }
  });
  for (int i = 0; i < 25; i++) ASSERT_FALSE(writeToken(501, spec_, env_));
  stop = true;
  // The counter is compared only after the join, when the reader can no longer add to it.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(TokenFileTest, ReadTrimsWhiteSpaceAndMissingIsEmpty) {
  // Nothing has been written yet: a missing token reads as an empty string and not as an error.
  EXPECT_EQ(ReadToken(spec_, env_), "");
  const std::string tok(64, 'a');
  testing::WriteAll(TokenPath(spec_, env_), tok + "\n  \t ");
  EXPECT_EQ(ReadToken(spec_, env_), tok);
}

TEST_F(TokenFileTest, FailureNamesTheStepAndLeavesNoTemporary) {
  std::filesystem::remove_all(DataDir(spec_, env_));
  base::Error err = writeToken(501, spec_, env_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("write the token: open "));
  // The wrapped message must still match the underlying cause, so callers can tell a missing
  // folder from other failures.
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));
  // A token path that is a folder: the rename fails, the temporary goes.
  std::filesystem::create_directories(TokenPath(spec_, env_) + "/x");
  // The data folder is back, so opening the temporary succeeds this time, but a file cannot be
  // renamed over a directory.
  err = writeToken(501, spec_, env_);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("write the token: rename "));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(TokenFileTest, TokenUserRunsIDForTheOwner) {
  ASSERT_FALSE(writeToken(501, spec_, env_));
  runner_->handler = [](const testing::Call&) {
    return base::CommandResult{"uid=501(ann) gid=20(staff) groups=20(staff),80(admin)\n", "", {}};
  };
  // No /usr/bin/id under the test root: /bin/id is used.
  auto u = tokenUser(base::Background(), spec_, env_);
  ASSERT_TRUE(u.ok()) << u.error().message();
  // Group 20 is both the primary group and the first entry of the list, yet it appears once.
  EXPECT_EQ(*u, (AppUser{501, {20, 80}, true}));
  std::filesystem::create_directories(P("/usr/bin"));
  // An empty file is enough, since the choice depends on the file existing and the fake runner
  // starts nothing. The lookup happens under the test root, while the recorded command carries the
  // path without it.
  testing::WriteAll(P("/usr/bin/id"), "");
  ASSERT_TRUE(tokenUser(base::Background(), spec_, env_).ok());
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Line(), "/bin/id 501");
  EXPECT_EQ(calls[1].Line(), "/usr/bin/id 501");
  // id runs with a limit of 30 s of its own.
  ASSERT_TRUE(calls[0].timeLeft.has_value());
  // Some of the 30 s has passed by the time the call is recorded. The lower bound of 20 s leaves
  // room for a slow machine and still catches a much shorter limit.
  EXPECT_LE(*calls[0].timeLeft, std::chrono::seconds(30));
  EXPECT_GT(*calls[0].timeLeft, std::chrono::seconds(20));
}

TEST_F(TokenFileTest, TokenUserFailures) {
  // No token file: the status error as it is.
  auto u = tokenUser(base::Background(), spec_, env_);
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(base::Is(u.error(), base::ErrNotExist));
  // Without an owner there is no uid to ask about, so id must not run at all.
  EXPECT_TRUE(runner_->Calls().empty());

  ASSERT_FALSE(writeToken(501, spec_, env_));
  runner_->handler = [](const testing::Call&) { return testing::Failed("exit status 1"); };
  u = tokenUser(base::Background(), spec_, env_);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "id 501: exit status 1");
}

TEST(StatPathTest, ReportsDetailsAndFollowsLinks) {
  char tmpl[] = "/tmp/rr-stat-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // mkdtemp creates the folder with 0700, so reading 0750 through the link shows that the target's
  // current mode is reported.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  ASSERT_EQ(::symlink(dir.c_str(), (dir + ".link").c_str()), 0);
  auto fi = statPath(dir + ".link");
  ASSERT_TRUE(fi.ok());
  EXPECT_TRUE(fi->isDir);
  EXPECT_EQ(fi->perm, 0750u);
  EXPECT_EQ(fi->uid, ::geteuid());
  auto missing = statPath(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "stat " + dir + "/none: no such file or directory");
  // The link lies beside the folder, not in it, so remove_all on the folder would leave it behind.
  std::filesystem::remove(dir + ".link");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rr::svc
