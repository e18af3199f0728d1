/*
 * Binds a throwaway IPv4 socket with its port left at zero and reads back the port it was given.
 */
#include "net/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "util/fs.h"

namespace corvale::net {

Result<uint16_t> free_loopback_port() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("{}", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("{}", std::strerror(errno));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // The bind does not write the chosen port into addr, which still says 0; getsockname reports it,
  // in network byte order.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail("{}", std::strerror(errno));
  return ntohs(bound.sin_port);
}

}  // namespace corvale::net
