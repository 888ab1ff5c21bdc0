#include "core/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace quillmar {

std::string logLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line;
  line.reserve(n + message.size() + 2);
  line.append(stamp, n).append(1, ' ').append(message).append(1, '\n');
  return line;
}

void log(std::string_view message) {
  const std::string line = logLine(std::chrono::system_clock::now(), message);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a line that cannot be written is lost
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace quillmar
