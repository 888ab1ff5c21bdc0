#include "control/listener.hpp"

#include <cerrno>
#include <chrono>

#include "control/connection.hpp"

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

Listener::Listener(asio::io_context& io, const Dispatcher& d, std::function<void(std::string)> f)
    : acceptor(io), pause(io), dispatcher(d), failed(std::move(f)) {}

std::string Listener::listen(const asio::ip::tcp::endpoint& endpoint) {
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec ? ec.message() : std::string();
}

void Listener::start() {
  acceptor.async_accept(
      [this](const asio::error_code& ec, asio::ip::tcp::socket s) { accepted(ec, std::move(s)); });
}

void Listener::accepted(const asio::error_code& ec, asio::ip::tcp::socket connection) {
  if (!ec) {
    handle(std::move(connection), dispatcher);
    return start();
  }
  if (!acceptAgain(ec)) return failed(ec.message());
  pause.expires_after(ACCEPT_PAUSE);
  pause.async_wait([this](const asio::error_code&) { start(); });
}

}  // namespace quillmar
