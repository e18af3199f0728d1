#pragma once
// The HTTP serving the fake back ends share: one request a connection on 127.0.0.1, answered by a
// handler on the server's own thread. A deferred handler may answer later, from any thread, by
// calling its responder once; a responder still uncalled when the server ends is dropped.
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
  using Responder = std::function<void(HttpResponse)>;
  using DeferredHandler = std::function<void(const HttpRequest&, Responder)>;

  // port 0: any free port. Serving starts at once and ends with the object.
  LoopbackHttpServer(uint16_t port, Handler handler);
  LoopbackHttpServer(uint16_t port, DeferredHandler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url() const;  // http://127.0.0.1:<port>

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
