#include "tunnel/engine_process.hpp"

#include <signal.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/tunnel_status.hpp"

namespace quillmar {
namespace {

constexpr auto POLL = std::chrono::milliseconds(100);
constexpr int SETTLE_WAITS = 15;
constexpr int TUN_TRIES = 30;
constexpr int TERM_WAITS = 30;
constexpr std::size_t TAIL_LIMIT = 120;
// Root's home directory, where the engine may keep its state.
#if defined(__APPLE__)
constexpr char ENGINE_HOME[] = "HOME=/var/root";
#else
constexpr char ENGINE_HOME[] = "HOME=/root";
#endif

void pollPause() { std::this_thread::sleep_for(POLL); }

// The last non-empty line of the engine's output; empty when there is none or it is not UTF-8.
std::string lastLine(const std::string& path) {
  const std::string text = readAll(openRegular(path).get());
  std::string_view last;
  if (validUtf8(text))
    forEachLine(text, [&](std::string_view line) {
      last = line;
      return false;
    });
  return std::string(last);
}

const char* flag(bool b) { return b ? "true" : "false"; }

// The extended regular expression of a command line that starts with `engine` and " run".
std::string engineCommandPattern(std::string_view engine) {
  std::string pattern = "^";
  for (const char c : engine) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + " run";
}

// Sends SIGTERM and gives the engine its time to close, removing its routes as it goes; then
// SIGKILL. The next engine must not start while this one still closes; its end is noticed as it
// happens.
void endEngine(Child& task) {
  if (!task.running()) return;
  task.signal(SIGTERM);
  if (!task.awaitExit(TERM_WAITS * POLL)) task.signal(SIGKILL);
}

}  // namespace

EngineProcess::EngineProcess(const Settings& s, const std::atomic<bool>& st, std::function<bool()> up)
    : settings(s), stopping(st), tunUp(std::move(up)) {}

Answer<> EngineProcess::start(const std::string& config) {
  if (const Answer<> written = writeConfig(config); !written) return written;
  return launch();
}

Answer<> EngineProcess::writeConfig(const std::string& config) {
  if (stopping) return Refusal{HELPER_STOPPING};
  const std::string cfgPath = settings.run + "/" + ENGINE_CONFIG_FILE;
  // A configuration that cannot be written leaves the previous one in place, and an engine run
  // with it would tunnel to the previous location.
  if (!replaceFile(cfgPath, config, 0600)) {
    log("engine not started: " + cfgPath + " could not be written", LogLevel::failure);
    return Refusal{ENGINE_NOT_STARTED};
  }
  return {};
}

Answer<> EngineProcess::launch() {
  stop();
  if (stopping) return Refusal{HELPER_STOPPING};
  const std::string cfgPath = settings.run + "/" + ENGINE_CONFIG_FILE;
  const std::string logPath = settings.run + "/" + ENGINE_LOG_FILE;
  const Outcome<Fd> output = replaceFile(logPath, {}, 0644);
  // The engine runs as root: whoever could change it could run anything as root.
  if (const Outcome<> fit = rootOnly(settings.singbox); !fit) {
    log("engine not started: " + fit.error(), LogLevel::failure);
    return Refusal{ENGINE_NOT_STARTED};
  }

  SpawnSpec launch{.path = settings.singbox,
                   .args = {"run", "-c", cfgPath},
                   .env = std::vector<std::string>{ENGINE_HOME, "PATH=/usr/bin:/bin:/usr/sbin:/sbin"},
                   .cwd = settings.run,
                   .output = output ? output->get() : -1};
  Outcome<std::unique_ptr<Child>> spawned = Child::spawn(launch);
  if (!spawned) {
    // The path and the system's reason.
    log("engine could not be launched: " + spawned.error(), LogLevel::failure);
    return Refusal{ENGINE_NOT_STARTED};
  }
  const std::shared_ptr<Child> task = std::move(*spawned);
  {
    std::lock_guard g(lock);
    proc = task;
  }

  // A stop cuts the waits short and leaves the engine in `proc` for the disconnect to end.
  // An engine that exits ends each wait at once. Each wait ends at its own mark from the spawn, so
  // that the waits' oversleeps do not add up.
  const auto spawnedAt = std::chrono::steady_clock::now();
  for (int i = 1; i <= SETTLE_WAITS && !stopping; ++i) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(spawnedAt + i * POLL - std::chrono::steady_clock::now());
    if (left.count() > 0 && task->awaitExit(left)) break;
  }
  bool found = false;
  for (int i = 0; i < TUN_TRIES && !found && !stopping; ++i) {
    if (!task->running()) continue;
    found = tunUp();
    if (!found) task->awaitExit(POLL);
  }
  if (stopping) return Refusal{HELPER_STOPPING};
  const bool running = task->running();
  if (found && running) return {};

  // Engines colour their output; the user and the log get plain text, with no control characters.
  const std::string tail = printable(lastLine(logPath), LineFeeds::escaped);
  log(std::string("engine start failed running=") + flag(running) + " tun=" + flag(found) + " " + tail,
      LogLevel::failure);
  if (running) {
    {
      std::lock_guard g(lock);
      proc.reset();
    }
    endEngine(*task);
  }
  if (tail.empty()) return Refusal{CONNECT_FAILED};
  return Refusal{std::string(CONNECT_FAILED) + " (" + std::string(graphemePrefix(tail, TAIL_LIMIT)) + ")"};
}

void EngineProcess::stop() {
  std::shared_ptr<Child> task;
  {
    std::lock_guard g(lock);
    task = std::exchange(proc, nullptr);
  }
  if (task) endEngine(*task);
}

EngineProcess::Look EngineProcess::look() const {
  std::lock_guard g(lock);
  if (!proc) return {false, ""};
  if (proc->running()) return {true, ""};
  return {false, proc->ending()};
}

void endStaleEngines(const Settings& settings, const ToolRunner& run, const std::atomic<bool>& stopping) {
  // Only root's engines: any user can start a process whose command line holds these words.
  const std::vector<std::string> engines = {"-U", "0", "-f", engineCommandPattern(settings.singbox)};
  run(settings.tools.pkill, engines);
  // An engine that is still closing removes its routing rules as it goes; a new engine started
  // meanwhile would lose its own.
  for (int i = 0; i < TERM_WAITS && !stopping; ++i) {
    const auto found = run(settings.tools.pgrep, engines);
    if (!found || found->status != 0) return;
    pollPause();
  }
  std::vector<std::string> kill = engines;
  kill.insert(kill.begin(), "-KILL");
  run(settings.tools.pkill, kill);
}

}  // namespace quillmar
