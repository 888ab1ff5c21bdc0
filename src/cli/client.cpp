#include "cli/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "control/wire.hpp"

namespace quillmar::cli {

namespace {

// A daemon that closes before it has read the request must not end this process with SIGPIPE.
// macOS's headers name MSG_NOSIGNAL too, but the socket option is its documented way.
#if defined(__APPLE__)
constexpr int SEND_FLAGS = 0;
void noSigpipe(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}
#else
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
void noSigpipe(int) {}
#endif

struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool connected(const Socket& s, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

void sendAll(const Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), SEND_FLAGS);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The bytes up to the first line feed, or all that came before the connection ended; none when
// nothing came.
std::optional<std::string> receiveLine(const Socket& s) {
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return received.empty() ? std::nullopt : std::optional(received);
    const std::size_t searchFrom = received.size();
    received.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = received.find(LINE_END, searchFrom);
    if (end != std::string::npos) return received.substr(0, end);
  }
}

}  // namespace

Answer ask(std::uint16_t port, const nlohmann::json& request) {
  const Socket s{::socket(AF_INET, SOCK_STREAM, 0)};
  if (!connected(s, port)) return {Answer::Kind::noDaemon, {}};
  noSigpipe(s.fd);
  // A failed send still leaves whatever the daemon answered to read.
  sendAll(s, wireLine(request));
  std::optional<std::string> line = receiveLine(s);
  if (!line) return {Answer::Kind::noReply, {}};
  return {Answer::Kind::reply, std::move(*line)};
}

}  // namespace quillmar::cli
