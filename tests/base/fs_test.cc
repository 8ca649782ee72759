// OSFS: the file operations of the file seam on a scratch folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/sys_error.h"
#include "base/fs.h"
#include "temp_dir.h"

namespace rr::base {
namespace {

// Gives each test its own scratch folder. tmp_ has to stay declared before dir_, because members
// are initialised in that order and dir_ takes its path from tmp_. Operations that return an Error
// convert to true on failure, so ASSERT_FALSE around a call means it must succeed.
class OSFSTest : public ::testing::Test {
 protected:
  rr::testing::TempDir tmp_{"osfs"};
  const std::string dir_ = tmp_.path();
  OSFS fs_;
};

TEST_F(OSFSTest, WriteReadListLinkAndRemove) {
  std::string sub = dir_ + "/a/b";
  ASSERT_FALSE(fs_.MkdirAll(sub, 0755));
  ASSERT_FALSE(fs_.MkdirAll(sub, 0755)) << "an existing folder is fine";
  ASSERT_FALSE(fs_.WriteFile(sub + "/f", "hello", 0600));
  EXPECT_EQ(fs_.ReadFile(sub + "/f").value_or(""), "hello");
  // Shorter than the first text on purpose: without truncation the file would read "hillo".
  ASSERT_FALSE(fs_.WriteFile(sub + "/f", "hi", 0600));
  EXPECT_EQ(fs_.ReadFile(sub + "/f").value_or(""), "hi") << "truncated, not appended";

  auto st = fs_.Stat(sub + "/f");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "f");
  EXPECT_EQ(st->size, 2);
  // The mask keeps the permission bits alone, whatever else mode holds.
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_FALSE(st->isDir());
  EXPECT_GT(st->modTime.Unix(), 1600000000);

  // The target is relative, so it resolves against the link's own folder, and Readlink must give
  // it back just as written.
  ASSERT_FALSE(fs_.Symlink("f", sub + "/link"));
  EXPECT_EQ(fs_.Readlink(sub + "/link").value_or(""), "f");
  EXPECT_TRUE(fs_.Lstat(sub + "/link")->isSymlink());
  EXPECT_FALSE(fs_.Stat(sub + "/link")->isSymlink()) << "Stat follows the link";
  EXPECT_TRUE(fs_.Symlink("f", sub + "/link")) << "the link exists";

  auto list = fs_.ReadDir(sub);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Indexing relies on the entries coming back in name order, "f" before "link".
  EXPECT_EQ((*list)[0].name, "f");
  EXPECT_EQ((*list)[1].name, "link");
  EXPECT_TRUE(fs_.Stat(dir_ + "/a")->isDir());

  // Remove takes one entry at a time and refuses a folder with contents, so the lines below empty
  // the folder before removing it.
  EXPECT_TRUE(fs_.Remove(dir_ + "/a")) << "not empty";
  EXPECT_FALSE(fs_.Remove(sub + "/link"));
  EXPECT_FALSE(fs_.Remove(sub + "/f"));
  EXPECT_FALSE(fs_.Remove(sub));
  EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST_F(OSFSTest, MissingPathsWrapNotExist) {
  std::string missing = dir_ + "/none";
  // Each operation must keep ErrNotExist within reach of Is, so that callers can test for a
  // missing path without reading the message.
  EXPECT_TRUE(base::Is(fs_.Stat(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.Lstat(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.ReadFile(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.ReadDir(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.Readlink(missing).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(fs_.Remove(missing), base::ErrNotExist));
  EXPECT_EQ(fs_.Stat(missing).error().message(), "stat " + missing + ": no such file or directory");
  // WriteFile creates the file but not the folder above it, so a missing parent is an error.
  EXPECT_TRUE(fs_.WriteFile(missing + "/x", "y", 0644));
  ASSERT_FALSE(fs_.WriteFile(dir_ + "/file", "", 0644));
  EXPECT_TRUE(fs_.MkdirAll(dir_ + "/file/sub", 0755)) << "a file is in the way";
}

TEST_F(OSFSTest, CreateWriteRenameAndSyncDir) {
  const std::string n = dir_ + "/n";
  auto f = fs_.Create(n, /*exclusive=*/true, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_FALSE((*f)->Write("abc"));
  // Changes the mode through the open file, from the 0600 given at creation to the 0640 checked
  // after closing.
  ASSERT_FALSE((*f)->Chmod(0640));
  ASSERT_FALSE((*f)->Sync());
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(fs_.ReadFile(n).value_or(""), "abc");
  EXPECT_EQ(fs_.Stat(n)->mode & 0777, 0640u);

  // An exclusive create insists on making the file itself, so a name already in use fails with
  // ErrExist.
  auto again = fs_.Create(n, /*exclusive=*/true, 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrExist));
  EXPECT_EQ(again.error().message(), "open " + n + ": file exists");

  // A truncating create never follows a link planted at the name.
  ASSERT_FALSE(fs_.Symlink(n, dir_ + "/link"));
  EXPECT_FALSE(fs_.Create(dir_ + "/link", /*exclusive=*/false, 0600).ok());
  // The text behind the link is read back because a create that followed the link would have
  // emptied it, even if it then reported an error.
  EXPECT_EQ(fs_.ReadFile(n).value_or(""), "abc");
  auto t = fs_.Create(n, /*exclusive=*/false, 0600);
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE((*t)->Write("x"));
  ASSERT_FALSE((*t)->Close());
  EXPECT_EQ(fs_.ReadFile(n).value_or(""), "x") << "truncated";

  ASSERT_FALSE(fs_.Rename(n, dir_ + "/m"));
  EXPECT_EQ(fs_.ReadFile(dir_ + "/m").value_or(""), "x");
  // The first rename moved n away, so repeating it fails for want of a source; the message names
  // both paths.
  Error err = fs_.Rename(n, dir_ + "/m");
  EXPECT_EQ(err.message(), "rename " + n + " to " + dir_ + "/m: no such file or directory");
  EXPECT_TRUE(Is(err, ErrNotExist));

  EXPECT_FALSE(fs_.SyncDir(dir_));
  EXPECT_TRUE(Is(fs_.SyncDir(dir_ + "/none"), ErrNotExist));
  // Comparing addresses shows that both calls return the same shared object.
  EXPECT_EQ(&OSFileSystem(), &OSFileSystem());
}

}  // namespace
}  // namespace rr::base
