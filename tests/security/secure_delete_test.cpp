/*
 * Checks how secure_delete_file treats different kinds of path: small regular files are
 * overwritten and then unlinked, files above kSecureDeleteMaxBytes are unlinked with their bytes
 * left as they were, and symbolic links and pipes are refused and stay. A deleted name can't be
 * read back, so the first two tests make a hard link before the call and read the data through it.
 */
#include "security/secure_delete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/master_key.h"
#include "util/base64.h"

namespace corvale::crypto {
namespace {

using testing::ScopedMasterKey;
using testing::TempDir;

using testing::slurp;
using testing::spit;

TEST(SecureDelete, OverwritesThenRemoves) {
  TempDir dir;
  auto f = dir.path() / "chunk.wav";
  auto witness = dir.path() / "witness";  // a second name of the same inode shows what was written
  const std::string original(20000, 'A');
  spit(f, original);
  ASSERT_EQ(::link(f.c_str(), witness.c_str()), 0);
  ASSERT_TRUE(secure_delete_file(f));
  EXPECT_FALSE(std::filesystem::exists(f));
  auto after = slurp(witness);
  EXPECT_EQ(after.size(), original.size());
  // A run of 64 is searched for, since a single 'A' could also turn up among the overwriting
  // bytes.
  EXPECT_EQ(after.find(std::string(64, 'A')), std::string::npos);

  // Nothing to delete counts as success.
  EXPECT_TRUE(secure_delete_file(dir.path() / "missing"));
  spit(f, "");
  EXPECT_TRUE(secure_delete_file(f));
  EXPECT_FALSE(std::filesystem::exists(f));
}

TEST(SecureDelete, LargeFileIsRemovedWithoutOverwrite) {
  TempDir dir;
  auto f = dir.path() / "big";
  auto witness = dir.path() / "witness";
  spit(f, "");
  std::filesystem::resize_file(f, kSecureDeleteMaxBytes + 1);  // sparse: nothing is really written
  ASSERT_EQ(::link(f.c_str(), witness.c_str()), 0);
  ASSERT_TRUE(secure_delete_file(f));
  EXPECT_FALSE(std::filesystem::exists(f));
  std::ifstream in(witness, std::ios::binary);
  // Filled with 'x' so that a failed read can't pass for zeros.
  std::string head(4096, 'x');
  in.read(head.data(), head.size());
  EXPECT_EQ(head, std::string(4096, '\0'));
}

TEST(SecureDelete, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  auto target = dir.path() / "target";
  spit(target, "keep me");
  auto link = dir.path() / "link";
  std::filesystem::create_symlink(target, link);
  EXPECT_FALSE(secure_delete_file(link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(target), "keep me");

  auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe with no other end can block, so the call must also return.
  EXPECT_FALSE(secure_delete_file(fifo));
  EXPECT_TRUE(std::filesystem::exists(fifo));
}

}  // namespace
}  // namespace corvale::crypto
