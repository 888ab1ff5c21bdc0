#include "core/log.hpp"

#include <unistd.h>

#include <ctime>

#include "core/fd.hpp"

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
  writeAll(STDERR_FILENO, logLine(std::chrono::system_clock::now(), message));  // a lost line stays lost
}

}  // namespace quillmar
