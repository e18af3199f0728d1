/*
 * Compares the SHA-256 hex digest with published vectors, then with OpenSSL's answer for every
 * prefix of one random buffer.
 */
#include "util/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "util/random.h"

namespace corvale::util {
namespace {

std::string openssl_sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(std::vector<uint8_t>(digest, digest + len));
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This text is 56 bytes long, the shortest length whose padding needs a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Every tail length, both sides of the one-or-two padding blocks and of whole blocks.
TEST(Sha256, AgreesWithOpenSslAcrossBlockBoundaries) {
  const auto bytes = secure_random_bytes(300);
  const std::string all(bytes.begin(), bytes.end());
  // A 55-byte tail, the one-byte end mark and the 8-byte length fill a 64-byte block exactly,
  // while 56 bytes spill into another. Going up to 300 passes four whole blocks and ends on a tail
  // of 44.
  for (size_t n = 0; n <= all.size(); ++n) {
    const std::string_view data(all.data(), n);
    ASSERT_EQ(sha256_hex(data), openssl_sha256_hex(data)) << n << " bytes";
  }
}

}  // namespace
}  // namespace corvale::util
