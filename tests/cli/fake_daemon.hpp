#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::test {

// A stand-in for the daemon's control port: listens on a free 127.0.0.1 port, takes one
// connection, records the request up to and including its line feed, then sends the reply in the
// given pieces, one TCP write each, and closes. No pieces: it closes without a reply. Given several
// exchanges it answers that many connections in turn, the nth with the nth reply.
class FakeDaemon {
 public:
  enum class Manner {
    answers,
    closesAtOnce,  // closes as soon as it has accepted, as the daemon does with a peer that is not local
    staysSilent,   // reads the request, then holds the connection open for 5 s or until destroyed
  };
  struct Exchange {
    std::vector<std::string> replyPieces;
    Manner manner = Manner::answers;
  };
  explicit FakeDaemon(std::vector<std::string> replyPieces, Manner manner = Manner::answers);
  explicit FakeDaemon(std::vector<Exchange> exchanges);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  // The bytes of the requests; waits until the exchanges are over.
  const std::string& request();

 private:
  void serve();
  void exchange(const Exchange& e);
  int acceptOne();

  std::vector<Exchange> exchanges_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillmar::test
