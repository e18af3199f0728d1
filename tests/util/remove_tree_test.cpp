#include "util/remove_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/fs.h"

namespace corvale::util {
namespace {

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
