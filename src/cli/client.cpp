#include "cli/client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <string_view>
#include <thread>

#include "control/peer.hpp"
#include "control/wire.hpp"

namespace quillmar::cli {

namespace {

// A daemon that closes before it has read the request must not end this process with SIGPIPE.
// macOS's headers name MSG_NOSIGNAL too, but the socket option is its documented way.
#if defined(__APPLE__)
constexpr int SEND_FLAGS = 0;
void noSigpipe(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
}
#else
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
void noSigpipe(int) {}
#endif

using Clock = std::chrono::steady_clock;

struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Wait { ready, timedOut, interrupted, failed };

volatile std::sig_atomic_t interruptRequested = 0;
void noteInterrupt(int) { interruptRequested = 1; }

// Waits for `events` on the socket until `deadline`; while it waits, `waiting` (if any) hears each
// whole second that has passed since `since`.
Wait await(const Socket& s, short events, Clock::time_point deadline, const Waiting& waiting = {},
           Clock::time_point since = {}) {
  for (;;) {
    if (interruptRequested) return Wait::interrupted;
    const auto now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) return Wait::timedOut;
    long long slice = std::min<long long>(left, 60'000);
    const auto waited = std::chrono::floor<std::chrono::seconds>(now - since);
    if (waiting)
      slice = std::min<long long>(
          slice, std::chrono::ceil<std::chrono::milliseconds>(since + waited + std::chrono::seconds(1) - now)
                     .count());
    pollfd p{s.fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max(slice, 1LL)));
    if (n > 0) return Wait::ready;
    if (n < 0 && errno != EINTR) return Wait::failed;
    if (n < 0 && interruptRequested) return Wait::interrupted;
    if (n == 0 && waiting) waiting(std::chrono::floor<std::chrono::seconds>(Clock::now() - since));
  }
}

// Connects the non-blocking socket; a loopback listener whose queue is full would otherwise hold
// the connect for the kernel's whole retry time.
Wait connected(const Socket& s, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd < 0 || ::fcntl(s.fd, F_SETFL, O_NONBLOCK) != 0) return Wait::failed;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return Wait::ready;
  if (errno != EINPROGRESS && errno != EINTR) return Wait::failed;
  const Wait w = await(s, POLLOUT, deadline);
  if (w != Wait::ready) return w;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 ? Wait::ready
                                                                                   : Wait::failed;
}

// A failed send still leaves whatever the daemon answered to read, so only the time limit counts.
Wait sendAll(const Socket& s, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), SEND_FLAGS);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Wait w = await(s, POLLOUT, deadline);
      if (w != Wait::ready) return w;
    } else {
      return Wait::failed;
    }
  }
  return Wait::ready;
}

// The bytes up to the first line feed, or all that came before the connection ended; none in
// `line` when nothing came.
Wait receiveLine(const Socket& s, std::optional<std::string>& line, Clock::time_point deadline,
                 const Waiting& waiting, Clock::time_point since) {
  std::string received;
  char buffer[4096];
  for (;;) {
    const Wait w = await(s, POLLIN, deadline, waiting, since);
    if (w != Wait::ready) return w;
    const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (!received.empty()) line = std::move(received);
      return Wait::ready;
    }
    const std::size_t searchFrom = received.size();
    received.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = received.find(LINE_END, searchFrom);
    if (end != std::string::npos) {
      line = received.substr(0, end);
      return Wait::ready;
    }
  }
}

// Until the answering end has been accepted its owner is unknown (the kernel holds it for no
// process yet), and a helper under a flood of other users' connections may take its time to
// accept: the owner is waited for until the deadline.
constexpr std::chrono::milliseconds OWNER_PAUSE{2};

// Whether the other end has closed the connection (or reset it) without sending anything.
bool endedSilently(const Socket& s) {
  char byte;
  const ssize_t n = ::recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// What to report, sending nothing, when the socket answering on `s` is not root's: its owner. An
// end that closed at once hides its owner but reads nothing any more, so it is reported as a close
// without a reply; one whose owner has not shown by `deadline` (a listener that does not accept,
// where the owner shows only once it has), as not accepted: nothing was sent either way.
std::optional<Answer> notRoots(const Socket& s, Clock::time_point deadline) {
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(OWNER_PAUSE);
    if (const std::optional<uid_t> owner = peerUid(s.fd))
      return *owner == 0 ? std::nullopt : std::optional<Answer>({Answer::Kind::notRoot, {}, *owner});
    if (endedSilently(s)) return Answer{Answer::Kind::noReply, {}, {}};
    if (interruptRequested) return Answer{Answer::Kind::cancelled, {}, {}};
    if (Clock::now() >= deadline) return Answer{Answer::Kind::notAccepted, {}, {}};
  }
}

}  // namespace

InterruptibleWaits::InterruptibleWaits() {
  interruptRequested = 0;
  struct sigaction note {};
  note.sa_handler = noteInterrupt;
  sigemptyset(&note.sa_mask);
  ::sigaction(SIGINT, &note, &previous_);
}

InterruptibleWaits::~InterruptibleWaits() {
  ::sigaction(SIGINT, &previous_, nullptr);
  interruptRequested = 0;
}

bool rested(std::chrono::milliseconds span) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  timespec left{static_cast<std::time_t>(whole.count()),
                static_cast<long>(std::chrono::nanoseconds(span - whole).count())};
  // A signal ends the sleep early; only SIGINT ends the wait.
  while (!interruptRequested && ::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return !interruptRequested;
}

Answer ask(std::uint16_t port, const nlohmann::json& request, std::chrono::milliseconds limit, bool anyOwner,
           const Waiting& waiting) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const Socket s{::socket(AF_INET, SOCK_STREAM, 0)};
  const Wait c = connected(s, port, deadline);
  if (c == Wait::interrupted) return {Answer::Kind::cancelled, {}, {}};
  if (c != Wait::ready)
    return {c == Wait::timedOut ? Answer::Kind::notAccepted : Answer::Kind::noDaemon, {}, {}};
  if (!anyOwner)
    if (std::optional<Answer> refused = notRoots(s, deadline)) return std::move(*refused);
  noSigpipe(s.fd);
  const Wait sent = sendAll(s, wireLine(request), deadline);
  if (sent == Wait::timedOut) return {Answer::Kind::timedOut, {}, {}};
  if (sent == Wait::interrupted) return {Answer::Kind::interrupted, {}, {}};
  std::optional<std::string> line;
  const Wait received = receiveLine(s, line, deadline, waiting, start);
  if (received == Wait::timedOut) return {Answer::Kind::timedOut, {}, {}};
  if (received == Wait::interrupted) return {Answer::Kind::interrupted, {}, {}};
  if (!line) return {Answer::Kind::noReply, {}, {}};
  return {Answer::Kind::reply, std::move(*line), {}};
}

}  // namespace quillmar::cli
