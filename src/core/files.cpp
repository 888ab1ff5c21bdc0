#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quillmar {
namespace {

// Whether `st` may be a part of the path to a root-only executable; if not, the failure says what
// is wrong with it. Nobody but root can rename or remove what root put in a root-owned directory
// with the sticky bit (such as /tmp), so such a directory may be writable by everyone.
Outcome<> rootOnlyPart(const struct stat& st, bool directory) {
  if (S_ISLNK(st.st_mode)) return Failure{"is a symbolic link"};
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return Failure{directory ? "is not a directory" : "is not a regular file"};
  if (st.st_uid != 0) return Failure{"is owned by uid " + std::to_string(st.st_uid) + ", not root"};
  const bool sticky = directory && (st.st_mode & S_ISVTX);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky) return Failure{"is writable by group or others"};
  return {};
}

}  // namespace

Fd openRegular(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the thread before it is turned away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return fd;
}

Fd replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  // Writes into the file's directory run one at a time, so only a write cut short by a crash can
  // have left this name behind.
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fd;
  // The umask may have taken bits away.
  if (::fchmod(fd.get(), mode) == 0 && writeAll(fd.get(), content) &&
      ::rename(temp.c_str(), path.c_str()) == 0)
    return fd;
  ::unlink(temp.c_str());
  return Fd();
}

Outcome<> rootOnly(const std::string& path) {
  if (!path.starts_with('/')) return Failure{path + " is not an absolute path"};
  // From / down, so that a part that is missing lies in a directory nobody else can add it to.
  std::vector<std::string> parts{"/"};
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    parts.push_back(path.substr(0, at));
  parts.push_back(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    struct stat st {};
    if (::lstat(parts[i].c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Failure{parts[i] + " cannot be examined: " + std::strerror(errno)};
    }
    if (const Outcome<> part = rootOnlyPart(st, i + 1 < parts.size()); !part)
      return Failure{parts[i] + " " + part.error()};
  }
  return {};
}

}  // namespace quillmar
