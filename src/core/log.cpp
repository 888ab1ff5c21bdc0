#include "core/log.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <mutex>

#include "core/fd.hpp"

namespace quillmar {
namespace {

enum class StandardError { plain, journal, nowhere };

std::atomic<StandardError> standardError{StandardError::plain};
std::atomic<LogDestination*> destination{nullptr};  // none: standard error alone

// The lines logged while no destination takes them, once keepEarlyLines asked for them.
struct EarlyLines {
  std::mutex mutex;  // also orders the writes to standard error while there is no destination
  bool keeping = false;
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  std::size_t dropped = 0;
};

EarlyLines& earlyLines() {
  static EarlyLines early;
  return early;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::failure:
      return LOG_DAEMON | LOG_ERR;
    case LogLevel::warning:
      return LOG_DAEMON | LOG_WARNING;
    case LogLevel::info:
      break;
  }
  // Not LOG_INFO: the system log of macOS keeps lines of that level in memory only.
  return LOG_DAEMON | LOG_NOTICE;
}

void toStandardError(std::string_view line, std::string_view message, LogLevel level, bool alone) {
  switch (standardError.load()) {
    case StandardError::journal:
      writeAll(STDERR_FILENO, journalLine(level, message));
      return;
    case StandardError::nowhere:
      if (alone) ::syslog(syslogPriority(level), "%s", std::string(message).c_str());
      return;
    case StandardError::plain:
      writeAll(STDERR_FILENO, line);
      return;  // a lost line stays lost
  }
}

bool sameFile(const struct stat& st, std::string_view deviceAndInode) {
  const std::size_t colon = deviceAndInode.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  const auto parse = [](std::string_view text, unsigned long long& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  return parse(deviceAndInode.substr(0, colon), device) && parse(deviceAndInode.substr(colon + 1), inode) &&
         device == static_cast<unsigned long long>(st.st_dev) &&
         inode == static_cast<unsigned long long>(st.st_ino);
}

bool isDevNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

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

std::string journalLine(LogLevel level, std::string_view message) {
  const std::string prefix = "<" + std::to_string(static_cast<int>(level)) + ">";
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t lf = message.find('\n', from);
    out.append(prefix).append(message.substr(from, lf - from)).append(1, '\n');
    if (lf == std::string_view::npos) return out;
    from = lf + 1;
  }
}

void log(std::string_view message, LogLevel level) {
  const std::string line = logLine(std::chrono::system_clock::now(), message);
  if (LogDestination* to = destination.load()) {
    if (!to->write(line)) toStandardError(line, message, level, false);
    return;
  }
  EarlyLines& early = earlyLines();
  std::unique_lock g(early.mutex);
  if (LogDestination* to = destination.load()) {  // it came while this line waited
    g.unlock();
    if (!to->write(line)) toStandardError(line, message, level, false);
    return;
  }
  toStandardError(line, message, level, true);
  if (!early.keeping) return;
  if (early.bytes + line.size() > EARLY_MOST) {
    ++early.dropped;
    return;
  }
  early.bytes += line.size();
  early.lines.push_back(line);
}

LogDestination* logTo(LogDestination* to) {
  EarlyLines& early = earlyLines();
  const std::lock_guard g(early.mutex);
  if (to && early.dropped > 0)
    early.lines.push_back(logLine(std::chrono::system_clock::now(),
                                  std::to_string(early.dropped) + " earlier lines are not kept here"));
  if (to && !early.lines.empty()) to->writeEarlier(early.lines);
  early.keeping = false;
  early.lines.clear();
  early.bytes = 0;
  early.dropped = 0;
  return destination.exchange(to);
}

void keepEarlyLines() {
  EarlyLines& early = earlyLines();
  const std::lock_guard g(early.mutex);
  early.keeping = true;
}

void useStandardError(std::string_view journalStream) {
  struct stat st {};
  StandardError form = StandardError::plain;
  if (::fstat(STDERR_FILENO, &st) == 0) {
    if (!journalStream.empty() && sameFile(st, journalStream))
      form = StandardError::journal;
    else if (isDevNull(st))
      form = StandardError::nowhere;
  }
  standardError = form;
}

}  // namespace quillmar
