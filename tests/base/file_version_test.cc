// A file's version tells contents apart by size and modification time, a
// replaced file by its inode, and a link from what it points to; the memory
// helpers map what they are asked for.
#include "base/file_version.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/memory.h"
#include "temp_dir.h"

namespace rr::base {
namespace {

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

void SetMod(const std::string& path, int64_t sec, long nsec) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileVersionTest, FollowsTheFileAsItChanges) {
  rr::testing::TempDir tmp("fileversion");
  const std::string path = tmp.path() + "/day.json";
  EXPECT_FALSE(FileVersionOf(path).has_value());

  Write(path, "12345");
  SetMod(path, 1700000000, 123456789);
  const auto v = FileVersionOf(path);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->regular);
  EXPECT_EQ(v->size, 5u);
  EXPECT_EQ(v->modSec, 1700000000);
  EXPECT_EQ(v->modNsec, 123456789);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(v->inode, static_cast<uint64_t>(st.st_ino));
  EXPECT_EQ(v->dev, static_cast<uint64_t>(st.st_dev));

  // The same through an open descriptor.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto byFd = FileVersionOfFd(fd);
  ::close(fd);
  ASSERT_TRUE(byFd.has_value());
  EXPECT_EQ(*byFd, *v);

  // New contents of the same size written at another time.
  Write(path, "54321");
  SetMod(path, 1700000000, 123456790);
  const auto rewritten = FileVersionOf(path);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->size, v->size);
  EXPECT_NE(rewritten->modNsec, v->modNsec);

  // Replaced by another file: another inode.
  const std::string side = tmp.path() + "/side";
  Write(side, "12345");
  std::filesystem::rename(side, path);
  const auto replaced = FileVersionOf(path);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->inode, v->inode);

  // A folder is no regular file; a link is looked at itself by FileVersionAt.
  const auto folder = FileVersionOf(tmp.path());
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->regular);
  std::filesystem::create_symlink(path, tmp.path() + "/link");
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const auto link = FileVersionAt(dir, "link");
  const auto target = FileVersionAt(dir, "day.json");
  EXPECT_FALSE(FileVersionAt(dir, "missing").has_value());
  ::close(dir);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(target.has_value());
  EXPECT_FALSE(link->regular);
  EXPECT_TRUE(target->regular);
  EXPECT_EQ(*FileVersionOf(tmp.path() + "/link"), *target);
}

TEST(MemoryTest, MapsWhatIsAskedFor) {
  struct Case {
    size_t bytes;
    size_t mapped;
  };
  const Case cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {(2u << 20) - 1, 2u << 20}, {(2u << 20) + 1, 4u << 20}};
  for (const Case& c : cases) {
    EXPECT_EQ(LargeSize(c.bytes), c.mapped) << c.bytes;
    auto* p = static_cast<unsigned char*>(MapLarge(c.bytes));
    ASSERT_NE(p, nullptr) << c.bytes;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[c.bytes - 1], 0);
    std::memset(p, 0xab, c.bytes);
    UnmapLarge(p, c.bytes);
  }

  rr::testing::TempDir tmp("memory");
  const std::string path = tmp.path() + "/table.bin";
  const std::string text(3 << 20, 'x');
  Write(path, text + "end");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const void* m = MapFile(fd, text.size() + 3);
  ::close(fd);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string_view(static_cast<const char*>(m) + text.size(), 3), "end");
  UnmapFile(m, text.size() + 3);
}

}  // namespace
}  // namespace rr::base
