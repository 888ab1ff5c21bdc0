// launchd's Sockets key: the property list names the socket "control", and launchd hands over its
// descriptors to the job it started. A daemon that launchd did not start, or whose property list
// has no such socket (the client application's own service definition), binds the port itself.
#include <fcntl.h>
#include <launch.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/service_socket.hpp"

namespace quillmar {

HandedSocket takeHandedSocket() {
  int* fds = nullptr;
  std::size_t count = 0;
  const int rc = launch_activate_socket("control", &fds, &count);
  if (rc == ESRCH || rc == ENOENT) return {};
  if (rc != 0) return {-1, std::string("launchd's control socket: ") + std::strerror(rc)};
  HandedSocket handed;
  if (count == 1) {
    handed.fd = fds[0];
    ::fcntl(handed.fd, F_SETFD, FD_CLOEXEC);
  } else {
    handed.refused = "launchd handed over " + std::to_string(count) + " control sockets, not 1";
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
  }
  std::free(fds);
  return handed;
}

}  // namespace quillmar
