#include "util/fs.h"

#include <fcntl.h>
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

// A tree far deeper than the descriptor limit and the longest path, with files and a link to
// something outside at every level, goes whole; what the link points to stays.
TEST(RemoveTree, RemovesATreeOfAnyDepthWithoutFollowingLinks) {
  testing::TempDir dir;
  const auto outside = dir.path() / "outside";
  std::ofstream(outside) << "keep";
  const auto root = dir.path() / "deep";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  UniqueFd cur(::open(root.c_str(), O_RDONLY | O_DIRECTORY));
  for (int level = 0; level < 30'000; ++level) {
    if (level % 1000 == 0) {
      UniqueFd f(::openat(cur.get(), "file", O_WRONLY | O_CREAT, 0600));
      ASSERT_EQ(::symlinkat(outside.c_str(), cur.get(), "link"), 0);
    }
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0700), 0) << level;
    UniqueFd next(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(next) << level;
    cur = std::move(next);
  }
  cur.reset();
  auto r = remove_tree(root);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
  EXPECT_EQ(read_file(outside).value_or(""), "keep");
  EXPECT_TRUE(remove_tree(root)) << "a missing path is success";
  std::filesystem::create_symlink(outside, root);
  ASSERT_TRUE(remove_tree(root));
  EXPECT_EQ(read_file(outside).value_or(""), "keep");
}

}  // namespace
}  // namespace corvale::util
