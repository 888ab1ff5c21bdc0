#include "core/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/exit_watch.hpp"

extern char** environ;

namespace quillmar {
namespace {

// The result borrows its pointers, so `strings` and `first` must outlive its use. The two extra
// slots are for `first` and the closing null: one argument plus a program name makes three
// entries.
std::vector<char*> cStrings(const std::vector<std::string>& strings, const char* first) {
  std::vector<char*> out;
  out.reserve(strings.size() + 2);
  if (first) out.push_back(const_cast<char*>(first));
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The listening socket and every connection would otherwise leak into children. Apple closes
// every descriptor that no file action names, so 0-2 are named there; `flags` are all the
// attribute flags, since setting them again replaces the earlier ones.
int inheritOnlyStandardDescriptors(posix_spawnattr_t& attr, posix_spawn_file_actions_t& actions,
                                   short flags) {
#if defined(__APPLE__)
  int rc = posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  for (int fd = STDIN_FILENO; !rc && fd <= STDERR_FILENO; ++fd)
    rc = posix_spawn_file_actions_addinherit_np(&actions, fd);
  return rc;
#else
  const int rc = posix_spawnattr_setflags(&attr, flags);
  return rc ? rc : posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
}

struct SpawnState {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnState() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnState() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Each step runs only while rc is 0, so the first error number is the one returned.
int prepare(SpawnState& st, const SpawnSpec& launch) {
  // The child starts with default signal handling, whatever the daemon ignores.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(&st.attr, &all);
  // The mask is otherwise inherited from the calling thread, and a signal blocked there would stay
  // blocked in the child.
  if (!rc) rc = posix_spawnattr_setsigmask(&st.attr, &none);
  if (!rc && launch.output >= 0) {
    rc = posix_spawn_file_actions_adddup2(&st.actions, launch.output, STDOUT_FILENO);
    if (!rc) rc = posix_spawn_file_actions_adddup2(&st.actions, launch.output, STDERR_FILENO);
  }
  if (!rc && !launch.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&st.actions, launch.cwd.c_str());
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (!rc && launch.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's pid, which signalGroup relies on.
    rc = posix_spawnattr_setpgroup(&st.attr, 0);
  }
  // Last, because file actions run in the order they were added: closing descriptors from 3 up any
  // earlier would take launch.output away before it is duplicated.
  if (!rc) rc = inheritOnlyStandardDescriptors(st.attr, st.actions, flags);
  return rc;
}

// Exit status 9 and death by signal 9 both give 9; ending tells them apart by the raw wait status.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

Outcome<std::unique_ptr<Child>> Child::spawn(const SpawnSpec& launch) {
  SpawnState st;
  int rc = prepare(st, launch);
  pid_t pid = -1;
  if (!rc) {
    auto argv = cStrings(launch.args, launch.path.c_str());
    std::vector<char*> envp;
    if (launch.env) envp = cStrings(*launch.env, nullptr);
    rc = posix_spawn(&pid, launch.path.c_str(), &st.actions, &st.attr, argv.data(),
                     launch.env ? envp.data() : environ);
  }
  if (rc) return Failure{launch.path + ": " + std::strerror(rc)};
  return std::unique_ptr<Child>(new Child(pid));
}

// Waiting here could block for as long as the child runs. The thread gets a copy of the pid, since
// this object is gone while it waits.
Child::~Child() {
  if (status_) return;
  const pid_t pid = pid_;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Child::reaped(int waitStatus) {
  waitStatus_ = waitStatus;
  status_ = statusOf(waitStatus);
}

std::string Child::ending() const {
  if (!status_) return "still running";
  if (waitStatus_ && WIFEXITED(*waitStatus_))
    return "exited with status " + std::to_string(WEXITSTATUS(*waitStatus_));
  if (waitStatus_ && WIFSIGNALED(*waitStatus_)) {
    const int sig = WTERMSIG(*waitStatus_);
    return "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  }
  return "ended, how is not known";
}

bool Child::running() {
  if (status_) return false;
  int ws = 0;
  // With WNOHANG a result of 0 means the child still runs, which leaves status_ empty.
  const pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r == pid_)
    reaped(ws);
  else if (r < 0 && errno == ECHILD)
    status_ = -1;  // not ours to reap any more
  return !status_;
}

bool Child::awaitExit(std::chrono::milliseconds limit) {
  if (!running()) return true;
  if (!exitsWithin(pid_, limit)) {
    // Not watched: looked at often enough that the end is still noticed within a few milliseconds.
    constexpr auto LOOK_EVERY = std::chrono::milliseconds(5);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(LOOK_EVERY);
  }
  return !running();
}

int Child::wait() {
  // An interrupted waitpid leaves status_ empty and is tried again; a child already reaped skips
  // the loop and returns the stored status.
  while (!status_) {
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, 0);
    if (r == pid_)
      reaped(ws);
    else if (r < 0 && errno != EINTR)
      status_ = -1;
  }
  return *status_;
}

void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

void Child::signalGroup(int sig) {
  if (!status_) ::kill(-pid_, sig);
}

}  // namespace quillmar
