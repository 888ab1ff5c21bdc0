#pragma once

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
void handle(asio::ip::tcp::socket connection, const asio::ip::tcp::endpoint& peer,
            const Dispatcher& dispatcher, Slots& slots, const PortLimits& limits);

}  // namespace quillmar
