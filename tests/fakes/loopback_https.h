#pragma once
// An HTTPS server on 127.0.0.1 for "https://localhost:<port>", with a self-signed certificate
// made at construction (names localhost and 127.0.0.1) and written as PEM to `ca_file()`, the
// file a client trusts through the configuration's extra_ca_file. One request a connection,
// answered by a handler on the server's own thread; every request is kept for the test.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"

namespace corvale::fakes {

class LoopbackHttpsServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // The certificate's PEM goes to ca_file (its folder must exist). port 0: any free port; a port
  // in use throws boost::system::system_error.
  LoopbackHttpsServer(std::filesystem::path ca_file, Handler handler, uint16_t port = 0);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  uint16_t port() const;
  std::string origin() const;  // https://localhost:<port>
  const std::filesystem::path& ca_file() const;
  std::vector<HttpRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvale::fakes
