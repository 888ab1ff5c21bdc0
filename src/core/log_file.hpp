#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/outcome.hpp"

namespace quillmar {

// The daemon log kept by the daemon itself: helper.log in the run directory, and every line also on
// standard error (the journal under systemd). The file is reached through the directory's
// descriptor and never through a link, so nobody who once could write to the run directory can
// make root append to another file. Past `limit` bytes it becomes helper.log.1, replacing the one
// before, and a new helper.log begins.
class LogFile final : public LogDestination {
 public:
  // Opens helper.log in `run` and makes it the log's destination until the result is gone. Refused
  // unless `run` is a directory that only root can change.
  static Outcome<std::unique_ptr<LogFile>> open(const std::string& run, std::uintmax_t limit);

  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void write(std::string_view line) override;

 private:
  LogFile(Fd dir, Fd file, std::uintmax_t size, std::uintmax_t limit);
  void rotate();

  std::mutex mutex;
  const Fd dir;
  Fd file;  // none once a rotation could not start a new file: standard error alone then
  std::uintmax_t size;
  const std::uintmax_t limit;
  LogDestination* previous = nullptr;
};

}  // namespace quillmar
