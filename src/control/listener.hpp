#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/connection.hpp"
#include "core/outcome.hpp"

namespace quillmar {

class Dispatcher;

// The control port: accepts connections and hands each to `handle`. Every I/O context, each run
// by a thread of its own, accepts on its own copy of the one listening socket and serves the
// connections it accepted, so a connection never moves between threads.
class Listener {
 public:
  // `failed` is called once, with the error's text, when the listening socket fails.
  Listener(const std::vector<asio::io_context*>& ios, const Dispatcher& dispatcher, PortLimits limits,
           std::function<void(std::string)> failed);

  // Opens the listening socket on `endpoint` with address reuse.
  Outcome<> listen(const asio::ip::tcp::endpoint& endpoint);
  // Listens on `fd`, a socket that listensOn `endpoint` already, instead; owns `fd` from here on.
  Outcome<> take(int fd, const asio::ip::tcp::endpoint& endpoint);
  // Accepts connections from now on.
  void start();

 private:
  struct Acceptor {
    explicit Acceptor(asio::io_context& io) : socket(io), pause(io) {}
    asio::ip::tcp::acceptor socket;
    asio::ip::tcp::endpoint peer;  // of the connection accepted last, as the accept gave it
    asio::steady_timer pause;
  };

  Outcome<> shareAmongAcceptors(const asio::ip::tcp::endpoint& endpoint);
  void accept(Acceptor& a);
  void accepted(Acceptor& a, const asio::error_code& ec, asio::ip::tcp::socket connection);

  std::vector<std::unique_ptr<Acceptor>> acceptors;
  const Dispatcher& dispatcher;
  std::shared_ptr<Slots> slots;
  PortLimits limits;
  std::function<void(std::string)> failed;
  std::atomic<bool> hasFailed{false};
};

// Whether `fd` is a TCP socket over IPv4 that listens on `endpoint`; the failure says what it is
// not. A descriptor handed over as the port's socket is checked so before it is taken.
Outcome<> listensOn(int fd, const asio::ip::tcp::endpoint& endpoint);

// Whether an accept that failed with `ec` leaves the listening socket usable: descriptors or
// memory ran out, or the peer left before it was accepted.
bool acceptAgain(const asio::error_code& ec);

}  // namespace quillmar
