#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "core/tool.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

std::set<std::string> descriptorsIn(const std::string& proc) {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    fds.insert(entry.path().filename().string());
  return fds;
}

// Without an output of its own a child keeps the daemon's three standard descriptors, stdin
// included, and nothing more.
TEST(Child, WithoutOutputKeepsExactlyTheStandardDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // deliberately without CLOEXEC
  Outcome<std::unique_ptr<Child>> spawned =
      Child::spawn({.path = "/bin/sleep", .args = {"10"}, .env = std::nullopt, .cwd = {}, .output = -1});
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(spawned) << spawned.error();
  Child* const child = spawned->get();
  // The program opens files of its own for a moment as it starts (its locale); one it inherited
  // would stay.
  const std::string proc = "/proc/" + std::to_string(child->pid());
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds;
  const bool onlyStandard = test::eventually([&] { return (fds = descriptorsIn(proc)) == standard; });
  child->signal(SIGKILL);
  child->wait();
  EXPECT_TRUE(onlyStandard) << fds.size() << " descriptors";
}

// The blocked-signal mask that a /proc status file shows.
unsigned long long blockedIn(const std::string& status) {
  const std::string field = "SigBlk:\t";
  return std::stoull(status.substr(status.find(field) + field.size()), nullptr, 16);
}

// A signal the caller blocks is not blocked in a child: an engine must see SIGTERM when it comes.
TEST(Child, StartsWithNoSignalBlocked) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  const std::string own = test::readFile("/proc/thread-self/status");
  const auto child = runTool("/bin/cat", {"/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const unsigned long long term = 1ull << (SIGTERM - 1);
  ASSERT_EQ(blockedIn(own) & term, term);
  EXPECT_EQ(blockedIn(child->output) & term, 0u) << child->output;
}

// What the watchdog logs of an engine that ended.
TEST(Child, EndingTellsTheExitStatusOrTheSignal) {
  const struct {
    const char* script;
    std::string ending;
  } cases[] = {
      {"exit 3", "exited with status 3"},
      {"kill -KILL $$", "killed by signal 9 (" + std::string(::strsignal(SIGKILL)) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome<std::unique_ptr<Child>> spawned = Child::spawn(
        {.path = "/bin/sh", .args = {"-c", c.script}, .env = std::nullopt, .cwd = {}, .output = -1});
    ASSERT_TRUE(spawned) << spawned.error();
    (*spawned)->wait();
    EXPECT_EQ((*spawned)->ending(), c.ending);
  }
}

// The wait for a child's end returns when it ends, whether it ended before the wait or ends
// during it, and gives up at its limit on one that goes on.
TEST(Child, AwaitExitReturnsAtTheEndOrAtTheLimit) {
  const auto spawn = [](std::string script) {
    return Child::spawn(
        {.path = "/bin/sh", .args = {"-c", script}, .env = std::nullopt, .cwd = {}, .output = -1});
  };
  auto ended = spawn("exit 4");
  auto ending = spawn("sleep 0.3; exit 5");
  auto lasting = spawn("exec sleep 20");
  ASSERT_TRUE(ended && ending && lasting);
  const std::string stat = "/proc/" + std::to_string((*ended)->pid()) + "/stat";
  ASSERT_TRUE(test::eventually([&] { return test::readFile(stat).find(") Z ") != std::string::npos; }));
  EXPECT_TRUE((*ended)->awaitExit(std::chrono::seconds(20)));
  EXPECT_EQ((*ended)->ending(), "exited with status 4");
  EXPECT_TRUE((*ending)->awaitExit(std::chrono::seconds(20)));
  EXPECT_EQ((*ending)->ending(), "exited with status 5");

  EXPECT_FALSE((*lasting)->awaitExit(std::chrono::milliseconds(100)));
  EXPECT_TRUE((*lasting)->running());
  (*lasting)->signal(SIGTERM);
  EXPECT_TRUE((*lasting)->awaitExit(std::chrono::seconds(20)));
  EXPECT_EQ((*lasting)->ending(), "killed by signal 15 (" + std::string(::strsignal(SIGTERM)) + ")");
}

}  // namespace
}  // namespace quillmar
