#pragma once
// A loopback listener of the fake cloud that can be taken down and brought back on the same port,
// as an outside service goes away and returns. Each accepted connection is served by a coroutine
// on the io_context. Threads: set_up may be called from any thread while the io_context runs;
// serving runs on the io_context's thread.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "util/result.h"

namespace corvale::fakes {

// Runs f on the io_context's thread and waits for its answer; inline when already there.
template <class F>
auto on_io(boost::asio::io_context& io, F f) -> decltype(f()) {
  if (io.get_executor().running_in_this_thread()) return f();
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto answer = task.get_future();
  boost::asio::post(io, [&task] { task(); });
  return answer.get();
}

class Listener {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  // 127.0.0.1 on a free port, listening at once.
  Listener(boost::asio::io_context& io, Serve serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  // Down: the port refuses connections; connections already made go on. Up: listening again on
  // the same port.
  Result<void> set_up(bool up);

 private:
  Result<void> open();

  boost::asio::io_context& io_;
  Serve serve_;
  uint16_t port_ = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

}  // namespace corvale::fakes
