/*
 * Tests secure WebSocket connections against a real TLS server that runs on its own thread.
 * self_signed makes a key and certificate, the server presents them, and the fixture's connect
 * runs the client on a runtime, with the certificate itself as extra root where the peer is to be
 * trusted. One connection goes through echo and close; the others must be refused over the
 * certificate.
 */
#include "net/websocket.h"

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "host/runtime.h"
#include "support/temp_dir.h"

namespace corvale::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Pem {
  std::string cert, key;
};

// A self-signed certificate for the IP address 127.0.0.1 only.
Pem self_signed() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from 0, so 2 means X.509 version 3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // With the same name as issuer and subject, the certificate can serve as its own root in a CA
  // file.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the original still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, since the signature covers the fields set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // data points into the BIO's own memory, so the text is copied out before bio is freed at the
    // return.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
  };
  return {pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }),
          pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// A wss:// server for one connection: echoes one text, then closes with 4001 "bye".
class TlsEchoServer {
 public:
  explicit TlsEchoServer(const Pem& pem) {
    ctx_.use_certificate_chain(asio::buffer(pem.cert));
    ctx_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free one, read back through port(). Listening starts before
    // the thread, so a client may connect once the constructor returns.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      beast::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(s), ctx_);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;  // the client refused the certificate
      ws.accept(ec);
      beast::flat_buffer buf;
      if (!ec) ws.read(buf, ec);
      ws.text(true);
      if (!ec) ws.write(buf.data(), ec);
      if (!ec) ws.close(websocket::close_reason(websocket::close_code(4001), "bye"), ec);
    });
  }
  // The thread waits in accept until a client connects, so a test that never connects would block
  // here.
  ~TlsEchoServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

class WebSocketTls : public ::testing::Test {
 protected:
  host::Runtime rt{1, 1};
  Pem pem = self_signed();
  testing::TempDir dir;

  // Blocks the calling thread until the coroutine has finished on the runtime, so it must not be
  // called from the runtime's own threads.
  std::expected<std::shared_ptr<WebSocket>, WsConnectFailure> connect(const std::string& host, uint16_t port,
                                                                      std::string ca_file) {
    WsConnectOptions o;
    o.extra_ca_file = std::move(ca_file);
    return asio::co_spawn(rt.executor(),
                          ws_connect(rt.executor(), "wss://" + host + ":" + std::to_string(port) + "/x", o),
                          asio::use_future)
        .get();
  }
};

TEST_F(WebSocketTls, SelfSignedPeerIsRefused) {
  TlsEchoServer server(pem);
  auto ws = connect("127.0.0.1", server.port(), "");
  ASSERT_FALSE(ws);
  // The wording is OpenSSL's, and matching it tells a refused certificate from other failures such
  // as no connection.
  EXPECT_NE(ws.error().message.find("certificate verify failed"), std::string::npos) << ws.error().message;
}

TEST_F(WebSocketTls, TrustedPeerSpeaksAndAWrongNameIsRefused) {
  auto ca = dir.path() / "ca.pem";
  testing::spit(ca, pem.cert);
  {
    TlsEchoServer server(pem);
    auto ws = connect("127.0.0.1", server.port(), ca.string());
    ASSERT_TRUE(ws) << ws.error().message;
    auto sent = asio::co_spawn(rt.executor(), (*ws)->send_text("hello"), asio::use_future).get();
    ASSERT_TRUE(sent) << sent.error().message;
    auto echo = asio::co_spawn(rt.executor(), (*ws)->read(), asio::use_future).get();
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_EQ(echo->kind, WsMessage::Kind::Text);
    EXPECT_EQ(echo->data, "hello");
    // The peer's close arrives as a message with its code and reason, not as an error of read.
    auto closed = asio::co_spawn(rt.executor(), (*ws)->read(), asio::use_future).get();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(closed->kind, WsMessage::Kind::Close);
    EXPECT_EQ(closed->close_code, 4001);
    EXPECT_EQ(closed->close_reason, "bye");
  }
  // The certificate names 127.0.0.1, not localhost: trusted roots do not excuse a wrong name.
  TlsEchoServer server(pem);
  auto ws = connect("localhost", server.port(), ca.string());
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().message.find("certificate verify failed"), std::string::npos) << ws.error().message;
}

}  // namespace
}  // namespace corvale::net
