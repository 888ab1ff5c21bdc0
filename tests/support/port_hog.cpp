// A local user who would take the control port from everyone else: holds COUNT connections to
// 127.0.0.1:PORT that never end their request, and opens a new one as soon as one is closed.
// Connections take turns at three ways of holding on: sending nothing, a byte every 100 ms, and
// 65,535 bytes without a line feed. Prints "holding" once COUNT have been opened and ends by
// itself after SECONDS.
//
//   quillmar-port-hog PORT COUNT SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Way { silent, trickle, almostFull };

int opened(std::uint16_t port, Way way) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (way == Way::almostFull) {
    const std::string bytes(65535, ' ');
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    }
  }
  return fd;
}

// Whether the daemon has closed `fd`: a read finds the end (or an error) rather than nothing.
bool closedByPeer(int fd) {
  char chunk[4096];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quillmar-port-hog PORT COUNT SECONDS\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto count = static_cast<std::size_t>(std::atoi(argv[2]));
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  std::vector<pollfd> held(count, pollfd{-1, POLLIN, 0});
  const auto wayOf = [](std::size_t i) { return static_cast<Way>(i % 3); };
  for (std::size_t i = 0; i < count; ++i) held[i].fd = opened(port, wayOf(i));
  std::printf("holding\n");
  std::fflush(stdout);
  for (auto trickle = Clock::now(); Clock::now() < end;) {
    ::poll(held.data(), held.size(), 100);
    const bool due = Clock::now() - trickle >= std::chrono::milliseconds(100);
    if (due) trickle = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      pollfd& p = held[i];
      if (p.fd >= 0 && (p.revents || wayOf(i) == Way::trickle) && closedByPeer(p.fd)) {
        ::close(p.fd);
        p.fd = -1;
      }
      if (p.fd < 0) p.fd = opened(port, wayOf(i));
      if (p.fd >= 0 && due && wayOf(i) == Way::trickle &&
          ::send(p.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      }
      p.revents = 0;
    }
  }
  return 0;
}
