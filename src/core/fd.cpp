/*
 * Closes owned descriptors and moves whole byte strings through borrowed ones despite signals and
 * partial transfers.
 */
#include "core/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmar {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-move would close the descriptor and leave -1.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // A later reset, the destructor's included, then closes nothing.
  fd_ = -1;
}

Outcome<> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{std::strerror(errno)};
    // Retrying here could loop forever, since `bytes` would not shrink.
    if (n == 0) return Failure{"nothing was written"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  return out;
}

}  // namespace quillmar
