#include "control/connection.hpp"

#include <asio/basic_waitable_timer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "control/dispatcher.hpp"
#include "control/wire.hpp"

namespace quillmar {
namespace {

using asio::ip::tcp;
using Deadline =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                               asio::io_context::executor_type>;

// One connection. While it waits for bytes it holds only its socket and what has arrived: it
// waits for readability without a buffer and reads into a buffer of the reading thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ControlSocket s, const Dispatcher& d, std::chrono::milliseconds replyLimit)
      : socket(std::move(s)), dispatcher(d), deadline(socket.get_executor()), replyDeadline(replyLimit) {}
  ~Connection() {
    if (slot) slot->held(buffer.capacity());
  }

  // Whether `slots` give this connection a place; it is served from `start` on.
  bool placed(Slots& slots) {
    // Another connection that needs the place closes this one on its own thread.
    auto place = slots.take(socket.native_handle(), [this] {
      return [weak = weak_from_this(), io = socket.get_executor()] {
        asio::post(io, [weak] {
          if (const auto self = weak.lock()) self->close();
        });
      };
    });
    if (place) slot.emplace(std::move(*place));
    return slot.has_value();
  }

  void start(std::chrono::milliseconds requestDeadline) {
    deadline.expires_after(requestDeadline);
    // A client sends its request as soon as it is connected; it is often there already, and then
    // the deadline is never waited for.
    readable({});
  }

 private:
  void receive() {
    if (!timed) {
      timed = true;
      awaitDeadline();
    }
    socket.async_wait(ControlSocket::wait_read,
                      [self = shared_from_this()](const asio::error_code& ec) { self->readable(ec); });
  }

  void readable(asio::error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // closed at the deadline or to make room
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
    deadline.cancel();
    // The peer is looked up, when at all, before dispatchCommand returns: the socket is open then.
    const Peer peer(socket.native_handle());
    // A request that has not started may still be closed for room; it is then dropped unanswered.
    dispatcher.dispatchCommand(
        firstLine(buffer), peer,
        [self = shared_from_this()](Reply reply) {
          // The reply may come from another executor; the socket is used on its own thread only.
          asio::dispatch(self->socket.get_executor(),
                         [self, line = wireLine(reply)]() mutable { self->send(std::move(line)); });
        },
        // Asked while the dispatcher still holds the reply's function, and with it this connection.
        [this] { return slot->starts(); });
  }

  void send(std::string line) {
    // Nearly every reply fits the socket's buffer: written at once, it needs no deadline.
    asio::error_code ec;
    const std::size_t sent = socket.write_some(asio::buffer(line), ec);
    const bool wouldBlock = ec == asio::error::would_block || ec == asio::error::try_again;
    if (!wouldBlock && (ec || sent == line.size())) return close();
    slot->ran();
    // The request was read before its reply was made: the rest of the reply waits in its buffer.
    slot->held(buffer.capacity());
    buffer = std::move(line);
    // A peer that does not read would hold its place for ever once the reply fills the buffers.
    deadline.expires_after(replyDeadline);
    awaitDeadline();
    asio::async_write(socket, asio::buffer(buffer) + sent,
                      [self = shared_from_this()](asio::error_code, std::size_t) { self->close(); });
  }

  void awaitDeadline() {
    deadline.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (!ec) self->close();
    });
  }

  void close() {
    deadline.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  }

  std::optional<Slots::Slot> slot;  // first, so that it is given back after everything else is freed
  ControlSocket socket;
  const Dispatcher& dispatcher;
  // Runs from the accept; it is waited for (`timed`) only once the request has to be, and then for
  // the reply to be taken.
  Deadline deadline;
  const std::chrono::milliseconds replyDeadline;
  bool timed = false;
  std::string buffer;  // every byte received so far; then the reply, when it is not written at once
};

}  // namespace

bool localPeer(std::string_view host) { return host.starts_with("127.0.0.1") || host == "::1"; }

bool localPeer(const asio::ip::address& peer) {
  if (!peer.is_v4()) return localPeer(peer.to_string());
  // Every connection asks: the dotted form is written here rather than by the C library's
  // formatted printing.
  char text[sizeof "255.255.255.255"];
  char* end = text;
  for (const unsigned char part : peer.to_v4().to_bytes()) {
    if (end != text) *end++ = '.';
    end = std::to_chars(end, std::end(text), part).ptr;
  }
  return localPeer(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void handle(ControlSocket connection, const tcp::endpoint& peer, const Dispatcher& dispatcher, Slots& slots,
            const PortLimits& limits) {
  if (!localPeer(peer.address())) return;  // closed with the socket, without a byte
  asio::error_code ec;
  connection.non_blocking(true, ec);
  const auto c = std::make_shared<Connection>(std::move(connection), dispatcher, limits.replyDeadline);
  // Without a place the connection is closed at once, so that the descriptors the engine and the
  // tools need stay free.
  if (c->placed(slots)) c->start(limits.requestDeadline);
}

}  // namespace quillmar
