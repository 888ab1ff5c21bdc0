/*
 * Builds a Unix socket address from the text form and sends the state as one datagram through a
 * socket that closes on return.
 */
#include "core/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/fd.hpp"

namespace quillmar {

Outcome<> notifyServiceManager(const std::string& socket, std::string_view state) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const bool abstract = socket.starts_with('@');
  // The strict size limit leaves room for a path's closing NUL; an empty string starts with
  // neither character and is refused.
  if (socket.size() >= sizeof to.sun_path || !(abstract || socket.starts_with('/')))
    return Failure{"not a socket address: " + socket};
  std::memcpy(to.sun_path, socket.data(), socket.size());
  if (abstract) to.sun_path[0] = '\0';
  // Every counted byte belongs to an abstract name, so no NUL is counted there: "@ab" adds 3 to
  // the offset, "/ab" adds 4.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));
  // Children never inherit it: they start with their standard descriptors alone.
  const Fd fd(::socket(AF_UNIX, SOCK_DGRAM, 0));
  if (!fd) return Failure{std::string("socket: ") + std::strerror(errno)};
  if (::sendto(fd.get(), state.data(), state.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) < 0)
    return Failure{socket + ": " + std::strerror(errno)};
  return {};
}

}  // namespace quillmar
