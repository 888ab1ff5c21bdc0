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

// The control port: accepts connections and hands each to `handle`. A connection is served on the
// thread of the I/O context that accepted it, each context run by a thread of its own, so it never
// moves between threads. The first context accepts from one socket; the others accept on copies of
// it only while connections queue for it: every context that waits on the socket is woken by each
// connection, so while they come one at a time one context takes them all.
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
    asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type> socket;
    asio::ip::tcp::endpoint peer;  // of the connection accepted last, as the accept gave it
    asio::steady_timer pause;
    unsigned closed = 0;  // copies closed so far: what was left queued for one of them is not done
  };

  Outcome<> neverBlocking(Acceptor& a);
  // Accepts a connection that waits and comes back for the next; waits when none does.
  void acceptWaiting(Acceptor& a);
  void acceptAgainOn(Acceptor& a, unsigned copy);
  void notAccepted(Acceptor& a, const asio::error_code& ec);
  void awaitConnections(Acceptor& a);
  void connectionsQueue();
  // On the first context's thread: the others accept too, until connections stop queueing.
  void othersJoin();
  void othersLeaveWhenQuiet();

  std::vector<std::unique_ptr<Acceptor>> acceptors;  // the first one's socket is the one bound
  asio::ip::tcp protocol = asio::ip::tcp::v4();
  asio::steady_timer quiet;  // on the first context
  // Used on the first context's thread alone:
  bool othersAccept = false;
  bool queued = false;  // connections seen queueing since the others joined or were last checked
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
