#include "core/tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "core/fd.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quillmar {
namespace {

using Clock = ToolTime::Clock;

// How often a run looks again whether its deadline has moved, and its longest pause while it
// waits for the tool to exit.
constexpr auto RECHECK = std::chrono::milliseconds(100);
constexpr auto EAGER_EXIT_WAIT = std::chrono::milliseconds(1);
constexpr auto FIRST_EXIT_PAUSE = std::chrono::microseconds(100);

Clock::duration leftOf(const ToolTime& time, Clock::time_point start) {
  return time.deadline(start) - Clock::now();
}

// Reads `fd` into `out` until end of file (or an error); false when the run's time is up first.
bool readWithin(const ToolTime& time, Clock::time_point start, int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const Clock::duration left = leftOf(time, start);
    if (left <= Clock::duration::zero()) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, RECHECK));
    const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    if (polled < 0 && errno != EINTR) return true;
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      return true;
  }
}

// Whether `child` exits while the run has time. A tool that has closed its output is nearly
// always exiting already: it is looked at again at once for a moment, then with growing pauses.
bool exitedWithin(const ToolTime& time, Clock::time_point start, Child& child) {
  const Clock::time_point eager = Clock::now() + EAGER_EXIT_WAIT;
  Clock::duration pause = FIRST_EXIT_PAUSE;
  while (child.running()) {
    const Clock::duration left = leftOf(time, start);
    if (left <= Clock::duration::zero()) return false;
    if (Clock::now() < eager) {
      std::this_thread::yield();
      continue;
    }
    std::this_thread::sleep_for(std::min(left, pause));
    pause = std::min<Clock::duration>(pause * 2, RECHECK);
  }
  return true;
}

}  // namespace

void ToolTime::cut() {
  Clock::rep notCut = NOT_CUT;
  cutAt.compare_exchange_strong(notCut, Clock::now().time_since_epoch().count());
}

Clock::time_point ToolTime::deadline(Clock::time_point start) const {
  const Clock::time_point own = start + limit;
  const Clock::rep cut = cutAt;
  if (cut == NOT_CUT) return own;
  return std::min(own, std::max(start, Clock::time_point(Clock::duration(cut))) + cutLimit);
}

Outcome<ToolResult> runTool(const std::string& path, const std::vector<std::string>& args) {
  static const ToolTime uncut(TOOL_LIMIT, TOOL_LIMIT);
  return runToolWithin(uncut, path, args);
}

Outcome<ToolResult> runToolWithin(const ToolTime& time, const std::string& path,
                                  const std::vector<std::string>& args) {
  int ends[2];
  if (::pipe(ends) != 0) return Failure{std::string("pipe: ") + std::strerror(errno)};
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  for (int f : ends) ::fcntl(f, F_SETFD, FD_CLOEXEC);
  SpawnSpec launch{
      .path = path, .args = args, .env = std::nullopt, .cwd = {}, .output = writeEnd.get(), .ownGroup = true};
  const Clock::time_point start = Clock::now();
  auto spawned = Child::spawn(launch);
  if (!spawned) return Failure{spawned.error()};
  const std::unique_ptr<Child> child = std::move(*spawned);
  writeEnd.reset();  // so that reading ends when the child closes its copy
  std::string out;
  if (!readWithin(time, start, readEnd.get(), out) || !exitedWithin(time, start, *child)) {
    // What holds the output open may be something the tool started. Dropping the child reaps it
    // in the background: one that the kill cannot end at once must not hold the caller either.
    child->signalGroup(SIGKILL);
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return Failure{path + ": timed out after " + std::to_string(ran.count()) + " ms"};
  }
  const int status = child->wait();
  if (!validUtf8(out)) out.clear();
  return ToolResult{status, std::move(out)};
}

}  // namespace quillmar
