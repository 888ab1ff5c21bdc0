/*
 * Runs the tool as a Child whose stdout and stderr share one pipe, collects what arrives until the
 * pipe ends, then reaps the child for its status.
 */
#include "core/sh.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quillmar {

Outcome<ShResult> sh(const std::string& path, const std::vector<std::string>& args) {
  int ends[2];
  if (::pipe(ends) != 0) return Failure{std::string("pipe: ") + std::strerror(errno)};
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  for (int f : ends) ::fcntl(f, F_SETFD, FD_CLOEXEC);
  SpawnSpec launch{.path = path, .args = args, .env = std::nullopt, .cwd = {}, .output = writeEnd.get()};
  auto spawned = Child::spawn(launch);
  if (!spawned) return Failure{spawned.error()};
  const std::unique_ptr<Child> child = std::move(*spawned);
  writeEnd.reset();  // so that reading ends when the child closes its copy
  // Reading comes before wait: a tool that prints more than the pipe holds blocks until someone
  // reads, so waiting first could hang both sides.
  std::string out = readAll(readEnd.get());
  const int status = child->wait();
  if (!validUtf8(out)) out.clear();
  return ShResult{status, std::move(out)};
}

}  // namespace quillmar
