#include "core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files.hpp"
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
// anything else there (a link, a FIFO, a directory, a file with other names or owners) is removed
// and a new file takes its place.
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
    if (const Outcome<> removed = removeEntry(dir, NAME); !removed)
      return Failure{std::string(NAME) + " is not root's own file and cannot be removed: " + removed.error()};
    replaced = true;
  }
  size = 0;
  Fd created = createLog(dir);
  if (!created) return Failure{std::string(NAME) + " cannot be created: " + std::strerror(errno)};
  return created;
}

bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool standardErrorIs(const std::string& path) {
  struct stat file {
  }, err{};
  return ::stat(path.c_str(), &file) == 0 && ::fstat(STDERR_FILENO, &err) == 0 && S_ISREG(file.st_mode) &&
         file.st_dev == err.st_dev && file.st_ino == err.st_ino;
}

Outcome<std::unique_ptr<LogFile>> LogFile::open(const std::string& run, std::uintmax_t limit,
                                                bool standardErrorWasLog) {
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
  std::unique_ptr<LogFile> opened(
      new LogFile(std::move(dir), std::move(*file), size, limit, standardErrorWasLog));
  if (replaced)
    log(std::string(NAME) + " in " + run + " was not root's own regular file; a new one replaces it",
        LogLevel::warning);
  return opened;
}

LogFile::LogFile(Fd d, Fd f, std::uintmax_t s, std::uintmax_t l, bool standardErrorWasLog)
    : dir(std::move(d)), file(std::move(f)), size(s), limit(l) {
  earlierLinesInFile = sameFile(file.get(), STDERR_FILENO);
  sharesStandardError = standardErrorWasLog || earlierLinesInFile;
  takeStandardErrorsPlace();
  previous = logTo(this);
}

LogFile::~LogFile() { logTo(previous); }

// Standard error that was helper.log goes on being the file the daemon writes: after a rotation,
// and when a new file replaced what someone had put in helper.log's place, which then gets no more
// lines.
void LogFile::takeStandardErrorsPlace() {
  if (sharesStandardError && !sameFile(file.get(), STDERR_FILENO)) ::dup2(file.get(), STDERR_FILENO);
  sharesStandardError = sameFile(file.get(), STDERR_FILENO);
}

bool LogFile::write(std::string_view line) {
  std::string failure;
  bool onStandardError = false;
  {
    const std::lock_guard g(mutex);
    onStandardError = sharesStandardError;
    append(line);
    if (size >= limit) failure = rotate();
  }
  if (!failure.empty()) log(failure, LogLevel::warning);  // into the file of before
  return onStandardError;
}

void LogFile::writeEarlier(const std::vector<std::string>& lines) {
  const std::lock_guard g(mutex);
  if (earlierLinesInFile) return;
  for (const std::string& line : lines) append(line);
}

void LogFile::append(std::string_view line) {
  if (writeAll(file.get(), line)) size += line.size();  // a lost line stays lost
}

// helper.log becomes helper.log.1 and a new helper.log begins. Should either step fail, the lines
// go on into the file of before and the next line tries again; the first failure is returned, to
// be logged.
std::string LogFile::rotate() {
  if (!renamed && ::renameat(dir.get(), NAME, dir.get(), PREVIOUS_NAME) == 0) renamed = true;
  Fd next = renamed ? createLog(dir.get()) : Fd();
  if (!next) {
    const std::string reason = std::strerror(errno);
    if (std::exchange(rotationFailing, true)) return {};
    return std::string(NAME) + " not rotated (" + reason + "); trying again at the next line";
  }
  file = std::move(next);
  size = 0;
  renamed = false;
  rotationFailing = false;
  takeStandardErrorsPlace();
  return {};
}

}  // namespace quillmar
