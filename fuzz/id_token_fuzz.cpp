// The identity provider's certificate list and the ID tokens the pages hand over. The first byte
// picks what the rest is: 0, a certificate list whose keys are then read; 1, a whole token text
// checked against the fuzzer's own key; otherwise a header and a claims object (split at the first
// newline) that the fuzzer signs with its key, so that the claims are read past the signature.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "fuzz/input.h"
#include "security/firebase_auth.h"
#include "util/base64.h"

namespace fa = corvale::firebase_auth;

namespace {

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string public_pem;

  Signer() {
    key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* text = nullptr;
    long n = BIO_get_mem_data(bio, &text);
    public_pem.assign(text, static_cast<size_t>(n));
    BIO_free(bio);
  }
  std::string sign(std::string_view signed_text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t len = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(signed_text.data()),
                   signed_text.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size());
    sig.resize(len);
    return sig;
  }
};

class FixedKeys : public fa::CertificateSource {
 public:
  explicit FixedKeys(fa::KeyMap keys) : keys_(std::move(keys)) {}
  corvale::Result<fa::KeyMap> fetch() override { return keys_; }

 private:
  fa::KeyMap keys_;
};

const Signer& signer() {
  static Signer s;
  return s;
}

corvale::config::IdentityConfig identity() {
  corvale::config::IdentityConfig c;
  c.project_id = "corvale-test";
  c.issuer_origin = "https://securetoken.google.com";
  return c;
}

}  // namespace

FUZZ_TARGET(data) {
  if (data.empty()) return 0;
  const char mode = data[0];
  data.remove_prefix(1);
  if (mode == 0) {
    auto keys = fa::parse_certificate_list(data);
    if (!keys) return 0;
    fa::TokenVerifier verifier(identity(), std::make_shared<FixedKeys>(*keys));
    // Each key is read as the check of a token naming it would read it.
    for (const auto& [kid, pem] : *keys) {
      const std::string header = corvale::util::base64url_encode(R"({"alg":"RS256","kid":")" + kid + "\"}");
      (void)verifier.verify_firebase_token(header + ".e30.AAAA");
    }
    return 0;
  }
  fa::TokenVerifier verifier(identity(), std::make_shared<FixedKeys>(fa::KeyMap{{"k1", signer().public_pem}}));
  if (mode == 1) {
    (void)verifier.verify_token_for_user(data, "user-1");
    return 0;
  }
  const size_t nl = data.find('\n');
  const std::string_view header = nl == std::string_view::npos ? std::string_view(R"({"alg":"RS256","kid":"k1"})")
                                                               : data.substr(0, nl);
  const std::string_view claims = nl == std::string_view::npos ? data : data.substr(nl + 1);
  const std::string signed_text =
      corvale::util::base64url_encode(header) + "." + corvale::util::base64url_encode(claims);
  const std::string token = signed_text + "." + corvale::util::base64url_encode(signer().sign(signed_text));
  (void)verifier.verify_firebase_token(token);
  return 0;
}
