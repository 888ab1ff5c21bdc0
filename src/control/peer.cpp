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
  if (!ends) return std::nullopt;
  const std::optional<uid_t> owner = ownerOf(*ends);
  // While this end is connected its four-tuple names this connection and no other: another one
  // can take it only after a reset, and a reset socket has no peer address any more. So an owner
  // found before this end was seen connected again is the owner of this connection's peer.
  return endsOf(fd) ? owner : std::nullopt;
}

}  // namespace quillmar
