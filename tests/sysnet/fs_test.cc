// OSFS: the file operations on a scratch folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys_error.h"
#include "sysnet/fs.h"

namespace rr::sysnet {
namespace {

// Runs OSFS on the real file system, so modes, links and error texts come from the kernel. Each
// test gets its own scratch folder: SetUp makes it and stores the path in dir_, the tests build
// their paths below it, and TearDown deletes whatever is left. Calls that return just an error are
// true on failure, so success is checked with ASSERT_FALSE.
class OSFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and is copied to dir_
    // only afterwards.
    char tmpl[] = "/tmp/rr-osfs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  OSFS fs_;
};

TEST_F(OSFSTest, WriteReadListLinkAndRemove) {
  std::string sub = dir_ + "/a/b";
  ASSERT_FALSE(fs_.MkdirAll(sub, 0755));
  ASSERT_FALSE(fs_.MkdirAll(sub, 0755)) << "an existing folder is fine";
  ASSERT_FALSE(fs_.WriteFile(sub + "/f", "hello", 0600));
  EXPECT_EQ(fs_.ReadFile(sub + "/f").value_or(""), "hello");
  ASSERT_FALSE(fs_.WriteFile(sub + "/f", "hi", 0600));
  EXPECT_EQ(fs_.ReadFile(sub + "/f").value_or(""), "hi") << "truncated, not appended";

  auto st = fs_.Stat(sub + "/f");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "f");
  // Overwriting "hello" with "hi" without truncating would leave "hillo", size 5.
  EXPECT_EQ(st->size, 2);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_FALSE(st->isDir());
  EXPECT_GT(st->modTime.Unix(), 1600000000);

  // The target is relative to the link's own folder, and Readlink must return it unresolved.
  ASSERT_FALSE(fs_.Symlink("f", sub + "/link"));
  EXPECT_EQ(fs_.Readlink(sub + "/link").value_or(""), "f");
  EXPECT_TRUE(fs_.Lstat(sub + "/link")->isSymlink());
  EXPECT_FALSE(fs_.Stat(sub + "/link")->isSymlink()) << "Stat follows the link";
  EXPECT_TRUE(fs_.Symlink("f", sub + "/link")) << "the link exists";

  auto list = fs_.ReadDir(sub);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Fixed indexes need ReadDir to return entries in name order.
  EXPECT_EQ((*list)[0].name, "f");
  EXPECT_EQ((*list)[1].name, "link");
  EXPECT_TRUE(fs_.Stat(dir_ + "/a")->isDir());

  EXPECT_TRUE(fs_.Remove(dir_ + "/a")) << "not empty";
  // Remove is not recursive, so the contents go before the folder.
  EXPECT_FALSE(fs_.Remove(sub + "/link"));
  EXPECT_FALSE(fs_.Remove(sub + "/f"));
  EXPECT_FALSE(fs_.Remove(sub));
  EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST_F(OSFSTest, MissingPathsWrapNotExist) {
  std::string missing = dir_ + "/none";
  EXPECT_TRUE(base::Is(fs_.Stat(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.Lstat(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.ReadFile(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.ReadDir(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.Readlink(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.Remove(missing), base::ErrNotExist));
  EXPECT_EQ(fs_.Stat(missing).error().message(), "stat " + missing + ": no such file or directory");
  // WriteFile does not create the missing parent folder.
  EXPECT_TRUE(fs_.WriteFile(missing + "/x", "y", 0644));
  ASSERT_FALSE(fs_.WriteFile(dir_ + "/file", "", 0644));
  EXPECT_TRUE(fs_.MkdirAll(dir_ + "/file/sub", 0755)) << "a file is in the way";
}

}  // namespace
}  // namespace rr::sysnet
