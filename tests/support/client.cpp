#include "support/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillmar::test {
namespace {

sockaddr_in addressOf(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton takes numeric addresses only, so a host name throws.
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) throw std::invalid_argument(host);
  return a;
}

void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

Client::Client(std::uint16_t port, const char* from) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd < 0) fail("socket");
  if (from) {
    // Port 0 leaves the choice of the local port to the system.
    const sockaddr_in local = addressOf(from, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
  }
  const sockaddr_in remote = addressOf("127.0.0.1", port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) fail("connect");
}

Client::~Client() { ::close(fd); }

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed could kill the test with SIGPIPE. The call may
    // take only a part: if 4 of 10 bytes are sent, the loop goes on with the other 6.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Client::shutdownSending() { ::shutdown(fd, SHUT_WR); }

std::string Client::readToEnd(std::chrono::milliseconds limit) {
  std::string got;
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  closed_ = false;
  while (!closed_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) closed_ = true;  // the end, or a reset
    if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

bool Client::quietFor(std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // A close makes the socket readable as well, so poll returns 1 for it.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 0;
}

std::string exchange(std::uint16_t port, std::string_view bytes) {
  Client c(port);
  c.send(bytes);
  std::string reply = c.readToEnd();
  // Makes a timeout visible when replies are compared: "{}" would come back as "{}<not closed>".
  if (!c.closed()) reply += "<not closed>";
  return reply;
}

}  // namespace quillmar::test
