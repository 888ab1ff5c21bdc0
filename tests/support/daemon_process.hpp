#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace quillmar::test {

using namespace std::chrono_literals;

// Settings of quillmar-test-daemon (the file format is in test_daemon.cpp) for a test in `dir`:
// the harmless settings (support/harmless.hpp) with a free port and the nft firewall.
nlohmann::json testDaemonSettings(const std::filesystem::path& dir);

// A descriptor the daemon finds at 3 as a service manager hands over the port's socket, with
// LISTEN_PID and LISTEN_FDS set to these words of the shell that starts it ("$$": its own pid,
// which the daemon keeps).
struct HandedDescriptor {
  int fd;
  std::string listenPid = "$$";
  std::string listenFds = "1";
};

// quillmar-test-daemon running as a child process, with its standard output and error in
// `dir`/daemon.log, or on `output` when that is given; with `closed` (0, 1 or 2) it starts with
// that standard descriptor closed; with `mounts`, shell commands, it starts in a mount namespace
// of its own once they have run there. Stopped at the end of the test if it is
// still running: SIGTERM, and SIGKILL only after a time limit; a daemon that does not stop
// cleanly fails the test.
class DaemonProcess {
 public:
  DaemonProcess(const std::filesystem::path& dir, const nlohmann::json& settings, int output = -1,
                int closed = -1, const std::string& mounts = "");
  // Started with `handed` as its service manager's socket.
  DaemonProcess(const std::filesystem::path& dir, const nlohmann::json& settings,
                const HandedDescriptor& handed);
  ~DaemonProcess();

  pid_t pid() const { return child->pid(); }
  std::uint16_t port() const { return port_; }
  // Waits until the daemon answers a status request; false when it ended or never answered.
  bool ready();
  void signal(int sig) { child->signal(sig); }
  // The exit status once the daemon has ended, if it ends within `limit`.
  std::optional<int> exitStatus(std::chrono::milliseconds limit = 10s);
  // The lines of its log without their time stamps; a line without a stamp stays whole.
  std::vector<std::string> messages() const;
  std::string log() const;

 private:
  std::filesystem::path logPath;
  std::uint16_t port_;
  std::unique_ptr<Child> child;
};

}  // namespace quillmar::test
