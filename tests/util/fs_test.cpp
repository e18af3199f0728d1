#include "util/fs.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace corvale::util {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The umask would leave the parents made on the way (the data folder above users/) open to all.
TEST(CreatePrivateDir, EveryFolderItMakesIsPrivate) {
  testing::TempDir dir;
  auto old = ::umask(022);
  auto leaf = dir.path() / "com.corvale.app" / "users" / "alice";
  ASSERT_TRUE(create_private_dir(leaf));
  EXPECT_EQ(mode_of(dir.path() / "com.corvale.app"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "com.corvale.app" / "users"), 0700u);
  EXPECT_EQ(mode_of(leaf), 0700u);
  ::chmod(leaf.c_str(), 0755);  // made open by an older version
  ASSERT_TRUE(create_private_dir(leaf));
  EXPECT_EQ(mode_of(leaf), 0700u);
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(create_private_dir(dir.path() / "file"));
  ::umask(old);
}

TEST(WriteFileAtomic, AStaleTemporaryIsReplacedNotFollowed) {
  testing::TempDir dir;
  auto path = dir.path() / "settings_store.json";
  auto target = dir.path() / "target";
  std::ofstream(target) << "theirs";
  std::filesystem::create_symlink(target, path.string() + ".partial");
  ASSERT_TRUE(write_file_atomic(path, "ours"));
  EXPECT_EQ(read_file(target).value(), "theirs");
  EXPECT_EQ(read_file(path).value(), "ours");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(mode_of(path), 0600u);
}

}  // namespace
}  // namespace corvale::util
