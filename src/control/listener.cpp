#include "control/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "control/connection.hpp"
#include "control/dispatcher.hpp"

namespace quillmar {
namespace {

// Long enough for descriptors or memory to come back, short enough not to be noticed.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

// The option's value, or -1 when the socket has none.
int socketOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

std::string shown(const asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

Outcome<> listensOn(int fd, const asio::ip::tcp::endpoint& endpoint) {
  const std::string name = "descriptor " + std::to_string(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure{name + ": " + std::strerror(errno)};
  if (!S_ISSOCK(st.st_mode)) return Failure{name + " is not a socket"};
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return Failure{name + ": " + std::strerror(errno)};
  if (bound.ss_family != AF_INET) return Failure{name + " is not an IPv4 socket"};
  if (socketOption(fd, SO_TYPE) != SOCK_STREAM) return Failure{name + " is not a stream socket"};
#if defined(SO_PROTOCOL)  // where the system tells; elsewhere an IPv4 stream socket is TCP's
  if (socketOption(fd, SO_PROTOCOL) != IPPROTO_TCP) return Failure{name + " is not a TCP socket"};
#endif
  // Some systems answer with the option's flag rather than 1.
  if (socketOption(fd, SO_ACCEPTCONN) <= 0) return Failure{name + " does not listen"};
  const auto& in = reinterpret_cast<const sockaddr_in&>(bound);
  const asio::ip::tcp::endpoint at(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
  if (at != endpoint) return Failure{name + " listens on " + shown(at) + ", not " + shown(endpoint)};
  return {};
}

bool acceptAgain(const asio::error_code& ec) {
  if (&ec.category() != &asio::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

Listener::Listener(const std::vector<asio::io_context*>& ios, const Dispatcher& d, PortLimits l,
                   std::function<void(std::string)> f)
    : dispatcher(d),
      slots(std::make_shared<Slots>(l.connections, [&d](uid_t uid) { return d.servedFirst(uid); })),
      limits(l),
      failed(std::move(f)) {
  for (asio::io_context* io : ios) acceptors.push_back(std::make_unique<Acceptor>(*io));
}

// One socket is bound, so the port is taken or refused as a whole; the other contexts accept on
// copies of its descriptor. A port shared by several bound sockets would, on some systems, let
// another user's socket bind beside it and take connections.
Outcome<> Listener::listen(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor& first = acceptors.front()->socket;
  asio::error_code ec;
  first.open(endpoint.protocol(), ec);
  if (!ec) first.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) first.bind(endpoint, ec);
  if (!ec) first.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failure{ec.message()};
  return shareAmongAcceptors(endpoint);
}

Outcome<> Listener::take(int fd, const asio::ip::tcp::endpoint& endpoint) {
  asio::error_code ec;
  acceptors.front()->socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Failure{ec.message()};
  }
  return shareAmongAcceptors(endpoint);
}

Outcome<> Listener::shareAmongAcceptors(const asio::ip::tcp::endpoint& endpoint) {
  const int first = acceptors.front()->socket.native_handle();
  for (std::size_t i = 1; i < acceptors.size(); ++i) {
    const int copy = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Failure{std::system_category().message(errno)};
    asio::error_code ec;
    acceptors[i]->socket.assign(endpoint.protocol(), copy, ec);
    if (ec) {
      ::close(copy);
      return Failure{ec.message()};
    }
  }
  return {};
}

void Listener::start() {
  for (auto& a : acceptors) accept(*a);
}

void Listener::accept(Acceptor& a) {
  a.socket.async_accept(a.peer, [this, &a](const asio::error_code& ec, asio::ip::tcp::socket s) {
    accepted(a, ec, std::move(s));
  });
}

void Listener::accepted(Acceptor& a, const asio::error_code& ec, asio::ip::tcp::socket connection) {
  if (!ec) {
    handle(std::move(connection), a.peer, dispatcher, *slots, limits);
    return accept(a);
  }
  if (!acceptAgain(ec)) {
    if (!hasFailed.exchange(true)) failed(ec.message());
    return;
  }
  a.pause.expires_after(ACCEPT_PAUSE);
  a.pause.async_wait([this, &a](const asio::error_code&) { accept(a); });
}

}  // namespace quillmar
