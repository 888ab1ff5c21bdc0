#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::test {

using namespace std::chrono_literals;

// A client connection to a control port on 127.0.0.1. Every wait is bounded.
class Client {
 public:
  // Connects to `port`, from the local address `from` when one is given.
  explicit Client(std::uint16_t port, const char* from = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  void shutdownSending();
  // Everything received until the peer closes the connection or `limit` has passed.
  std::string readToEnd(std::chrono::milliseconds limit = 10s);
  // Whether the peer closed the connection during the last readToEnd.
  bool closed() const { return closed_; }
  // Whether nothing (neither a byte nor the close) arrives within `limit`.
  bool quietFor(std::chrono::milliseconds limit);

 private:
  int fd;
  bool closed_ = false;
};

// Sends `bytes` on a new connection and returns everything received until the close.
std::string exchange(std::uint16_t port, std::string_view bytes);

}  // namespace quillmar::test
