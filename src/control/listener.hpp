#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <functional>
#include <string>

namespace quillmar {

class Dispatcher;

// The control port: accepts connections and hands each to `handle`.
class Listener {
 public:
  // `failed` is called, with the error's text, when the listening socket fails.
  Listener(asio::io_context& io, const Dispatcher& dispatcher, std::function<void(std::string)> failed);

  // Opens the listening socket on `endpoint` with address reuse; the error's text on failure.
  std::string listen(const asio::ip::tcp::endpoint& endpoint);
  // Accepts connections from now on.
  void start();

 private:
  void accepted(const asio::error_code& ec, asio::ip::tcp::socket connection);

  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer pause;
  const Dispatcher& dispatcher;
  std::function<void(std::string)> failed;
};

// Whether an accept that failed with `ec` leaves the listening socket usable: descriptors or
// memory ran out, or the peer left before it was accepted.
bool acceptAgain(const asio::error_code& ec);

}  // namespace quillmar
