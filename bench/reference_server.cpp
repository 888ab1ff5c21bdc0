// The yardstick for the control port: the least a server of its protocol can do. Four threads,
// each with its own epoll loop and listening socket; every connection is read to its first line
// feed, answered with a fixed status-shaped line and closed. No parsing, no allocation.
//
//   reference_server PORT     serves 127.0.0.1:PORT until killed; prints "ready" once listening
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int THREADS = 4;
constexpr char REPLY[] =
    "{\"blocked\":false,\"connected\":false,\"killswitch\":false,\"loc\":\"\",\"ok\":true,\"since\":0,"
    "\"version\":\"1.0.3\"}\n";

int listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::perror("reference_server: listen");
    std::exit(1);
  }
  return fd;
}

// Reads what is there; whether the connection is done (a line feed, the end, or an error).
bool readToLineFeed(int fd) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0 && std::memchr(chunk, '\n', static_cast<std::size_t>(n))) return true;
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN;
  }
}

void serve(int listener) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  epoll_event events[256];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      if (!readToLineFeed(fd)) continue;
      if (::write(fd, REPLY, sizeof REPLY - 1) < 0) {
        // the peer left; closed all the same
      }
      ::close(fd);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reference_server PORT\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::vector<std::thread> threads;
  std::vector<int> listeners;
  for (int i = 0; i < THREADS; ++i) listeners.push_back(listening(port));
  std::puts("ready");
  std::fflush(stdout);
  for (int fd : listeners) threads.emplace_back(serve, fd);
  for (auto& t : threads) t.join();
}
