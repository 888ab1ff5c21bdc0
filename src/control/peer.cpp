#include "control/peer.hpp"

#include <sys/socket.h>

namespace quillmar {
namespace {

bool addressOf(int fd, sockaddr_in& address, int (*get)(int, sockaddr*, socklen_t*)) {
  socklen_t length = sizeof address;
  return get(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && length == sizeof address &&
         address.sin_family == AF_INET;
}

}  // namespace

std::optional<Ends> endsOf(int fd) {
  Ends ends{};
  if (!addressOf(fd, ends.local, ::getsockname) || !addressOf(fd, ends.remote, ::getpeername))
    return std::nullopt;
  return ends;
}

std::optional<uid_t> peerUid(int fd) {
  const std::optional<Ends> ends = endsOf(fd);
  return ends ? ownerOf(*ends) : std::nullopt;
}

}  // namespace quillmar
