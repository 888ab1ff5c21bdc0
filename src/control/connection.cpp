#include "control/connection.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "control/dispatcher.hpp"
#include "control/wire.hpp"

namespace quillmar {
namespace {

using asio::ip::tcp;

// The request is the first non-empty piece of the buffer between line feeds.
std::string_view firstLine(std::string_view buffer) {
  const std::size_t begin = buffer.find_first_not_of(LINE_END);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = buffer.find(LINE_END, begin);
  return buffer.substr(begin, end == std::string_view::npos ? end : end - begin);
}

// One connection. While it waits for bytes it holds only its socket and what has arrived: it
// waits for readability without a buffer and reads into a buffer of the reading thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket s, const Dispatcher& d) : socket(std::move(s)), dispatcher(d) {}

  void receive() {
    socket.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const asio::error_code& ec) { self->readable(ec); });
  }

 private:
  void readable(asio::error_code ec) {
    bool ended = false;
    if (!ec) {
      thread_local char chunk[MAX_REQUEST];
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return receive();
      if (ec == asio::error::eof) {
        ended = true;
        ec.clear();
      }
      if (std::memchr(chunk, LINE_END, n)) ended = true;
      buffer.append(chunk, n);
    }
    if (ended || ec || buffer.size() > MAX_REQUEST) return answer();
    receive();
  }

  void answer() {
    // The peer is looked up, when at all, before dispatchCommand returns: the socket is open then.
    const Peer peer(socket.native_handle());
    dispatcher.dispatchCommand(firstLine(buffer), peer, [self = shared_from_this()](Reply reply) {
      // The reply may come from the work executor; the socket is used on its own.
      asio::post(self->socket.get_executor(),
                 [self, line = wireLine(reply)]() mutable { self->send(std::move(line)); });
    });
  }

  void send(std::string line) {
    reply = std::move(line);
    asio::async_write(socket, asio::buffer(reply),
                      [self = shared_from_this()](asio::error_code, std::size_t) {
                        asio::error_code ignored;
                        self->socket.close(ignored);
                      });
  }

  tcp::socket socket;
  const Dispatcher& dispatcher;
  std::string buffer;  // every byte received so far
  std::string reply;
};

std::string peerHost(const tcp::socket& socket) {
  asio::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  return ec ? std::string() : peer.address().to_string();
}

}  // namespace

bool localPeer(std::string_view host) { return host.starts_with("127.0.0.1") || host == "::1"; }

void handle(tcp::socket connection, const Dispatcher& dispatcher) {
  if (!localPeer(peerHost(connection))) return;  // closed with the socket, without a byte
  asio::error_code ec;
  connection.non_blocking(true, ec);
  std::make_shared<Connection>(std::move(connection), dispatcher)->receive();
}

}  // namespace quillmar
