#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/client.hpp"
#include "support/harmless.hpp"
#include "support/support.hpp"

namespace quillmar::test {
namespace {

// Time for the daemon's clean stop, an engine's stop included, on a busy machine.
constexpr auto STOP_LIMIT = 10s;

// The daemon's command line: started by a shell that closes `closed` first when that is given,
// or that runs `mounts` in a mount namespace of its own.
SpawnSpec daemonLaunch(const std::filesystem::path& settingsPath, int closed, int out,
                       const std::string& mounts) {
  std::vector<std::string> args = {settingsPath.string()};
  if (closed < 0 && mounts.empty()) return {QUILLMAR_TEST_DAEMON, args, std::nullopt, "", out};
  const std::string closing = closed < 0 ? "" : " " + std::to_string(closed) + ">&-";
  const std::string before = mounts.empty() ? "" : mounts + " && ";
  args.insert(args.begin(), {"-c", before + "exec \"$0\" \"$1\"" + closing, QUILLMAR_TEST_DAEMON});
  if (mounts.empty()) return {"/bin/sh", args, std::nullopt, "", out};
  args.insert(args.begin(), {"--mount", "--propagation", "private", "/bin/sh"});
  return {"/usr/bin/unshare", args, std::nullopt, "", out};
}

// The daemon's command line: started by a shell that moves the descriptor it is given as its
// output to 3, sends the daemon's output to `log` and sets the service manager's variables.
SpawnSpec handedLaunch(const std::filesystem::path& settingsPath, const std::filesystem::path& log,
                       const HandedDescriptor& handed) {
  const std::string script = "exec 3>&1 >>\"$2\" 2>&1; export LISTEN_PID=" + handed.listenPid +
                             " LISTEN_FDS=" + handed.listenFds + "; exec \"$0\" \"$1\"";
  return {"/bin/sh",
          {"-c", script, QUILLMAR_TEST_DAEMON, settingsPath.string(), log.string()},
          std::nullopt,
          "",
          handed.fd};
}

std::filesystem::path writtenSettings(const std::filesystem::path& dir, const nlohmann::json& settings) {
  const auto path = dir / "settings.json";
  writeFile(path, settings.dump());
  return path;
}

std::unique_ptr<Child> started(Outcome<std::unique_ptr<Child>> spawned) {
  if (!spawned) throw std::runtime_error(spawned.error());
  return std::move(*spawned);
}

}  // namespace

nlohmann::json testDaemonSettings(const std::filesystem::path& dir) {
  const Settings s = harmlessSettings(dir);
  const Settings::Tools& t = s.tools;
  const nlohmann::json paths = {
      {"pfctl", t.pfctl}, {"ifconfig", t.ifconfig}, {"pkill", t.pkill}, {"pgrep", t.pgrep}};
  return {{"base", s.base},    {"port", freePort()}, {"api", s.api},
          {"firewall", "nft"}, {"tools", paths},     {"fetchIdleMs", s.fetchIdle.count()}};
}

DaemonProcess::DaemonProcess(const std::filesystem::path& dir, const nlohmann::json& settings, int output,
                             int closed, const std::string& mounts)
    : logPath(dir / "daemon.log"), port_(settings.at("port").get<std::uint16_t>()) {
  const auto settingsPath = writtenSettings(dir, settings);
  const int out =
      output >= 0 ? output : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + logPath.string());
  Outcome<std::unique_ptr<Child>> spawned = Child::spawn(daemonLaunch(settingsPath, closed, out, mounts));
  if (out != output) ::close(out);
  child = started(std::move(spawned));
}

DaemonProcess::DaemonProcess(const std::filesystem::path& dir, const nlohmann::json& settings,
                             const HandedDescriptor& handed)
    : logPath(dir / "daemon.log"), port_(settings.at("port").get<std::uint16_t>()) {
  writeFile(logPath, "");
  child = started(Child::spawn(handedLaunch(writtenSettings(dir, settings), logPath, handed)));
}

// A service manager's stop: SIGTERM, then SIGKILL only once the daemon has had its time. So every
// test also exercises the clean stop, and one that does not happen fails the test.
DaemonProcess::~DaemonProcess() {
  if (!child->running()) return;
  child->signal(SIGTERM);
  const std::optional<int> status = exitStatus(STOP_LIMIT);
  if (status == 0) return;
  if (!status) {
    child->signal(SIGKILL);
    child->wait();
  }
  ADD_FAILURE() << "the daemon did not stop cleanly on SIGTERM: "
                << (status ? "exit status " + std::to_string(*status) : "killed after the time limit") << "\n"
                << log();
}

bool DaemonProcess::ready() {
  for (int i = 0; i < 200 && child->running(); ++i) {
    try {
      if (exchange(port_, "{\"cmd\":\"status\"}\n").starts_with("{")) return true;
    } catch (const std::runtime_error&) {
      // not listening yet
    }
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

std::optional<int> DaemonProcess::exitStatus(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (child->running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return child->wait();
}

namespace {

// Whether `line` starts with a stamp like "2025-01-31T23:59:59Z ".
bool stamped(std::string_view line) {
  constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i)
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i])
      return false;
  return true;
}

}  // namespace

std::vector<std::string> DaemonProcess::messages() const {
  std::vector<std::string> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) out.push_back(stamped(line) ? line.substr(21) : line);
  return out;
}

std::string DaemonProcess::log() const { return readFile(logPath); }

}  // namespace quillmar::test
