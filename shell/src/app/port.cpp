/*
 * Asks the system for a free TCP port on the loopback address, using a socket that lives only for
 * the call.
 */
#include "app/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/fatal.hpp"
#include "core/fd.hpp"
#include "core/os_error.hpp"

namespace bv::app {

std::uint16_t find_free_port() {
  Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) fatal(fmt::format("kein freier Port verfuegbar: {}", last_os_error()));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel pick any free port.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd.get(), 1) != 0) {
    fatal(fmt::format("kein freier Port verfuegbar: {}", last_os_error()));
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    fatal(last_os_error());
  }
  // Converted from network byte order; the Fd closes the socket on return, freeing the port.
  return ntohs(bound.sin_port);
}

}  // namespace bv::app
