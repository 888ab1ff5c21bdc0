#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/outcome.hpp"

namespace quillmar {

struct SpawnSpec {
  std::string path;               // absolute path of the executable
  std::vector<std::string> args;  // without the program name
  // The child's whole environment; none means the daemon's own.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: the daemon's own
  int output = -1;  // descriptor for both stdout and stderr; -1 keeps the daemon's
  // The child leads a process group of its own, so that whatever it starts can be ended with it.
  bool ownGroup = false;
};

// A child process. It inherits only its three standard descriptors. The pid is signalled only
// until the child has been reaped, since by then the number may belong to another process.
// A child dropped before it was reaped is reaped in the background.
class Child {
 public:
  // Launches `launch`; a failure names the path and the system's reason.
  static Outcome<std::unique_ptr<Child>> spawn(const SpawnSpec& launch);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has not exited yet; reaps it once it has.
  bool running();
  // Blocks until the child has exited; its exit status, or the signal number that ended it.
  int wait();
  // Waits until the child has exited, noticing its end as it happens, or until `limit` has
  // passed; whether it has exited (it is reaped then).
  bool awaitExit(std::chrono::milliseconds limit);
  // Sends `sig` unless the child has already been reaped.
  void signal(int sig);
  // Sends `sig` to the child's process group (see SpawnSpec::ownGroup) unless the child has
  // already been reaped: until then its group number cannot belong to anyone else.
  void signalGroup(int sig);
  // How the child ended, once reaped: "exited with status 1", "killed by signal 9 (Killed)".
  std::string ending() const;

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  void reaped(int waitStatus);

  pid_t pid_;
  std::optional<int> status_;
  std::optional<int> waitStatus_;  // none when reaped elsewhere
};

}  // namespace quillmar
