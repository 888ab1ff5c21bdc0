#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "config/build_config.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/sh.hpp"
#include "core/text.hpp"
#include "tunnel/engine.hpp"

namespace quillmar {
namespace {

constexpr auto POLL = std::chrono::milliseconds(100);
constexpr int SETTLE_WAITS = 15;
constexpr int TUN_TRIES = 30;
constexpr int TERM_WAITS = 30;
constexpr std::size_t TAIL_LIMIT = 120;
// The blank keeps 172.19.0.10 from matching.
const std::string TUN_MARKER = std::string("inet ") + TUN_ADDRESS + " ";

void pause() { std::this_thread::sleep_for(POLL); }

// A new file at `path` with exactly `content` and `mode`, open for writing at its end. Removing
// the old file first means neither its mode nor its owner carries over, and an engine still
// holding the old one cannot write into the new one.
Fd replaceFile(const std::string& path, std::string_view content, mode_t mode) {
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fd;
  ::fchmod(fd.get(), mode);  // the umask may have taken bits away
  writeAll(fd.get(), content);
  return fd;
}

// Calls `f` with every non-empty line of `text`; stops early when `f` returns true.
template <typename F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty() && f(line)) return;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The last non-empty line of the engine's output; empty when there is none or it is not UTF-8.
std::string lastLine(const std::string& path) {
  const std::string text = readAll(Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)).get());
  std::string_view last;
  if (validUtf8(text))
    forEachLine(text, [&](std::string_view line) {
      last = line;
      return false;
    });
  return std::string(last);
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Sends SIGTERM and gives the engine its time to close, removing its routes as it goes; then
// SIGKILL. The next engine must not start while this one still closes.
void endEngine(Child& task) {
  if (!task.running()) return;
  task.signal(SIGTERM);
  for (int i = 0; i < TERM_WAITS; ++i) {
    if (!task.running()) return;
    pause();
  }
  task.signal(SIGKILL);
}

}  // namespace

std::optional<std::string> tunInterfaceIn(std::string_view listing) {
  std::optional<std::string> found;
  std::string current;
  forEachLine(listing, [&](std::string_view line) {
    if (line[0] != '\t' && line[0] != ' ') {
      const std::size_t start = line.find_first_not_of(':');
      if (start != std::string_view::npos) {
        current = line.substr(start, line.find(':', start) - start);
        return false;
      }
    }
    if (line.find(TUN_MARKER) != std::string_view::npos) found = current;
    return found.has_value();
  });
  return found;
}

std::string withoutEscapes(std::string_view text) {
  constexpr char ESC = '\x1b', BEL = '\x07';
  auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ESC) {
      out += text[i++];
      continue;
    }
    ++i;
    if (i == text.size()) break;
    const char kind = text[i];
    if (kind == '[') {  // control sequence: parameters, intermediates, one final byte
      ++i;
      while (i < text.size() && in(text[i], 0x30, 0x3f)) ++i;
      while (i < text.size() && in(text[i], 0x20, 0x2f)) ++i;
      if (i < text.size() && in(text[i], 0x40, 0x7e)) ++i;
    } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
      // A control string runs to the string terminator (ESC \) or, as terminals accept, BEL.
      ++i;
      while (i < text.size() && text[i] != BEL &&
             !(text[i] == ESC && i + 1 < text.size() && text[i + 1] == '\\'))
        ++i;
      if (i < text.size()) i += text[i] == BEL ? 1 : 2;
    } else {  // any other sequence: intermediates, then one final byte
      while (i < text.size() && in(text[i], 0x20, 0x2f)) ++i;
      if (i < text.size() && in(text[i], 0x30, 0x7e)) ++i;
    }
  }
  return out;
}

std::optional<std::string> Engine::startEngine(const std::string& config) {
  stopEngine();
  if (stopping) return HELPER_STOPPING;
  const std::string cfgPath = settings.run + "/cfg.json";
  const std::string logPath = settings.run + "/sb.log";
  replaceFile(cfgPath, config, 0600);
  const Fd output = replaceFile(logPath, {}, 0644);

  SpawnSpec launch{.path = settings.singbox,
                   .args = {"run", "-c", cfgPath},
                   .env = std::vector<std::string>{"HOME=/var/root", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"},
                   .cwd = settings.run,
                   .output = output.get()};
  std::string error;
  std::shared_ptr<Child> task = Child::spawn(launch, error);
  if (!task) return "VPN engine failed to start";
  {
    std::lock_guard g(lock);
    proc = task;
  }

  // A stop cuts the waits short and leaves the engine in `proc` for the disconnect to end.
  for (int i = 0; i < SETTLE_WAITS && !stopping; ++i) {
    pause();
    if (!task->running()) break;
  }
  bool found = false;
  for (int i = 0; i < TUN_TRIES && !found && !stopping; ++i) {
    if (!task->running()) continue;
    found = tunInterface().has_value();
    if (!found) pause();
  }
  if (stopping) return HELPER_STOPPING;
  const bool running = task->running();
  if (found && running) return std::nullopt;

  // Engines colour their output; the user and the log get plain text.
  const std::string tail = withoutEscapes(lastLine(logPath));
  log(std::string("engine start failed running=") + flag(running) + " tun=" + flag(found) + " " + tail);
  if (running) {
    {
      std::lock_guard g(lock);
      proc.reset();
    }
    endEngine(*task);
  }
  if (tail.empty()) return "Connect failed";
  return "Connect failed (" + std::string(graphemePrefix(tail, TAIL_LIMIT)) + ")";
}

void Engine::stopEngine() {
  std::shared_ptr<Child> task;
  {
    std::lock_guard g(lock);
    task = std::exchange(proc, nullptr);
  }
  if (task) endEngine(*task);
}

std::optional<std::string> Engine::tunInterface() const {
  return tunInterfaceIn(sh(settings.tools.ifconfig, {}).output);
}

void Engine::watchdog() {
  bool wanted, alive;
  std::optional<std::string> config;
  {
    std::lock_guard g(lock);
    wanted = want;
    config = cfg;
    alive = proc && proc->running();
  }
  if (!wanted || alive || !config || stopping) return;
  {
    std::lock_guard g(lock);
    blocked = true;
  }
  log("engine died — restarting");
  if (startEngine(*config)) return;
  {
    std::lock_guard g(lock);
    blocked = false;
  }
  pfSync();
}

void endStaleEngine(const Settings& settings) {
  const std::string pattern = settings.singbox + " run";
  sh(settings.tools.pkill, {"-f", pattern});
  // An engine that is still closing removes its routing rules as it goes; a new engine started
  // meanwhile would lose its own.
  for (int i = 0; i < TERM_WAITS; ++i) {
    if (sh(settings.tools.pgrep, {"-f", pattern}).status != 0) return;
    pause();
  }
  sh(settings.tools.pkill, {"-KILL", "-f", pattern});
}

}  // namespace quillmar
