/*
 * Formats a message as one UTC-stamped line and hands it in a single call to the destination in a
 * shared atomic pointer, or to standard error when that is null.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "core/fd.hpp"

namespace quillmar {
namespace {

std::atomic<LogDestination*> destination{nullptr};  // none: standard error

}  // namespace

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
  // Loaded once, so the test and the call use the same pointer even if logTo swaps it in between.
  if (LogDestination* to = destination.load())
    to->write(line);
  else
    writeAll(STDERR_FILENO, line);  // a lost line stays lost
}

LogDestination* logTo(LogDestination* to) { return destination.exchange(to); }

}  // namespace quillmar
