#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace quillmar {

class Dispatcher;

// The most bytes waited for without a line feed, and the most one read takes.
inline constexpr std::size_t MAX_REQUEST = 65536;

// Whether a peer whose address reads `host` may use the control port.
bool localPeer(std::string_view host);
// Whether the peer at `peer` may use the control port: the same rule on the address's text.
bool localPeer(const asio::ip::address& peer);

// The places for control connections: at most `most` are taken at once. Once the last is given
// back after large requests, the memory they held is returned to the system.
class Slots : public std::enable_shared_from_this<Slots> {
 public:
  explicit Slots(std::size_t most) : most(most) {}

  // One place, given back when it is destroyed.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<Slots> of) : of(std::move(of)) {}
    Slot(Slot&&) = default;
    Slot& operator=(Slot&&) = default;
    ~Slot();
    // The connection held a buffer of `bytes`, now freed.
    void held(std::size_t bytes) const;

   private:
    std::shared_ptr<Slots> of;
  };

  // A place, or none when all are taken.
  std::optional<Slot> take();

 private:
  const std::size_t most;
  std::atomic<std::size_t> open{0};
  std::atomic<bool> largeFreed{false};
};

// Serves one control connection, accepted from `peer`: one request line in, one reply line out,
// then closed. A connection whose request line has not arrived within `requestDeadline` is closed
// without a reply. Returns at once; the connection lives on in its own asynchronous operations
// and holds `slot` until it ends.
void handle(asio::ip::tcp::socket connection, const asio::ip::tcp::endpoint& peer,
            const Dispatcher& dispatcher, Slots::Slot slot, std::chrono::milliseconds requestDeadline);

}  // namespace quillmar
