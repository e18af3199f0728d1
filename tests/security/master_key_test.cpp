/*
 * Tests where the master key comes from: the copy in memory, the keychain item, an optional key
 * file, or a newly generated key. A fake keychain can be filled, or made to fail on opening,
 * reading or writing, and counts the writes made to it. The central rule is that a new key is made
 * only when the keychain reports no item and no usable file exists. A damaged or unreadable item
 * gives an error instead, since a new key would leave existing fields unreadable.
 */
#include "security/master_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "security/field_encryption.h"
#include "support/master_key.h"
#include "util/base64.h"

namespace corvale::crypto {
namespace {

using testing::ScopedMasterKey;
using testing::TempDir;

using testing::slurp;
using testing::spit;

// The directory is declared first because the file path is derived from it. The file does not
// exist until a test writes it, so a test that skips write_file_key runs without a file key.
class MasterKeyTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "com.corvale.desktop" / "corvale_master_key";
  std::string file_key = std::string(32, '\x5a');

  void write_file_key() {
    std::filesystem::create_directories(file.parent_path());
    spit(file, file_key);
  }
  // Reads the fake keychain directly, past the code under test. A missing item comes back as an
  // empty string.
  std::string stored(ScopedMasterKey& mk) {
    return mk.keychain().value(kKeychainService, kKeychainAccount).value_or("");
  }
  // Dereferences the result without a check, so it may only be given one that holds a key.
  std::string key_text(const Result<Key>& k) { return std::string(k->begin(), k->end()); }
};

TEST_F(MasterKeyTest, FoundValidKeyIsUsedAndCached) {
  ScopedMasterKey mk(file, true);
  std::string key(32, '\x11');
  mk.keychain().put(kKeychainService, kKeychainAccount, util::base64_encode(key));
  auto k = get_or_create_master_key();
  ASSERT_TRUE(k);
  EXPECT_EQ(key_text(k), key);
  // Every later read would fail, so the second call can succeed only from the copy in memory.
  // Filling the keychain with put is not counted as a write.
  mk.keychain().fail_read("gone");  // once obtained, the keychain is not asked again
  EXPECT_EQ(key_text(get_or_create_master_key()), key);
  EXPECT_EQ(mk.keychain().writes(), 0);
}

TEST_F(MasterKeyTest, MissingItemCreatesKeyOrRestoresFile) {
  {
    ScopedMasterKey mk(file, true);
    auto k = get_or_create_master_key();
    ASSERT_TRUE(k);
    // A 32-byte key in base64 takes 44 characters.
    EXPECT_EQ(stored(mk).size(), 44u);
    EXPECT_EQ(util::base64_decode(stored(mk)).value(), std::vector<uint8_t>(k->begin(), k->end()));
    mk.restart();
    EXPECT_EQ(get_or_create_master_key().value(), *k);  // the next start finds the same key
  }
  // The blocks after this one start with an empty keychain but a key file on disk. It is restored
  // into the keychain when file caching is allowed and ignored when it is not.
  write_file_key();
  {
    ScopedMasterKey mk(file, true);
    EXPECT_EQ(key_text(get_or_create_master_key()), file_key);
    EXPECT_EQ(stored(mk), util::base64_encode(file_key));
    EXPECT_EQ(slurp(file), file_key);  // kept as it was
  }
  {
    ScopedMasterKey mk(file, false);  // CV_ALLOW_MASTER_KEY_FILE_CACHE=0
    auto k = get_or_create_master_key();
    ASSERT_TRUE(k);
    EXPECT_NE(key_text(k), file_key);
  }
  {
    ScopedMasterKey mk(file, true);
    mk.keychain().fail_write("write refused");
    EXPECT_EQ(key_text(get_or_create_master_key()), file_key);  // the write-back failing does not matter
  }
  {
    ScopedMasterKey mk;
    mk.keychain().fail_write("write refused");
    auto k = get_or_create_master_key();
    // With no file and a refused write, the new key would exist only in memory, and fields sealed
    // with it could not be opened after a restart. Hence an error and no key.
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message, "Failed to store key in keychain: write refused");
    mk.keychain().fail_write(std::nullopt);
    EXPECT_TRUE(get_or_create_master_key());  // a failure is not remembered
  }
}

TEST_F(MasterKeyTest, CorruptInvalidAndUnreadableItems) {
  struct Case {
    std::string value;  // empty: the read fails
    std::string without_file;
  };
  // The first value is not base64 at all; the second decodes cleanly but to 16 bytes, not 32. The
  // messages keep the two apart as "corrupt" and "invalid".
  const Case cases[] = {
      {"not base64!", "No valid master key available (keychain corrupt and no file cache)."},
      {util::base64_encode(std::string(16, 'k')),
       "No valid master key available (keychain invalid and no file cache)."},
      {"", "Failed to read master key from keychain and no file cache available."},
  };
  for (const auto& c : cases) {
    // The previous round left its key file behind, and each case has to begin without one.
    std::filesystem::remove(file);
    ScopedMasterKey mk(file, true);
    if (c.value.empty())
      mk.keychain().fail_read("locked");
    else
      mk.keychain().put(kKeychainService, kKeychainAccount, c.value);
    // Goes through encryption to show that the key error reaches its caller unchanged. The second
    // pass shows that the first one did not quietly create a key.
    for (int i = 0; i < 2; ++i) {
      auto k = encrypt_for_user("x", "alice");
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message, c.without_file);
    }
    EXPECT_EQ(mk.keychain().writes(), 0);  // nothing is overwritten
    if (!c.value.empty()) {
      EXPECT_EQ(stored(mk), c.value);
    }

    write_file_key();
    // The same process recovers once the file appears, because the earlier failures were not
    // cached. A damaged item is then replaced by the key from the file.
    EXPECT_EQ(key_text(get_or_create_master_key()), file_key) << c.without_file;
    EXPECT_EQ(slurp(file), file_key);
    if (!c.value.empty()) {
      EXPECT_EQ(stored(mk), util::base64_encode(file_key));
    }
  }
  // A file of the wrong length is no key.
  ScopedMasterKey mk(file, true);
  mk.keychain().put(kKeychainService, kKeychainAccount, "***");
  spit(file, std::string(31, 'x'));
  EXPECT_FALSE(get_or_create_master_key());
}

TEST_F(MasterKeyTest, KeychainThatCannotBeOpened) {
  ScopedMasterKey mk(file, true);
  write_file_key();
  // A valid key file is present, but it is not used when the keychain cannot be opened at all.
  // This differs from a failed read, where the file does step in.
  mk.keychain().fail_open("no session bus");
  auto k = get_or_create_master_key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "Failed to access keychain: no session bus");
}

TEST_F(MasterKeyTest, ConcurrentFirstCallsAgree) {
  ScopedMasterKey mk;
  std::vector<Key> keys(8);
  std::vector<std::thread> threads;
  // Each thread fills its own element. Equal keys and a single write show that one thread created
  // the key and the others received it; two generated keys would leave some callers with one that
  // is not stored.
  for (auto& k : keys) threads.emplace_back([&k] { k = get_or_create_master_key().value(); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(mk.keychain().writes(), 1);
}

TEST(MasterKeyFileCache, EnvironmentSwitchAndPath) {
  EXPECT_EQ(get_master_key_cache_path("/data"), std::filesystem::path("/data/com.corvale.desktop/corvale_master_key"));
  // Only the exact value "0" turns the file cache off. An empty value, "00" and an unset variable
  // all leave it on.
  for (auto [value, allowed] : {std::pair{"0", false}, {"1", true}, {"", true}, {"00", true}}) {
    ::setenv("CV_ALLOW_MASTER_KEY_FILE_CACHE", value, 1);
    EXPECT_EQ(allow_master_key_file_cache(), allowed) << value;
  }
  ::unsetenv("CV_ALLOW_MASTER_KEY_FILE_CACHE");
  EXPECT_TRUE(allow_master_key_file_cache());
}

}  // namespace
}  // namespace corvale::crypto
