/*
 * Serves HTTPS on the loopback address from a background thread, with a key and certificate
 * generated for each server. The constructor writes the certificate out for clients, loads the
 * same pair into the TLS context, listens, queues the first accept and only then starts the
 * thread. Each connection runs a chain of callbacks: handshake, read, record, handler, write,
 * shutdown. The recorded requests are shared with the caller's thread under a mutex.
 */
#include "fakes/loopback_https.h"

#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Identity {
  std::string cert_pem, key_pem;
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed P-256 certificate for localhost and 127.0.0.1, valid for a day.
Identity make_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients match the host against the alternative names; CA:TRUE lets the certificate serve as
  // its own trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, because the signature covers the fields and extensions set above.
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  Identity id{bio_text(cb), bio_text(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

}  // namespace

struct LoopbackHttpsServer::Impl {
  Handler handler;
  std::filesystem::path ca_file;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<HttpRequest> requests;

  // Queues one accept, whose callback queues the next; the pending accept also keeps io.run() from
  // running out of work.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), tls));
      accept();
    });
  }

  void serve(std::shared_ptr<beast::ssl_stream<beast::tcp_stream>> stream) {
    // One deadline for the whole exchange: it is not renewed between steps, so a stalled client is
    // dropped after 10 s.
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
    stream->async_handshake(ssl::stream_base::server, [this, stream](beast::error_code ec) {
      if (ec) return;
      auto buffer = std::make_shared<beast::flat_buffer>();
      auto req = std::make_shared<HttpRequest>();
      http::async_read(*stream, *buffer, *req, [this, stream, buffer, req](beast::error_code ec, size_t) {
        if (ec) return;
        {
          // Recorded before the handler runs, so a test holding the answer finds its request;
          // unlocked before the handler, which may therefore call requests().
          std::lock_guard l(mu);
          requests.push_back(*req);
        }
        auto res = std::make_shared<HttpResponse>(handler(*req));
        res->keep_alive(false);
        res->prepare_payload();
        http::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
          stream->async_shutdown([stream](beast::error_code) {});
        });
      });
    });
  }
};

LoopbackHttpsServer::LoopbackHttpsServer(std::filesystem::path ca_file, Handler handler, uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->ca_file = std::move(ca_file);
  auto id = make_identity();
  // The temporary stream closes at the end of the statement, so the file is flushed before the
  // port opens.
  std::ofstream(impl_->ca_file, std::ios::binary) << id.cert_pem;
  impl_->tls.use_certificate_chain(asio::buffer(id.cert_pem));
  impl_->tls.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept();
  // Started last: a throw above, such as for a port in use, leaves no joinable thread behind.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // Stops the loop without waiting for open connections; the join then ensures no callback is
  // using Impl when it is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t LoopbackHttpsServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string LoopbackHttpsServer::origin() const { return "https://localhost:" + std::to_string(port()); }
const std::filesystem::path& LoopbackHttpsServer::ca_file() const { return impl_->ca_file; }
std::vector<HttpRequest> LoopbackHttpsServer::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

}  // namespace corvale::fakes
