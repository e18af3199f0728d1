/*
 * Parses minisign keys and signatures and checks data against them. The parsers turn Base64 and
 * line-based text into fixed-size fields, testing each length before they index or copy. Both
 * verifiers follow one path: libsodium is started, the key ids are compared, the signature over
 * the data is checked, and last the global signature that binds the trusted comment to it. The
 * first step that fails ends the check.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "util/base64.h"
#include "util/log.h"

namespace corvale::minisign {
namespace {

auto logger() { return log::get("corvale::updater::minisign"); }

constexpr std::string_view kNoKey = "No valid update key is configured";
constexpr std::string_view kBadSignature = "The update's signature is not valid";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::unexpected<Error> invalid(std::string_view why) {
  logger()->warn("Update signature refused: {}", why);
  return fail("{}", kBadSignature);
}

// sodium_init answers 0 on the first start, 1 when the library already runs and -1 on failure, so
// 1 counts as ready. The static keeps the first answer: a failed start is not tried again.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a small text file, without their line ends (a final line end adds no line).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so its buffer must outlive them. An empty text gives no
  // lines, and a text that is just one line end gives one empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return util::base64_decode(text);
}

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
  auto file = decode(base64_file);
  if (!file) return fail("{}", kNoKey);
  auto lines = lines_of(as_text(*file));
  // The key line is the one after the untrusted comment.
  std::string_view key_line;
  if (lines.size() >= 2 && lines[0].starts_with("untrusted comment:")) key_line = lines[1];
  if (key_line.empty()) return fail("{}", kNoKey);
  auto raw = decode(key_line);
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key. The size is tested first
  // because the next tests index the bytes.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("{}", kNoKey);
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view minisig) {
  auto lines = lines_of(minisig);
  if (lines.size() < 4) return invalid("the signature file has fewer than four lines");
  if (!lines[0].starts_with("untrusted comment:")) return invalid("no untrusted comment");
  auto raw = decode(lines[1]);
  // 74 bytes: the algorithm in 0-1, the key id in 2-9, the signature in 10-73.
  if (!raw || raw->size() != 74) return invalid("the signature line is malformed");
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return invalid("unknown signature algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix)) return invalid("no trusted comment");
  // Kept byte for byte, since check_global feeds it back into the signed data; one changed space
  // would make that check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode(lines[3]);
  if (!global || global->size() != 64) return invalid("the global signature is malformed");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Result<Signature> parse_base64_signature(std::string_view base64_minisig) {
  auto text = decode(base64_minisig);
  if (!text) return invalid("the signature is not Base64");
  return parse_signature(as_text(*text));
}

namespace {

// Signed here are the 64 raw signature bytes followed directly by the comment text, so a
// 20-character comment makes an 84-byte message. A comment moved over from another signature
// therefore fails.
Result<> check_global(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id) return invalid("signed with another key");
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const uint8_t*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    return invalid("the trusted comment does not verify");
  return {};
}

Result<> check_message(const PublicKey& key, const Signature& sig, const uint8_t* message, size_t size) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, size, key.key.data()) != 0)
    return invalid("the file does not verify");
  return {};
}

}  // namespace

Result<> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (!sodium_ready()) return invalid("libsodium could not start");
  if (sig.key_id != key.key_id) return invalid("signed with another key");
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  if (sig.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    if (auto r = check_message(key, sig, digest.data(), digest.size()); !r) return r;
  } else if (auto r = check_message(key, sig, bytes, data.size()); !r) {
    return r;
  }
  return check_global(key, sig);
}

Result<> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (!sodium_ready()) return invalid("libsodium could not start");
  // Compared before the file is opened, so a signature by another key costs no reading. The id
  // only names the key; the checks below decide.
  if (sig.key_id != key.key_id) return invalid("signed with another key");
  std::ifstream in(file, std::ios::binary);
  if (!in) return invalid("the download cannot be read");
  if (!sig.prehashed) {
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return invalid("the download cannot be read");
    return verify_bytes(key, sig, whole);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and ends the loop, yet its bytes still count, which is
  // why gcount is asked after each read: 100000 bytes arrive as 65536 and then 34464.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0)
      crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(buffer.data()),
                                static_cast<size_t>(in.gcount()));
  }
  // The loop ends on a read error as well as at the end of the file; this keeps the digest of a
  // partly read file from being checked.
  if (in.bad()) return invalid("the download cannot be read");
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  if (auto r = check_message(key, sig, digest.data(), digest.size()); !r) return r;
  return check_global(key, sig);
}

}  // namespace corvale::minisign
