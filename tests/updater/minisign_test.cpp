/*
 * Signs data with keys made on the spot, and with fixture files kept in the source tree, and runs
 * the results through the key parser, the signature parsers and both verifiers. Most cases go
 * through check, which chains parsing and verification and hands back the first error, so a
 * refusal can be compared by message whichever stage raised it.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/update_signing.h"
#include "util/base64.h"

namespace corvale::minisign {
namespace {

using testing::make_signing_key;
using testing::minisig;
using testing::pubkey_config;
using testing::SigningKey;

constexpr std::string_view kBad = "The update's signature is not valid";
const std::string kData = "the bytes of an update archive";

Result<> check(const SigningKey& key, const std::string& signature_text, std::string_view data) {
  auto pk = parse_public_key(pubkey_config(key));
  if (!pk) return std::unexpected(pk.error());
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  return verify_bytes(*pk, *sig, data);
}

TEST(Minisign, GoodSignaturesOfBothKindsVerify) {
  auto key = make_signing_key();
  EXPECT_TRUE(check(key, minisig(key, kData), kData));
  EXPECT_TRUE(check(key, minisig(key, kData, {.prehashed = false, .trusted_comment = "legacy"}), kData));
  // The manifest's form, and a file read in pieces larger than one buffer.
  testing::TempDir dir;
  std::string big(200'000, 'x');
  testing::spit(dir.path() / "update.tar.gz", big);
  auto pk = parse_public_key(pubkey_config(key));
  ASSERT_TRUE(pk);
  for (bool prehashed : {true, false}) {
    auto sig = parse_base64_signature(testing::manifest_signature(key, big, {.prehashed = prehashed}));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(verify_file(*pk, *sig, dir.path() / "update.tar.gz")) << prehashed;
  }
}

TEST(Minisign, RefusesEverySignatureThatDoesNotHold) {
  auto key = make_signing_key();
  auto other = make_signing_key();
  auto same_id_other_key = make_signing_key();
  // A foreign key carrying the configured key's id cannot be turned away by comparing ids, so the
  // signature itself has to fail.
  same_id_other_key.key_id = key.key_id;
  auto wrong_id = key;
  // The reverse case: the same key pair with one bit of the id flipped, so the differing id alone
  // must be enough for a refusal.
  wrong_id.key_id[0] ^= 1;

  std::string altered_comment = minisig(key, kData);
  // Both spellings are 9 characters long, so one letter changes case and no length does. If the
  // word were not there, find would give npos and replace would throw, so the case cannot run with
  // an unaltered comment.
  altered_comment.replace(altered_comment.find("timestamp"), 9, "timeStamp");

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
  } cases[] = {
      {"another key", minisig(other, kData), kData},
      {"another key under our key id", minisig(same_id_other_key, kData), kData},
      {"altered file", minisig(key, kData), kData + "!"},
      {"altered trusted comment", altered_comment, kData},
      {"wrong key id", minisig(wrong_id, kData), kData},
      {"legacy signature of another file", minisig(key, "other", {.prehashed = false}), kData},
      {"truncated", minisig(key, kData).substr(0, 60), kData},
  };
  for (const auto& c : cases) {
    auto r = check(key, c.signature, c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, kBad) << c.name;
  }
}

TEST(Minisign, MalformedKeysAreRefused) {
  auto key = make_signing_key();
  std::string file = util::base64_encode(std::string("untrusted comment: x\nRWQ=\n"));
  // Dropping 4 characters removes one whole base64 group: the 148 left still divide by 4, so the
  // text decodes but its start is lost.
  for (std::string bad : {std::string(), std::string("not base64"), file, pubkey_config(key).substr(4)}) {
    auto r = parse_public_key(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "No valid update key is configured");
  }
  EXPECT_EQ(pubkey_config(key).size(), 152u);
}

TEST(Minisign, VerifiesFilesSignedByTheMinisignTool) {
  const std::filesystem::path dir = std::filesystem::path(CORVALE_SOURCE_DIR) / "tests/fixtures/updater";
  // The configured key is the whole .pub file in base64, so the file is encoded before it is
  // parsed, while parse_signature takes a .minisig file as it is.
  auto pk = parse_public_key(util::base64_encode(testing::slurp(dir / "test.pub")));
  ASSERT_TRUE(pk);
  for (const char* name : {"payload.txt.minisig", "payload.legacy.minisig"}) {
    auto sig = parse_signature(testing::slurp(dir / name));
    ASSERT_TRUE(sig) << name;
    EXPECT_EQ(sig->prehashed, std::string_view(name) == "payload.txt.minisig");
    EXPECT_TRUE(verify_file(*pk, *sig, dir / "payload.txt")) << name;
    EXPECT_FALSE(verify_bytes(*pk, *sig, testing::slurp(dir / "payload.txt") + " ")) << name;
  }
}

}  // namespace
}  // namespace corvale::minisign
