/*
 * Tests the sealing of text fields, the source of the master key behind them, and the deletion of
 * files. A field is a version prefix, a nonce and a ciphertext joined by colons, the last two in
 * base64; its key is derived from the master key and the user's name, and for v2 also from a
 * password. The master key comes from a keychain entry, with a file as a possible second source.
 * ScopedMasterKey supplies a fake keychain for as long as it lives, so it has to be constructed
 * before the first call that needs a key. The deletion tests use plain temporary files and keep a
 * second hard link to see what was written.
 */
#include "crypto.h"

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

// Reads in binary so that key bytes come back unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces what the file held. The stream closes on return, so the bytes can be read back at once;
// the parent directory must exist.
void spit(const std::filesystem::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Re-encodes the ciphertext of a field after flipping one bit of the decoded bytes.
std::string flip_bit(const std::string& field, size_t bit) {
  // Base64 has no colon, so the last one in the field marks where the ciphertext starts.
  auto last = field.rfind(':');
  auto bytes = *util::base64_decode(field.substr(last + 1));
  // Bit 35, for instance, is byte 4 with mask 1 << 3. The flip is made on decoded bytes and
  // encoded again, so the field stays well formed and only authentication can refuse it.
  bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  return field.substr(0, last + 1) + util::base64_encode(bytes);
}

TEST(CryptoFields, SealAndOpen) {
  ScopedMasterKey mk;
  auto v1 = encrypt_for_user("Patient reports chest pain", "alice");
  auto v2 = encrypt_for_user_with_password("Patient reports chest pain", "alice", "pa55_word");
  ASSERT_TRUE(v1 && v2);
  EXPECT_TRUE(v1->starts_with("v1:"));
  EXPECT_TRUE(v2->starts_with("v2:"));
  EXPECT_EQ(decrypt_for_user(*v1, "alice").value(), "Patient reports chest pain");
  EXPECT_EQ(decrypt_for_user_with_password(*v2, "alice", "pa55_word").value(), "Patient reports chest pain");
  // A v1 field opens through the password variant whatever the password.
  EXPECT_EQ(decrypt_for_user_with_password(*v1, "alice", "anything").value(), "Patient reports chest pain");
  // A fresh nonce every time.
  EXPECT_NE(*v1, encrypt_for_user("Patient reports chest pain", "alice").value());

  auto empty = encrypt_for_user("", "alice").value();
  // "v1:" is 3 characters, the 12-byte nonce 16, the colon 1, and the 16-byte tag 24 with its
  // padding. Empty text still carries a full tag.
  EXPECT_EQ(empty.size(), 3 + 16 + 1 + 24) << empty;
  EXPECT_EQ(decrypt_for_user(empty, "alice").value(), "");
  // An empty password is a valid one and still gives a v2 field.
  EXPECT_EQ(decrypt_for_user_with_password(encrypt_for_user_with_password("", "alice", "").value(), "alice", "").value(), "");
}

TEST(CryptoFields, RefusalsInOrder) {
  ScopedMasterKey mk;
  const std::string v1 = encrypt_for_user("text", "alice").value();
  const std::string v2 = encrypt_for_user_with_password("text", "alice", "pw#1").value();
  // The prefix fills positions 0 to 2, the nonce 3 to 18 and the colon 19, which is why the
  // ciphertext starts at 20.
  const std::string nonce = v1.substr(3, 16);
  const std::string ct = v1.substr(20);
  // One byte of text and 16 of tag make five groups of three and two bytes over, hence a single
  // padding sign. Missing padding has to be refused, not tolerated.
  std::string unpadded = encrypt_for_user("x", "alice").value();  // 17 bytes: the ciphertext ends in "="
  ASSERT_EQ(unpadded.back(), '=');
  unpadded.pop_back();
  // Eight bytes decode without trouble, so this passes the base64 step and meets the length check.
  const std::string short_nonce = "v1:" + util::base64_encode(std::string(8, 'n')) + ":" + ct;

  struct Case {
    std::string field;
    bool password;  // through decrypt_for_user_with_password with "pw#1"
    std::string user;
    std::string message_prefix;
  };
  // A bare "v1" fails on the prefix, not on its missing parts, because the colon belongs to the
  // prefix. The count of parts comes before any decryption: a surplus colon is a format error.
  // With "text" as content the ciphertext is 4 bytes long, so bit 4 * 8 + 3 falls in the tag
  // behind it. In the last row a v1 field goes through the password function and still reports a
  // wrong key, since no password took part.
  const Case cases[] = {
      {"v1", false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {"v3:" + nonce + ":" + ct, false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {"V1:" + nonce + ":" + ct, false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {v2, false, "alice", "Data is not encrypted (missing v1 prefix)"},
      {"v1:" + nonce, false, "alice", "Invalid encrypted format"},
      {v1 + ":extra", false, "alice", "Invalid encrypted format"},
      {"v1:" + nonce.substr(0, 15) + ":" + ct, false, "alice", "Invalid nonce: "},
      {unpadded, false, "alice", "Invalid ciphertext: "},
      {short_nonce, false, "alice", "Invalid nonce length"},
      {v1, false, "bob", "Decryption failed (wrong key or corrupted data): "},
      {flip_bit(v1, 0), false, "alice", "Decryption failed (wrong key or corrupted data): "},
      {flip_bit(v1, 4 * 8 + 3), false, "alice", "Decryption failed (wrong key or corrupted data): "},  // in the tag
      {"v2", true, "alice", "Data is not password-encrypted (missing v2 prefix)"},
      {"xx:" + nonce + ":" + ct, true, "alice", "Data is not password-encrypted (missing v2 prefix)"},
      {"v2:" + nonce + ":" + ct + ":", true, "alice", "Invalid encrypted format"},
      {v2, true, "bob", "Decryption failed (wrong password or corrupted data): "},
      {flip_bit(v2, 2), true, "alice", "Decryption failed (wrong password or corrupted data): "},
      {flip_bit(v1, 1), true, "alice", "Decryption failed (wrong key or corrupted data): "},
  };
  for (const auto& c : cases) {
    auto r = c.password ? decrypt_for_user_with_password(c.field, c.user, "pw#1") : decrypt_for_user(c.field, c.user);
    ASSERT_FALSE(r) << c.field;
    // Only the start is fixed; the cause after the colon may come from a library.
    EXPECT_TRUE(r.error().message.starts_with(c.message_prefix)) << c.field << " -> " << r.error().message;
  }
  // Kept out of the table, whose rows use the right password "pw#1".
  auto wrong_pw = decrypt_for_user_with_password(v2, "alice", "pw#2");
  ASSERT_FALSE(wrong_pw);
  EXPECT_TRUE(wrong_pw.error().message.starts_with("Decryption failed (wrong password or corrupted data): "));
}

TEST(CryptoFields, InvalidUtf8AfterDecryption) {
  ScopedMasterKey mk;
  auto master = get_or_create_master_key().value();
  // Sealed with the same key decrypt_for_user will derive, so authentication succeeds and the text
  // check alone can refuse. C3 announces a two-byte character, but 28 is no continuation byte.
  auto field = encrypt_for_user_with_key("ok \xC3\x28", derive_user_key(master, "alice"), "v1").value();
  auto r = decrypt_for_user(field, "alice");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Invalid UTF-8 after decryption: ")) << r.error().message;
}

// HKDF-SHA256 written out with HMAC (RFC 5869, one output block): pins salt, input and info.
Key hkdf_reference(std::string_view salt, const Key& ikm, std::string_view info) {
  uint8_t prk[32];
  unsigned len = 0;
  // A missing salt stands for as many zero bytes as the hash is long, here 32.
  std::string zeros(32, '\0');
  std::string_view s = salt.empty() ? std::string_view(zeros) : salt;
  // Extract step: the salt is the HMAC key and the input key is the message. Swapping them would
  // give a different result.
  HMAC(EVP_sha256(), s.data(), static_cast<int>(s.size()), ikm.data(), ikm.size(), prk, &len);
  // The byte 01 is the block counter. A key of 32 bytes is exactly one SHA-256 block, so no second
  // round is needed.
  std::string msg = std::string(info) + '\x01';
  Key out;
  HMAC(EVP_sha256(), prk, 32, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out.data(), &len);
  return out;
}

TEST(CryptoFields, KeyDerivation) {
  Key master;
  // Gives 32 different bytes, 0 up to 31 * 7 = 217, so input that is cut short or reordered
  // changes the result.
  for (size_t i = 0; i < master.size(); ++i) master[i] = static_cast<uint8_t>(i * 7);
  auto user = derive_user_key(master, "alice");
  EXPECT_EQ(user, hkdf_reference("", master, "corvale_local_alice"));
  // The password key is derived from the user key, not from the master key, with the password as
  // salt. Its outer spaces count: trimming them would lock out users whose password has them.
  EXPECT_EQ(derive_user_key_with_password(master, "alice", " Pw 1! "),
            hkdf_reference(" Pw 1! ", user, "corvale_offline_alice"));
  EXPECT_NE(derive_user_key(master, "bob"), user);
}

// ---------------------------------------------------------------- the keychain outcomes

class MasterKeyTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir.path() / "com.corvale.desktop" / "corvale_master_key";
  // The file holds 32 raw bytes, whereas the keychain holds the same key as base64 text.
  std::string file_key = std::string(32, '\x5a');

  // Creates the directory first, because spit cannot.
  void write_file_key() {
    std::filesystem::create_directories(file.parent_path());
    spit(file, file_key);
  }
  // A missing entry reads as an empty string, which no stored key equals.
  std::string stored(ScopedMasterKey& mk) { return mk.keychain().value(kKeychainService, kKeychainAccount).value_or(""); }
  // Needs a result that holds a key; it does not check for an error.
  std::string key_text(const Result<Key>& k) { return std::string(k->begin(), k->end()); }
};

TEST_F(MasterKeyTest, FoundValidKeyIsUsedAndCached) {
  ScopedMasterKey mk(file, true);
  std::string key(32, '\x11');
  mk.keychain().put(kKeychainService, kKeychainAccount, util::base64_encode(key));
  auto k = get_or_create_master_key();
  ASSERT_TRUE(k);
  EXPECT_EQ(key_text(k), key);
  mk.keychain().fail_read("gone");  // once obtained, the keychain is not asked again
  EXPECT_EQ(key_text(get_or_create_master_key()), key);
  // A good entry is not written back. Values placed with put() do not count as writes.
  EXPECT_EQ(mk.keychain().writes(), 0);
}

TEST_F(MasterKeyTest, MissingItemCreatesKeyOrRestoresFile) {
  {
    // Each block has a keychain of its own, so an entry from one block does not answer the next.
    ScopedMasterKey mk(file, true);
    auto k = get_or_create_master_key();
    ASSERT_TRUE(k);
    // 32 bytes are ten groups of three and two bytes over: 40 + 4 = 44 characters.
    EXPECT_EQ(stored(mk).size(), 44u);
    EXPECT_EQ(util::base64_decode(stored(mk)).value(), std::vector<uint8_t>(k->begin(), k->end()));
    // Forgets the key held in memory but keeps the keychain, so the next call has to read the
    // entry.
    mk.restart();
    EXPECT_EQ(get_or_create_master_key().value(), *k);  // the next start finds the same key
  }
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
    // With the file switched off, its key is ignored even though it is there, and a new one is
    // made.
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
    // Without a file, a new key that could not be stored is not handed out: text sealed with it
    // could not be opened after a restart.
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
  // The three ways an existing entry can be of no use: text that does not decode, a key of 16
  // bytes instead of 32, and a read that fails. Each has its own message.
  const Case cases[] = {
      {"not base64!", "No valid master key available (keychain corrupt and no file cache)."},
      {util::base64_encode(std::string(16, 'k')), "No valid master key available (keychain invalid and no file cache)."},
      {"", "Failed to read master key from keychain and no file cache available."},
  };
  for (const auto& c : cases) {
    // The round before left its key file here, and this half needs there to be none. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(file);
    ScopedMasterKey mk(file, true);
    if (c.value.empty())
      mk.keychain().fail_read("locked");
    else
      mk.keychain().put(kKeychainService, kKeychainAccount, c.value);
    // Asked twice to show that the second call does not create a key after the first refusal.
    // Going through encrypt_for_user shows that the message reaches callers unchanged.
    for (int i = 0; i < 2; ++i) {
      auto k = encrypt_for_user("x", "alice");
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().message, c.without_file);
    }
    // A new key written over the damaged entry would make existing fields unreadable for good.
    EXPECT_EQ(mk.keychain().writes(), 0);  // nothing is overwritten
    if (!c.value.empty()) {
      EXPECT_EQ(stored(mk), c.value);
    }

    // The file appears while the same keychain is in use, so recovery needs no restart.
    write_file_key();
    EXPECT_EQ(key_text(get_or_create_master_key()), file_key) << c.without_file;
    EXPECT_EQ(slurp(file), file_key);
    if (!c.value.empty()) {
      // The file's key also repairs the entry.
      EXPECT_EQ(stored(mk), util::base64_encode(file_key));
    }
  }
  // A file of the wrong length is no key.
  ScopedMasterKey mk(file, true);
  mk.keychain().put(kKeychainService, kKeychainAccount, "***");
  // The directory is left from the loop. One byte short of 32 is enough to reject the file.
  spit(file, std::string(31, 'x'));
  EXPECT_FALSE(get_or_create_master_key());
}

TEST_F(MasterKeyTest, KeychainThatCannotBeOpened) {
  ScopedMasterKey mk(file, true);
  write_file_key();
  mk.keychain().fail_open("no session bus");
  // A good key file is present and is still not used: a keychain that does not open is an error,
  // unlike an entry that cannot be read.
  auto k = get_or_create_master_key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "Failed to access keychain: no session bus");
}

TEST_F(MasterKeyTest, ConcurrentFirstCallsAgree) {
  ScopedMasterKey mk;
  // Sized before the threads start, so the references they take stay valid and each thread writes
  // to its own slot.
  std::vector<Key> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k] { k = get_or_create_master_key().value(); });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // Equal keys could still hide repeated creation; a single write shows that one thread made the
  // key and the others took it.
  EXPECT_EQ(mk.keychain().writes(), 1);
}

TEST(MasterKeyFileCache, EnvironmentSwitchAndPath) {
  EXPECT_EQ(get_master_key_cache_path("/data"), std::filesystem::path("/data/com.corvale.desktop/corvale_master_key"));
  // Only the exact text "0" switches the file off. An empty value and "00" leave it on, as does an
  // unset variable.
  for (auto [value, allowed] : {std::pair{"0", false}, {"1", true}, {"", true}, {"00", true}}) {
    ::setenv("CV_ALLOW_MASTER_KEY_FILE_CACHE", value, 1);
    EXPECT_EQ(allow_master_key_file_cache(), allowed) << value;
  }
  ::unsetenv("CV_ALLOW_MASTER_KEY_FILE_CACHE");
  EXPECT_TRUE(allow_master_key_file_cache());
}

// ---------------------------------------------------------------- secure deletion

TEST(SecureDelete, OverwritesThenRemoves) {
  TempDir dir;
  auto f = dir.path() / "chunk.wav";
  auto witness = dir.path() / "witness";  // a second name of the same inode shows what was written
  const std::string original(20000, 'A');
  spit(f, original);
  // Has to happen while the file still has its first name. The inode then outlives the deletion
  // and can be read.
  ASSERT_EQ(::link(f.c_str(), witness.c_str()), 0);
  ASSERT_TRUE(secure_delete_file(f));
  EXPECT_FALSE(std::filesystem::exists(f));
  auto after = slurp(witness);
  EXPECT_EQ(after.size(), original.size());
  // A lone 'A' can turn up by chance in the overwriting bytes, but a run of 64 means that a
  // stretch was left as it was.
  EXPECT_EQ(after.find(std::string(64, 'A')), std::string::npos);

  // A file that is already gone counts as deleted, so callers may repeat the call.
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
  // One byte over the limit is the smallest size that skips the overwrite.
  std::filesystem::resize_file(f, kSecureDeleteMaxBytes + 1);  // sparse: nothing is really written
  ASSERT_EQ(::link(f.c_str(), witness.c_str()), 0);
  ASSERT_TRUE(secure_delete_file(f));
  EXPECT_FALSE(std::filesystem::exists(f));
  std::ifstream in(witness, std::ios::binary);
  // Filled with 'x' beforehand, so a read that failed could not pass for a file of zeros.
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
  // Following the link would overwrite a file the caller did not name, so both the link and its
  // target must survive.
  EXPECT_FALSE(secure_delete_file(link));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(target), "keep me");

  auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An ordinary open for writing waits until a pipe has a reader, so a function that opened it
  // that way would hang here.
  EXPECT_FALSE(secure_delete_file(fifo));
  EXPECT_TRUE(std::filesystem::exists(fifo));
}

}  // namespace
}  // namespace corvale::crypto
