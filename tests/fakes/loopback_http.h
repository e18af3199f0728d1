#pragma once
// The HTTP serving the fake back ends share: one request a connection on 127.0.0.1, answered by a
// handler on the server's own thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/beast/http.hpp>

namespace corvale::fakes {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // port 0: any free port. Serving starts at once and ends with the object.
  LoopbackHttpServer(uint16_t port, Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
