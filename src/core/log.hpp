#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar {

// Where the daemon log goes when it is not standard error. It is given each line whole, line feed
// included, possibly from several threads at once.
class LogDestination {
 public:
  virtual void write(std::string_view line) = 0;

 protected:
  ~LogDestination() = default;
};

// Appends one line to the daemon log: "2025-01-31T23:59:59Z message\n". The log is standard error
// unless `logTo` chose another destination. One write per line, so lines from different threads
// never mix.
void log(std::string_view message);

// Makes `log` write to `destination` from now on, or to standard error again for none; returns the
// destination it replaces. Safe from any thread; a destination must outlive every `log` call that
// may still reach it.
LogDestination* logTo(LogDestination* destination);

// The line `log` writes for `message` at `when`, line feed included.
std::string logLine(std::chrono::system_clock::time_point when, std::string_view message);

}  // namespace quillmar
