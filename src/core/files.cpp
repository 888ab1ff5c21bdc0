#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/settings.hpp"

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

// Creates `path` and every missing directory on the way with permissions 0700; directories that
// exist keep theirs. A directory that cannot be made is logged; the later writes into it fail.
void makePrivateDirectories(const std::string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string dir = path.substr(0, at);
    if (::mkdir(dir.c_str(), 0700) == 0)
      ::chmod(dir.c_str(), 0700);
    else if (errno != EEXIST) {
      log("directory " + dir + " cannot be made: " + std::strerror(errno), LogLevel::failure);
      return;
    }
    if (at == std::string::npos) return;
  }
}

std::string permissionsText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Gives the directory `path` to root with the permissions `restricted` makes of its own, when
// someone else owns it or may write to it; logs what it did.
void takeOver(const std::string& path, const char* role, mode_t (*restricted)(mode_t)) {
  const std::string named = std::string(role) + " " + path;
  const Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) {
    // A directory that is missing could not be made, which is logged already.
    if (errno != ENOENT && errno != ENOTDIR)
      log(named + " cannot be examined: " + std::strerror(errno), LogLevel::failure);
    return;
  }
  if (st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH))) return;
  const std::string was =
      " owned by uid " + std::to_string(st.st_uid) + " with mode " + permissionsText(st.st_mode);
  const mode_t mode = restricted(st.st_mode & 07777);
  if (::fchown(dir.get(), 0, 0) != 0 || ::fchmod(dir.get(), mode) != 0) {
    log(named + " is" + was + " and cannot be given to root: " + std::strerror(errno), LogLevel::failure);
    return;
  }
  log(named + " was" + was + "; now owned by root with mode " + permissionsText(mode), LogLevel::warning);
}

constexpr int REMOVE_DEPTH = 32;

Outcome<> removeTree(int dir, const std::string& name, int depth) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int notRemoved = errno;  // a directory: EISDIR on Linux, EPERM elsewhere
  if (notRemoved != EISDIR && notRemoved != EPERM) return Failure{std::strerror(notRemoved)};
  const Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!sub) return Failure{std::strerror(errno == ENOTDIR ? notRemoved : errno)};
  // Whatever a user mounted there is theirs to empty.
  struct stat st {
  }, parent{};
  if (dir != AT_FDCWD && ::fstat(sub.get(), &st) == 0 && ::fstat(dir, &parent) == 0 &&
      st.st_dev != parent.st_dev)
    return Failure{"another file system is mounted there"};
  if (depth == 0) return Failure{"nested too deeply"};
  if (::fchown(sub.get(), 0, 0) != 0 || ::fchmod(sub.get(), 0700) != 0) return Failure{std::strerror(errno)};
  std::vector<std::string> names;
  {
    DIR* listing = ::fdopendir(::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing) return Failure{std::strerror(errno)};
    while (const dirent* entry = ::readdir(listing))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    ::closedir(listing);
  }
  for (const std::string& inner : names)
    if (Outcome<> removed = removeTree(sub.get(), inner, depth - 1); !removed) return removed;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return Failure{std::strerror(errno)};
  return {};
}

// What `st` is, when it is not root's own regular file with one name; empty when it is.
std::string foreign(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (!S_ISREG(st.st_mode)) return "neither a file nor a directory";
  if (st.st_uid != 0) return "a file of uid " + std::to_string(st.st_uid);
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " names";
  return {};
}

// The daemon writes its files in the run directory under fixed names, and runs the engine there:
// a link in a file's place would send a write elsewhere, a directory in it would keep the write
// from happening, and a file someone else owns could be read by the engine. Only root can add to
// the directory by now.
void removeForeignEntries(const std::string& run) {
  const Fd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return;
  std::vector<std::string> names;
  if (DIR* listing = ::fdopendir(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(listing))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
          std::strcmp(entry->d_name, HELPER_LOG_FILE) != 0)
        names.emplace_back(entry->d_name);
    ::closedir(listing);
  }
  for (const std::string& name : names) {
    struct stat entry {};
    if (::fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string what = foreign(entry);
    if (what.empty()) continue;
    const Outcome<> removed = removeTree(dir.get(), name, REMOVE_DEPTH);
    if (removed)
      log("run directory " + run + ": removed " + name + ", " + what, LogLevel::warning);
    else
      log("run directory " + run + ": " + name + ", " + what + ", cannot be removed: " + removed.error(),
          LogLevel::failure);
  }
}

}  // namespace

Outcome<> removeEntry(int dir, const std::string& name) { return removeTree(dir, name, REMOVE_DEPTH); }

Fd openRegular(const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the thread before it is turned away.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return fd;
}

Outcome<Fd> replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  // Writes into the file's directory run one at a time, so only a write cut short by a crash can
  // have left this name behind.
  const std::string temp = path + ".new";
  if (const Outcome<> removed = removeEntry(AT_FDCWD, temp); !removed)
    return Failure{temp + " cannot be removed: " + removed.error()};
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return Failure{temp + " cannot be created: " + std::strerror(errno)};
  // The umask may have taken bits away.
  Outcome<> written =
      ::fchmod(fd.get(), mode) == 0 ? writeAll(fd.get(), content) : Failure{std::strerror(errno)};
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = Failure{std::strerror(errno)};
  if (written) return Outcome<Fd>(std::move(fd));
  ::unlink(temp.c_str());
  return Failure{path + " not put in place: " + written.error()};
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

void secureDirectories(const std::string& base, const std::string& run) {
  makePrivateDirectories(run);
  takeOver(base, "support directory", [](mode_t m) { return static_cast<mode_t>(m & ~(S_IWGRP | S_IWOTH)); });
  struct stat st {};
  if (::lstat(run.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlink(run.c_str()) == 0 && ::mkdir(run.c_str(), 0700) == 0 && ::chmod(run.c_str(), 0700) == 0)
      log("run directory " + run + " was a symbolic link; now a directory", LogLevel::warning);
    else
      log("run directory " + run + " is a symbolic link and cannot be replaced: " + std::strerror(errno),
          LogLevel::failure);
  }
  takeOver(run, "run directory", [](mode_t) { return static_cast<mode_t>(0700); });
  removeForeignEntries(run);
}

}  // namespace quillmar
