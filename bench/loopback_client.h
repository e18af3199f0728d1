#pragma once
// A client of the bridge's shape on bare sockets, for timing servers against each other with the
// same small cost on the client's side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace corvale::bench {

// One kept-alive HTTP/1.1 connection; answers are read by their Content-Length.
class Client {
 public:
  Client(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The answer's body, or empty on a failure. One request at a time.
  std::string post(const std::string& body) {
    std::string req = "POST /ipc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
                      token_ + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return {};
      sent += static_cast<size_t>(n);
    }
    while (true) {
      const size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t cl = buf_.find("Content-Length: ");
        const size_t cl_ci = cl == std::string::npos ? buf_.find("content-length: ") : cl;
        if (cl_ci != std::string::npos && cl_ci < head) {
          const size_t len = std::stoul(buf_.substr(cl_ci + 16));
          if (buf_.size() >= head + 4 + len) {
            std::string out = buf_.substr(head + 4, len);
            buf_.erase(0, head + 4 + len);
            return out;
          }
        }
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  uint16_t port_;
  std::string token_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace corvale::bench
