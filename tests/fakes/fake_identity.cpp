#include "fakes/fake_identity.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fakes/loopback_http.h"
#include "util/base64.h"

namespace corvale::fakes {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string cert_pem;
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake identity provider: %s failed\n", what);
  std::abort();
}

Key make_key(const std::string& kid) {
  std::shared_ptr<EVP_PKEY> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!pkey) die("RSA key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kid.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!X509_sign(cert.get(), pkey.get(), EVP_sha256())) die("certificate signing");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return Key{pkey, std::string(data, static_cast<size_t>(len))};
}

std::string signing_input(const json& header, const json& claims) {
  return util::base64url_encode(header.dump()) + "." + util::base64url_encode(claims.dump());
}

std::string sign_rs256(EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    die("RS256 signing");
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
      1)
    die("RS256 signing");
  sig.resize(len);
  return util::base64url_encode(sig);
}

uint64_t wall_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

struct FakeIdentityProvider::Impl {
  Options options;
  mutable std::mutex mu;
  std::vector<std::pair<std::string, Key>> keys;  // in creation order
  std::set<std::string> published;
  int certs_status = 0;
  std::atomic<int> cert_requests = 0;
  std::unique_ptr<LoopbackHttpServer> server;

  Key key(const std::string& kid) const {
    std::lock_guard lock(mu);
    for (const auto& [k, v] : keys)
      if (k == kid) return v;
    die("lookup of an unknown key id");
  }

  HttpResponse answer(const HttpRequest& req, FakeIdentityProvider& self) {
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json; charset=UTF-8");
    std::string target(req.target());
    if (req.method() == http::verb::get && target == "/certs") {
      ++cert_requests;
      std::lock_guard lock(mu);
      if (certs_status) {
        res.result(static_cast<http::status>(certs_status));
        res.body() = R"({"error":"unavailable"})";
      } else {
        json map = json::object();
        for (const auto& [kid, k] : keys)
          if (published.count(kid)) map[kid] = k.cert_pem;
        res.set(http::field::cache_control, "public, max-age=3600");
        res.body() = map.dump();
      }
    } else if (req.method() == http::verb::post && target == "/mint") {
      json body = json::parse(req.body(), nullptr, false);
      try {
        if (!body.is_object()) throw std::invalid_argument("the body must be a JSON object");
        json claims =
            body.contains("sub") ? self.valid_claims(body["sub"].get<std::string>(), wall_now()) : json::object();
        if (body.contains("claims")) claims.update(body["claims"]);
        json header = {{"alg", "RS256"}, {"kid", self.default_kid()}, {"typ", "JWT"}};
        if (body.contains("header")) header.update(body["header"]);
        std::string alg = header.value("alg", "");
        std::string token;
        if (alg == "RS256")
          token = self.mint(header, claims, body.value("signing_kid", header.value("kid", self.default_kid())));
        else if (alg == "HS256")
          token = mint_hs256(header, claims, body.value("secret", "fake-secret"));
        else
          token = mint_unsigned(header, claims);
        res.set(http::field::content_type, "text/plain; charset=UTF-8");
        res.body() = token;
      } catch (const std::exception& e) {
        res.result(http::status::bad_request);
        res.body() = json{{"error", e.what()}}.dump();
      }
    } else {
      res.result(http::status::not_found);
      res.body() = R"({"error":"not found"})";
    }
    return res;
  }
};

FakeIdentityProvider::FakeIdentityProvider() : FakeIdentityProvider(Options{}) {}

FakeIdentityProvider::FakeIdentityProvider(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  add_key(true);
  impl_->server = std::make_unique<LoopbackHttpServer>(
      impl_->options.port, [this](const HttpRequest& req) { return impl_->answer(req, *this); });
}

FakeIdentityProvider::~FakeIdentityProvider() { impl_->server.reset(); }

std::string FakeIdentityProvider::url() const { return impl_->server->url(); }

std::string FakeIdentityProvider::certs_url() const { return url() + "/certs"; }

config::IdentityConfig FakeIdentityProvider::identity() const {
  return {impl_->options.project_id, impl_->options.issuer_origin, certs_url()};
}

json FakeIdentityProvider::config_overlay() const {
  auto id = identity();
  return {
      {"identity", {{"project_id", id.project_id}, {"issuer_origin", id.issuer_origin}, {"certs_url", id.certs_url}}}};
}

std::string FakeIdentityProvider::default_kid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keys.front().first;
}

std::string FakeIdentityProvider::add_key(bool published) {
  std::string kid;
  {
    std::lock_guard lock(impl_->mu);
    kid = "fake-key-" + std::to_string(impl_->keys.size() + 1);
  }
  Key key = make_key(kid);  // slow: outside the lock
  std::lock_guard lock(impl_->mu);
  impl_->keys.emplace_back(kid, std::move(key));
  if (published) impl_->published.insert(kid);
  return kid;
}

void FakeIdentityProvider::publish(const std::string& kid) {
  std::lock_guard lock(impl_->mu);
  impl_->published.insert(kid);
}

void FakeIdentityProvider::set_certs_status(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->certs_status = status;
}

int FakeIdentityProvider::cert_requests() const { return impl_->cert_requests; }

json FakeIdentityProvider::valid_claims(std::string_view user_id, uint64_t now) const {
  auto id = identity();
  return {{"iss", id.expected_issuer()},
          {"aud", id.project_id},
          {"auth_time", now},
          {"user_id", user_id},
          {"sub", user_id},
          {"iat", now},
          {"exp", now + 3600}};
}

std::string FakeIdentityProvider::mint(const json& claims) const {
  return mint({{"alg", "RS256"}, {"kid", default_kid()}, {"typ", "JWT"}}, claims, default_kid());
}

std::string FakeIdentityProvider::mint(const json& header, const json& claims, const std::string& signing_kid) const {
  std::string input = signing_input(header, claims);
  return input + "." + sign_rs256(impl_->key(signing_kid).pkey.get(), input);
}

std::string FakeIdentityProvider::mint_hs256(const json& header, const json& claims, std::string_view secret) {
  std::string input = signing_input(header, claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + util::base64url_encode(std::span<const uint8_t>(mac, len));
}

std::string FakeIdentityProvider::mint_unsigned(const json& header, const json& claims) {
  return signing_input(header, claims) + ".";
}

}  // namespace corvale::fakes
