/*
 * Plays scripted exchanges from a background thread on a loopback socket. The constructor listens
 * before it starts the thread, so a client may connect as soon as it returns. The thread appends
 * to request_ without a lock, which is why request() joins it before handing out the text. The
 * destructor sets stop_ before joining, which cuts the waits short.
 */
#include "fake_daemon.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quillmar::test {

namespace {

constexpr int SLICE_MS = 50;
constexpr int MOST_SLICES = 100;  // 5 s for the client to connect and for its request

// Waits in slices of 50 ms, so a stop is noticed within about one slice; false means stopped or
// timed out.
bool readable(int fd, const std::atomic<bool>& stop) {
  for (int i = 0; i < MOST_SLICES && !stop; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, SLICE_MS) > 0) return true;
  }
  return false;
}

}  // namespace

FakeDaemon::FakeDaemon(std::vector<std::string> replyPieces, Manner manner)
    : FakeDaemon(std::vector<Exchange>{{std::move(replyPieces), manner}}) {}

FakeDaemon::FakeDaemon(std::vector<Exchange> exchanges) : exchanges_(std::move(exchanges)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake daemon cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

const std::string& FakeDaemon::request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

int FakeDaemon::acceptOne() {
  return readable(listener_, stop_) ? ::accept(listener_, nullptr, nullptr) : -1;
}

void FakeDaemon::serve() {
  for (const Exchange& e : exchanges_) exchange(e);
}

void FakeDaemon::exchange(const Exchange& e) {
  const int fd = acceptOne();
  if (fd < 0) return;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buffer[4096];
  // Search only from here: an earlier exchange's line feed, still in request_, would otherwise end
  // this read at once.
  const std::size_t from = request_.size();
  while (e.manner != Manner::closesAtOnce && request_.find('\n', from) == std::string::npos &&
         readable(fd, stop_)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request_.append(buffer, static_cast<std::size_t>(n));
  }
  for (int i = 0; e.manner == Manner::staysSilent && i < MOST_SLICES && !stop_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(SLICE_MS));
  // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
  // SIGPIPE.
  for (const std::string& piece : e.replyPieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
}

}  // namespace quillmar::test
