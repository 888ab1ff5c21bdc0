#include "control/listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "control/connection.hpp"
#include "control/dispatcher.hpp"

namespace quillmar {
namespace {

// Long enough for descriptors or memory to come back, short enough not to be noticed.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

}  // namespace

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
  auto& first = acceptors.front()->socket;
  asio::error_code ec;
  first.open(endpoint.protocol(), ec);
  if (!ec) first.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) first.bind(endpoint, ec);
  if (!ec) first.listen(asio::socket_base::max_listen_connections, ec);
  for (std::size_t i = 1; !ec && i < acceptors.size(); ++i) {
    const int copy = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Failure{std::system_category().message(errno)};
    acceptors[i]->socket.assign(endpoint.protocol(), copy, ec);
    if (ec) ::close(copy);
  }
  if (ec) return Failure{ec.message()};
  return {};
}

void Listener::start() {
  for (auto& a : acceptors) accept(*a);
}

void Listener::accept(Acceptor& a) {
  a.socket.async_accept(
      a.peer, [this, &a](const asio::error_code& ec, ControlSocket s) { accepted(a, ec, std::move(s)); });
}

void Listener::accepted(Acceptor& a, const asio::error_code& ec, ControlSocket connection) {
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
