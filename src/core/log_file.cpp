#include "core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/settings.hpp"

namespace quillmar {
namespace {

constexpr const char* NAME = HELPER_LOG_FILE;
constexpr char PREVIOUS_NAME[] = "helper.log.1";
constexpr mode_t MODE = 0644;

Fd createLog(int dir) {
  Fd fd(::openat(dir, NAME, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, MODE));
  if (fd && ::fchmod(fd.get(), MODE) != 0) return Fd();  // the umask may have taken bits away
  return fd;
}

// helper.log in `dir` open for appending when it is root's own regular file under this one name;
// anything else there (a link, a FIFO, a file with other names or owners) is removed and a new
// file takes its place.
Outcome<Fd> openLog(int dir, std::uintmax_t& size, bool& replaced) {
  // Non-blocking, so that a FIFO in its place cannot hold the start-up.
  Fd fd(::openat(dir, NAME, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
      ::fchmod(fd.get(), MODE) == 0) {
    size = static_cast<std::uintmax_t>(st.st_size);
    return fd;
  }
  if (fd || errno != ENOENT) {
    if (::unlinkat(dir, NAME, 0) != 0 && errno != ENOENT)
      return Failure{std::string(NAME) +
                     " is not root's own file and cannot be removed: " + std::strerror(errno)};
    replaced = true;
  }
  size = 0;
  Fd created = createLog(dir);
  if (!created) return Failure{std::string(NAME) + " cannot be created: " + std::strerror(errno)};
  return created;
}

}  // namespace

Outcome<std::unique_ptr<LogFile>> LogFile::open(const std::string& run, std::uintmax_t limit) {
  Fd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0)
    return Failure{"run directory " + run + " cannot be opened: " + std::strerror(errno)};
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return Failure{"run directory " + run + " can be changed by others than root"};
  std::uintmax_t size = 0;
  bool replaced = false;
  Outcome<Fd> file = openLog(dir.get(), size, replaced);
  if (!file) return Failure{file.error()};
  std::unique_ptr<LogFile> opened(new LogFile(std::move(dir), std::move(*file), size, limit));
  if (replaced)
    log(std::string(NAME) + " in " + run + " was not root's own regular file; a new one replaces it");
  return opened;
}

LogFile::LogFile(Fd d, Fd f, std::uintmax_t s, std::uintmax_t l)
    : dir(std::move(d)), file(std::move(f)), size(s), limit(l) {
  previous = logTo(this);
}

LogFile::~LogFile() { logTo(previous); }

void LogFile::write(std::string_view line) {
  const std::lock_guard g(mutex);
  writeAll(STDERR_FILENO, line);  // a lost line stays lost
  if (!file) return;
  if (writeAll(file.get(), line)) size += line.size();
  if (size >= limit) rotate();
}

// The renamed file keeps the lines up to now; should no new one start, the lines still reach
// standard error, and the reason too (the log itself cannot take it from here).
void LogFile::rotate() {
  size = 0;
  if (::renameat(dir.get(), NAME, dir.get(), PREVIOUS_NAME) == 0) {
    file = createLog(dir.get());
    if (file) return;
  }
  const std::string reason = std::strerror(errno);
  file.reset();
  writeAll(STDERR_FILENO,
           logLine(std::chrono::system_clock::now(),
                   std::string(NAME) + " not rotated (" + reason + "); the log goes to standard error only"));
}

}  // namespace quillmar
