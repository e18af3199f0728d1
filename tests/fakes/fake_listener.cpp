/*
 * Accepts loopback connections on an io_context and starts one detached coroutine for each. The
 * constructor and set_up both go through open, which builds a new acceptor and starts a new
 * accept_loop on it. The first open binds port 0 and keeps the number the system chose in port_,
 * so a later open binds that same port again.
 */
#include "fakes/fake_listener.h"

// g++ 12 reports asio's coroutine frame allocator as mismatched (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvale::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Shares ownership of the acceptor, because the loop may still be suspended in async_accept when
// the Listener drops its own pointer; close() then ends that wait with an error.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Listener::Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // closed: the listener is down
    asio::co_spawn(acceptor->get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

Listener::Listener(asio::io_context& io, Serve serve) : io_(io), serve_(std::move(serve)) {
  if (auto r = open(); !r) throw std::runtime_error(r.error().message);
}

Listener::~Listener() {
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
}

Result<void> Listener::open() {
  auto acceptor = std::make_shared<tcp::acceptor>(io_);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port_);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on 127.0.0.1:{}: {}", port_, ec.message());
  port_ = acceptor->local_endpoint().port();
  acceptor_ = acceptor;
  asio::co_spawn(io_, accept_loop(acceptor, serve_), asio::detached);
  return {};
}

Result<void> Listener::set_up(bool up) {
  return on_io(io_, [&]() -> Result<void> {
    if (!up) {
      boost::system::error_code ec;
      if (acceptor_) acceptor_->close(ec);
      acceptor_.reset();
      return {};
    }
    // Already up: the running acceptor and its loop are left alone, so a repeated call changes
    // nothing.
    if (acceptor_) return {};
    return open();
  });
}

}  // namespace corvale::fakes
