#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace quillmar {

// The two ends of an IPv4 TCP connection, as seen from one of them.
struct Ends {
  sockaddr_in local;
  sockaddr_in remote;
};

// The ends of the connected socket `fd`; none when it is not a connected IPv4 socket.
std::optional<Ends> endsOf(int fd);

// The user id that owns the socket at the remote end of the connection `ends` on this machine:
// the client's for a connection the daemon accepted, the listener's for one a client made. None
// when that cannot be told: that socket is gone, not yet or no longer a whole connection (half
// open, or lingering after its close), or the platform does not show it to this process.
// One backend per platform.
std::optional<uid_t> ownerOf(const Ends& ends);

// The user id that owns the other end of the connected loopback socket `fd`.
std::optional<uid_t> peerUid(int fd);

// The other end of a control connection. It is looked up only when asked, since the lookup is a
// round trip to the kernel that most requests never need; ask only while the connection is open.
class Peer {
 public:
  Peer() = default;  // nobody to look up: always unknown
  explicit Peer(int connection) : fd(connection) {}

  std::optional<uid_t> uid() const { return fd < 0 ? std::nullopt : peerUid(fd); }

 private:
  int fd = -1;
};

}  // namespace quillmar
