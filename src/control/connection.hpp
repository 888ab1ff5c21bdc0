#pragma once

#include <asio/ip/tcp.hpp>
#include <string_view>

namespace quillmar {

class Dispatcher;

// The most bytes waited for without a line feed, and the most one read takes.
inline constexpr std::size_t MAX_REQUEST = 65536;

// Whether a peer whose address reads `host` may use the control port.
bool localPeer(std::string_view host);

// Serves one accepted control connection: one request line in, one reply line out, then closed.
// Returns at once; the connection lives on in its own asynchronous operations.
void handle(asio::ip::tcp::socket connection, const Dispatcher& dispatcher);

}  // namespace quillmar
