#include "control/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "control/connection.hpp"
#include "control/dispatcher.hpp"

namespace quillmar {
namespace {

// Long enough for descriptors or memory to come back, short enough not to be noticed.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// How long the other contexts go on accepting once connections no longer queue: a load that goes
// on keeps them, and a copy opened or closed costs a few system calls.
constexpr std::chrono::seconds QUIET_BEFORE_LEAVING{1};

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
    : quiet(*ios.front()),
      dispatcher(d),
      slots(std::make_shared<Slots>(l.connections, [&d](uid_t uid) { return d.servedFirst(uid); })),
      limits(l),
      failed(std::move(f)) {
  for (asio::io_context* io : ios) acceptors.push_back(std::make_unique<Acceptor>(*io));
}

// One socket is bound, so the port is taken or refused as a whole; the other contexts accept on
// copies of its descriptor. A port shared by several bound sockets would, on some systems, let
// another user's socket bind beside it and take connections.
Outcome<> Listener::listen(const asio::ip::tcp::endpoint& endpoint) {
  auto& first = acceptors.front()->socket;
  asio::error_code ec;
  first.open(endpoint.protocol(), ec);
  if (!ec) first.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) first.bind(endpoint, ec);
  if (!ec) first.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failure{ec.message()};
  protocol = endpoint.protocol();
  return neverBlocking(*acceptors.front());
}

Outcome<> Listener::take(int fd, const asio::ip::tcp::endpoint& endpoint) {
  asio::error_code ec;
  acceptors.front()->socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Failure{ec.message()};
  }
  protocol = endpoint.protocol();
  return neverBlocking(*acceptors.front());
}

// The accepts are tried whenever the socket may have connections waiting, and say when it has none.
Outcome<> Listener::neverBlocking(Acceptor& a) {
  asio::error_code ec;
  a.socket.non_blocking(true, ec);
  if (ec) return Failure{ec.message()};
  return {};
}

// Connections may be waiting already: a socket handed over listens before the daemon starts.
void Listener::start() { acceptWaiting(*acceptors.front()); }

void Listener::acceptWaiting(Acceptor& a) {
  asio::error_code ec;
  ControlSocket connection = a.socket.accept(a.peer, ec);
  if (ec) return notAccepted(a, ec);
  const asio::ip::tcp::endpoint peer = a.peer;
  if (&a == acceptors.front().get() && !queued) {
    // Until connections are seen queueing, the next accept is tried before this connection is
    // served: a connection there already has queued behind it.
    ControlSocket next = a.socket.accept(a.peer, ec);
    handle(std::move(connection), peer, dispatcher, *slots, limits);
    if (ec) return notAccepted(a, ec);
    connectionsQueue();
    handle(std::move(next), a.peer, dispatcher, *slots, limits);
  } else {
    handle(std::move(connection), peer, dispatcher, *slots, limits);
  }
  // The next accept waits behind what the context has to do already: connections that queue do
  // not hold up those accepted before them.
  asio::post(a.socket.get_executor(), [this, &a, copy = a.closed] { acceptAgainOn(a, copy); });
}

void Listener::acceptAgainOn(Acceptor& a, unsigned copy) {
  if (a.closed == copy) acceptWaiting(a);
}

void Listener::notAccepted(Acceptor& a, const asio::error_code& ec) {
  if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitConnections(a);
  if (!acceptAgain(ec)) {
    if (!hasFailed.exchange(true)) failed(ec.message());
    return;
  }
  a.pause.expires_after(ACCEPT_PAUSE);
  a.pause.async_wait([this, &a, copy = a.closed](const asio::error_code&) { acceptAgainOn(a, copy); });
}

void Listener::awaitConnections(Acceptor& a) {
  a.socket.async_wait(asio::socket_base::wait_read, [this, &a, copy = a.closed](const asio::error_code& ec) {
    if (a.closed != copy) return;  // a copy closed as its context left
    if (ec) {
      if (!hasFailed.exchange(true)) failed(ec.message());
      return;
    }
    acceptWaiting(a);
  });
}

void Listener::connectionsQueue() {
  queued = true;
  if (!othersAccept && acceptors.size() > 1) othersJoin();
}

void Listener::othersJoin() {
  othersAccept = true;
  const int first = acceptors.front()->socket.native_handle();
  for (std::size_t i = 1; i < acceptors.size(); ++i) {
    // Without a descriptor to spare for the copy, the first context goes on alone.
    const int copy = ::fcntl(first, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    Acceptor& a = *acceptors[i];
    asio::post(a.socket.get_executor(), [this, &a, copy] {
      asio::error_code ec;
      a.socket.assign(protocol, copy, ec);
      if (ec) {
        ::close(copy);
        return;
      }
      if (!neverBlocking(a)) return a.socket.close(ec);
      acceptWaiting(a);
    });
  }
  queued = false;
  othersLeaveWhenQuiet();
}

void Listener::othersLeaveWhenQuiet() {
  quiet.expires_after(QUIET_BEFORE_LEAVING);
  quiet.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    if (queued) {
      queued = false;
      return othersLeaveWhenQuiet();
    }
    othersAccept = false;
    for (std::size_t i = 1; i < acceptors.size(); ++i) {
      Acceptor& a = *acceptors[i];
      asio::post(a.socket.get_executor(), [&a] {
        asio::error_code ignored;
        a.socket.close(ignored);
        ++a.closed;
      });
    }
  });
}

}  // namespace quillmar
