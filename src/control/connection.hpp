#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>

#include "control/protocol.hpp"
#include "control/slots.hpp"

namespace quillmar {

class Dispatcher;

// Whether a peer whose address reads `host` may use the control port.
bool localPeer(std::string_view host);
// Whether the peer at `peer` may use the control port: the same rule on the address's text.
bool localPeer(const asio::ip::address& peer);

// A control connection's socket, used on the thread of the I/O context that accepted it. Bound to
// that context's own executor rather than a type-erased one: an idle connection holds less, and
// each handler reaches its executor directly.
using ControlSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// What the control port lets its connections hold.
struct PortLimits {
  std::size_t connections;                    // open at once, shared out by Slots
  std::chrono::milliseconds requestDeadline;  // for the request line to arrive
  std::chrono::milliseconds replyDeadline;    // for the peer to take the reply
};

// Serves one control connection, accepted from `peer`, when `slots` give it a place: one request
// line in, one reply line out, then closed. A connection whose request line has not arrived
// within the request deadline, or whose reply the peer has not taken within the reply deadline,
// is closed. Returns at once; the connection lives on in its own asynchronous operations and holds
// its place until it ends.
void handle(ControlSocket connection, const asio::ip::tcp::endpoint& peer, const Dispatcher& dispatcher,
            Slots& slots, const PortLimits& limits);

}  // namespace quillmar
