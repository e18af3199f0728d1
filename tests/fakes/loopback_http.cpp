/*
 * Runs an accept loop and its connections on one io_context thread. Each connection goes through
 * read, handler, responder and write, and then is shut down. Shared pointers in the callbacks keep
 * its stream, buffer and messages alive between those steps.
 */
#include "fakes/loopback_http.h"

#include <chrono>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace corvale::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LoopbackHttpServer::Impl {
  DeferredHandler handler;
  asio::io_context io;
  // Declared after io, which it needs at construction.
  tcp::acceptor acceptor{io};
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
      accept();
    });
  }

  void serve(std::shared_ptr<beast::tcp_stream> stream) {
    auto buffer = std::make_shared<beast::flat_buffer>();
    auto req = std::make_shared<HttpRequest>();
    stream->expires_after(std::chrono::seconds(10));
    http::async_read(*stream, *buffer, *req, [this, stream, buffer, req](beast::error_code ec, size_t) {
      if (ec) return;
      handler(*req, [this, stream](HttpResponse answer) {
        auto res = std::make_shared<HttpResponse>(std::move(answer));
        // The responder may run on another thread, so the write is posted to keep the stream on
        // the io thread.
        asio::post(io, [stream, res] {
          res->keep_alive(false);
          res->prepare_payload();
          // Sets a fresh limit, as the read's 10 s may be over: a reply delayed by 15 s would
          // otherwise time out.
          stream->expires_after(std::chrono::seconds(10));
          http::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
          });
        });
      });
    });
  }
};

LoopbackHttpServer::LoopbackHttpServer(uint16_t port, Handler handler)
    : LoopbackHttpServer(port,
                         DeferredHandler([handler = std::move(handler)](const HttpRequest& req, Responder respond) {
                           respond(handler(req));
                         })) {}

LoopbackHttpServer::LoopbackHttpServer(uint16_t port, DeferredHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Queues the first accept before run(), which would return at once with no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Drops waiting callbacks; join() then waits for one still running before Impl goes.
  impl_->io.stop();
  impl_->thread.join();
}

std::string LoopbackHttpServer::url() const {
  // Asks the socket, so port 0 gives the port actually assigned.
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

}  // namespace corvale::fakes
