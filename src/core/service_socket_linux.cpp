// systemd's socket activation: LISTEN_PID names the process the descriptors are for, LISTEN_FDS
// how many it has from descriptor 3 on. The unit holds one socket, so one is taken.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/service_socket.hpp"

namespace quillmar {
namespace {

constexpr int FIRST_HANDED = 3;

std::string taken(const char* name) {
  const char* value = std::getenv(name);
  std::string out = value ? value : "";
  ::unsetenv(name);
  return out;
}

// A value as the log may show it: whoever started the daemon chose it.
std::string shown(const std::string& value) {
  const bool number =
      !value.empty() && value.size() <= 20 && value.find_first_not_of("0123456789") == std::string::npos;
  return number ? value : value.empty() ? "not set" : "not a number";
}

}  // namespace

HandedSocket takeHandedSocket() {
  const std::string pid = taken("LISTEN_PID");
  const std::string fds = taken("LISTEN_FDS");
  taken("LISTEN_FDNAMES");
  if (pid.empty() && fds.empty()) return {};
  // Descriptors meant for another process (one that started this daemon, say) are not ours.
  const std::string own = std::to_string(::getpid());
  if (pid != own) return {-1, "LISTEN_PID is " + shown(pid) + ", not this process's " + own};
  if (fds != "1") return {-1, "LISTEN_FDS is " + shown(fds) + ", not 1"};
  if (::fcntl(FIRST_HANDED, F_SETFD, FD_CLOEXEC) != 0)
    return {-1, "descriptor " + std::to_string(FIRST_HANDED) + ": " + std::strerror(errno)};
  return {FIRST_HANDED, ""};
}

}  // namespace quillmar
