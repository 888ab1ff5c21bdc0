#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/outcome.hpp"

namespace quillmar {

// The daemon log kept by the daemon itself: helper.log in the run directory, and every line also on
// standard error (the journal under systemd). The file is reached through the directory's
// descriptor and never through a link, so nobody who once could write to the run directory can
// make root append to another file. Past `limit` bytes it becomes helper.log.1, replacing the one
// before, and a new helper.log begins; a rotation that cannot begin one tries again at the next
// line, the lines going on into the file of before meanwhile.
//
// When standard error is helper.log itself (a service manager appends it there), each line is
// written once: the file the daemon keeps takes standard error's place, at the start and after
// every rotation, so that standard error and the log stay one file.
class LogFile final : public LogDestination {
 public:
  // Opens helper.log in `run` and makes it the log's destination until the result is gone; the
  // lines kept since keepEarlyLines come first. `standardErrorWasLog`: standard error was opened on
  // helper.log before the start (standardErrorIs). Refused unless `run` is a directory that only
  // root can change.
  static Outcome<std::unique_ptr<LogFile>> open(const std::string& run, std::uintmax_t limit,
                                                bool standardErrorWasLog = false);

  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool write(std::string_view line) override;
  void writeEarlier(const std::vector<std::string>& lines) override;

 private:
  LogFile(Fd dir, Fd file, std::uintmax_t size, std::uintmax_t limit, bool standardErrorWasLog);
  void append(std::string_view line);
  std::string rotate();
  void takeStandardErrorsPlace();

  std::mutex mutex;
  const Fd dir;
  Fd file;
  std::uintmax_t size;
  const std::uintmax_t limit;
  bool earlierLinesInFile = false;   // standard error was this very file from the start
  bool sharesStandardError = false;  // standard error is this very file now
  bool renamed = false;              // the file is helper.log.1 now, and no new helper.log began yet
  bool rotationFailing = false;      // its failure is logged already
  LogDestination* previous = nullptr;
};

// Whether standard error is the file at `path` (the same device and inode), as far as it can be
// told now, following links as whoever opened it did.
bool standardErrorIs(const std::string& path);

}  // namespace quillmar
