#include "util/fs.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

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

TEST(WriteFileAtomic, APlantedTemporaryIsNeverFollowed) {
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

// Writers sharing one temporary name removed or renamed each other's half-written file: saves
// failed, or a torn file took the place of a whole one.
TEST(WriteFileAtomic, ConcurrentWritersEachLeaveAWholeFile) {
  testing::TempDir dir;
  auto path = dir.path() / "settings_store.json";
  constexpr int kWriters = 8;
  constexpr int kWrites = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string contents(32 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i)
        if (!write_file_atomic(path, contents)) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  auto text = read_file(path).value();
  ASSERT_EQ(text.size(), 32u * 1024);
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "a torn file";
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "temporaries left behind";
}

}  // namespace
}  // namespace corvale::util
