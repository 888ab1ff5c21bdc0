#include "core/sh.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/process.hpp"
#include "core/text.hpp"

namespace quillmar {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeEnd(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
};

std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  return out;
}

}  // namespace

ShResult sh(const std::string& path, const std::vector<std::string>& args) {
  Pipe pipe;
  if (::pipe(pipe.fd) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  for (int f : pipe.fd) ::fcntl(f, F_SETFD, FD_CLOEXEC);
  std::string error;
  SpawnSpec spec{.path = path, .args = args, .env = std::nullopt, .cwd = {}, .output = pipe.fd[1]};
  auto child = Child::spawn(spec, error);
  if (!child) return {-1, error};
  pipe.closeEnd(1);  // so that reading ends when the child closes its copy
  std::string out = readToEnd(pipe.fd[0]);
  const int status = child->wait();
  if (!validUtf8(out)) out.clear();
  return {status, std::move(out)};
}

}  // namespace quillmar
