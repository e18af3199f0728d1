// The start-up reference of the benchmarks: the least a program of the bridge's shape does before
// it is reachable. Boost.Beast on one io thread listens on a random loopback port, writes the
// address to the info file given as its one argument (through a temporary file and a rename, as
// the program does) and then answers every request with a small JSON body until it is killed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Session : std::enable_shared_from_this<Session> {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  void read() {
    req = {};
    http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->res = {http::status::ok, self->req.version()};
      self->res.set(http::field::content_type, "application/json");
      self->res.keep_alive(self->req.keep_alive());
      self->res.body() = R"({"ok":null})";
      self->res.prepare_payload();
      http::async_write(self->stream, self->res, [self](beast::error_code wec, size_t) {
        if (!wec) self->read();
      });
    });
  }
};

void accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(std::move(socket))->read();
    accept(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s INFO-FILE\n", argv[0]);
    return 2;
  }
  asio::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  accept(acceptor);
  const std::string info = argv[1], partial = info + ".partial";
  {
    std::ofstream out(partial);
    out << R"({"url": "http://127.0.0.1:)" << acceptor.local_endpoint().port() << R"(", "token": "", "pid": )"
        << ::getpid() << "}\n";
  }
  if (std::rename(partial.c_str(), info.c_str()) != 0) return 1;
  io.run();
}
