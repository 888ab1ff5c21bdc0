#include "core/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/sh.hpp"
#include "support/support.hpp"

namespace quillmar {
namespace {

std::set<std::string> descriptorsOf(pid_t pid) {
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(entry.path().filename().string());
  return fds;
}

// Without an output of its own a child keeps the daemon's three standard descriptors, stdin
// included, and nothing more.
TEST(Child, WithoutOutputKeepsExactlyTheStandardDescriptors) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // deliberately without CLOEXEC
  std::string error;
  auto child = Child::spawn(
      {.path = "/bin/sleep", .args = {"10"}, .env = std::nullopt, .cwd = {}, .output = -1}, error);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(child) << error;
  const auto fds = descriptorsOf(child->pid());  // spawning returns once the program runs
  child->signal(SIGKILL);
  child->wait();
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

// One of the signal masks that /proc/PID/status shows, as bits by signal number.
unsigned long long maskIn(const std::string& status, const std::string& field) {
  const auto at = status.find("\n" + field + ":\t");
  return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
}

constexpr unsigned long long bit(int sig) { return 1ull << (sig - 1); }

// What the daemon ignores or blocks, a child handles by default: an engine must die of SIGTERM
// and of a broken pipe.
TEST(Child, StartsWithDefaultSignalHandling) {
  struct sigaction ignore {
  }, oldPipe{}, oldTerm{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &oldTerm), 0);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

  const std::string own = test::readFile("/proc/thread-self/status");
  const auto child = sh("/bin/cat", {"/proc/self/status"});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_EQ(maskIn(own, "SigIgn") & (bit(SIGPIPE) | bit(SIGTERM)), bit(SIGPIPE) | bit(SIGTERM));
  ASSERT_EQ(maskIn(own, "SigBlk") & bit(SIGUSR1), bit(SIGUSR1));
  EXPECT_EQ(maskIn(child.output, "SigIgn") & (bit(SIGPIPE) | bit(SIGTERM)), 0u) << child.output;
  EXPECT_EQ(maskIn(child.output, "SigBlk") & bit(SIGUSR1), 0u) << child.output;
}

}  // namespace
}  // namespace quillmar
