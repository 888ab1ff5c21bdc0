#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// How much a line matters, as the journal (and the system log) ranks it: a failure the user must
// act on, a warning (the helper made do, or tries again), or the rest.
enum class LogLevel { failure = 3, warning = 4, info = 6 };

// Where the daemon log goes besides standard error: helper.log. It is given each line whole, in the
// log's own form, line feed included, possibly from several threads at once.
class LogDestination {
 public:
  // Returns whether the line reached standard error this way (the destination is the very file
  // standard error goes to), so that it is not written there a second time.
  virtual bool write(std::string_view line) = 0;
  // The lines logged before it became the destination, which standard error has had already.
  virtual void writeEarlier(const std::vector<std::string>& lines) = 0;

 protected:
  ~LogDestination() = default;
};

// Appends one line to the daemon log: "2025-01-31T23:59:59Z message\n", one write per line, so that
// lines from different threads never mix. It goes to standard error in the form standard error
// takes (useStandardError), and to the destination `logTo` chose, if any.
void log(std::string_view message, LogLevel level = LogLevel::info);

// Makes `log` write to `destination` from now on, or to standard error alone for none, and returns
// the destination it replaces. The lines kept since keepEarlyLines go to it first, in order, and no
// more are kept. Safe from any thread; a destination must outlive every `log` call that may still
// reach it.
LogDestination* logTo(LogDestination* destination);

// From now on, until logTo is called, the lines are kept in memory too (the first EARLY_MOST bytes
// of them), for the log file that is not open yet.
void keepEarlyLines();
inline constexpr std::size_t EARLY_MOST = 64 << 10;

// Finds out what standard error is, for the form of its lines. The journal, when `journalStream`
// (systemd's JOURNAL_STREAM, "DEVICE:INODE") names it: each line carries its level as "<4>" and no
// time stamp, the journal has its own. Nowhere, when it is /dev/null (as launchd leaves it): lines
// go to the system log instead while no destination takes them. Anything else takes the log's own
// form.
void useStandardError(std::string_view journalStream);

// The line `log` writes for `message` at `when`, line feed included.
std::string logLine(std::chrono::system_clock::time_point when, std::string_view message);

// `message` as the journal reads it from a stream: every line of it prefixed with `level` ("<3>").
std::string journalLine(LogLevel level, std::string_view message);

}  // namespace quillmar
