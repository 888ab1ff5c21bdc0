#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

#include "core/exit_watch.hpp"
#include "core/fd.hpp"

namespace quillmar {

std::optional<bool> exitsWithin(pid_t pid, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Fd queue(::kqueue());  // a kqueue is not inherited by children
  if (!queue) return std::nullopt;
  struct kevent watch;
  EV_SET(&watch, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // A child that has exited already, not yet reaped, can no longer be watched.
  if (::kevent(queue.get(), &watch, 1, nullptr, 0, nullptr) < 0)
    return errno == ESRCH ? std::optional(true) : std::nullopt;
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::max(Clock::duration::zero(), end - Clock::now());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    struct kevent event;
    const int ready = ::kevent(queue.get(), nullptr, 0, &event, 1, &wait);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace quillmar
