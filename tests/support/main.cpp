// Test entry. As root, every test process runs in namespaces of its own: a network namespace, so
// that tun devices, firewall tables and ports it makes never touch the host or another test; a
// pid namespace, so that nothing it starts outlives it; and a mount namespace, whose mounts (its
// /proc, files a test binds over the system's) reach no other. The pid namespace needs a process
// of its own as its init: when that one ends, the kernel kills everything else in the namespace.
//
//   this process     stays outside; waits for the init, passes on signals and the outcome
//   └─ init (pid 1)  mounts the namespace's /proc, reaps orphans, passes on signals
//      └─ the tests
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace {

bool ownNetwork = false;
bool ownMounts = false;

bool loopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// pgrep, pkill and the tests read /proc; the host's would show processes of the host's pid
// namespace. The mount is private so that it never reaches the host.
bool ownProc() {
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

volatile sig_atomic_t forwardTo = 0;

void forward(int sig) {
  if (forwardTo > 0) ::kill(forwardTo, sig);
}

// A stop that ctest or a terminal sends reaches the tests, which end the way they would alone.
void forwardSignalsTo(pid_t child) {
  forwardTo = child;
  struct sigaction sa {};
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

// Waits until `child` ends, reaping every other child that ends meanwhile. As exit code: the
// child's own, or 128 plus the signal that ended it.
int outcomeOf(pid_t child) {
  for (;;) {
    int ws = 0;
    const pid_t r = ::waitpid(-1, &ws, 0);
    if (r == child) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    if (r < 0 && errno != EINTR) return EXIT_FAILURE;
  }
}

// Ends this process the way the tests ended: a signal is raised again, so that ctest reports it
// (a crash, an abort) as it would for a test run without namespaces. The test process's own exit
// codes are well below 128.
[[noreturn]] void endAs(int outcome) {
  if (outcome > 128) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);  // the test process has dumped its core already
    ::signal(outcome - 128, SIG_DFL);
    ::raise(outcome - 128);
  }
  std::_Exit(outcome);
}

// What still runs in the namespace besides its init, one process a line: pid and command line.
std::string leftRunning() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::string out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == "1") continue;
    std::string command = quillmar::test::readFile(entry.path() / "cmdline");
    // A process without a command line has given up its memory: it is exiting, as those of a
    // nested namespace whose init has just ended do for a moment.
    if (command.empty()) continue;
    if (command.ends_with('\0')) command.pop_back();
    std::replace(command.begin(), command.end(), '\0', ' ');
    out += "  " + pid + " " + command + "\n";
  }
  return out;
}

// The init's end, which ends everything else in the namespace. Whatever the tests left running
// is named, and fails a run that passed.
[[noreturn]] void endNamespace(int outcome) {
  const std::string left = leftRunning();
  if (left.empty()) std::_Exit(outcome);
  std::fprintf(stderr, "processes the tests left running:\n%s", left.c_str());
  std::_Exit(outcome == 0 ? EXIT_FAILURE : outcome);
}

// Returns in the child; the parent passes on signals to it and ends with its outcome.
void parentOf(pid_t child, void (*end)(int outcome)) {
  if (child == 0) return;
  if (child < 0) std::_Exit(EXIT_FAILURE);
  forwardSignalsTo(child);
  end(outcomeOf(child));
  std::_Exit(EXIT_FAILURE);
}

// Returns in the process that runs the tests.
void enterOwnNamespaces() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) return;
  parentOf(::fork(), endAs);
  // The init. It dies with its parent too, since ctest may end that one with SIGKILL, which
  // cannot be passed on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const bool procOfItsOwn = ownProc();
  ownMounts = procOfItsOwn;
  ownNetwork = procOfItsOwn && loopbackUp();
  parentOf(
      ::fork(), procOfItsOwn ? endNamespace : [](int outcome) { std::_Exit(outcome); });
}

}  // namespace

bool quillmar::test::privateNetwork() { return ownNetwork; }
bool quillmar::test::privateMounts() { return ownMounts; }

int main(int argc, char** argv) {
  enterOwnNamespaces();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
