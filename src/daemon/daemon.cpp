#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/dispatcher.hpp"
#include "control/listener.hpp"
#include "control/tunnel_commands.hpp"
#include "core/descriptor_limit.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/log_file.hpp"
#include "core/notify.hpp"
#include "core/tool.hpp"
#include "directory/servers.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {
namespace {

constexpr int IO_THREADS = 4;
// Descriptors kept from the control connections: the engine, its log, cfg.json, the rules files,
// the tools' pipes, the server-list fetch, the two tails of every "logs" and the daemon's own.
constexpr rlim_t DESCRIPTOR_RESERVE = 64;
// Few, since each may wait for a tool; requests beyond them queue.
constexpr int BLOCKING_THREADS = 2;
constexpr std::chrono::seconds WATCHDOG_PERIOD{3};
// What each tool run may take once the daemon is stopping. The stop runs a few tools at most
// (those of the operation under way, then the rules' removal) and waits up to 3 s for the engine
// to close; together they stay within the 10 s a service manager gives before it kills. A working
// tool needs a few milliseconds of it.
constexpr std::chrono::milliseconds STOP_TOOL_LIMIT{1000};

// A standard descriptor that is closed would be taken by the first file the daemon opens: log
// lines would go into a control connection, children would inherit the listening socket, and
// some systems refuse to spawn a child that is to inherit a closed descriptor.
void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened as the lowest free number: `fd` itself, since those below it are open by now.
    ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  }
}

// The control connections may use every descriptor but the reserve, and at most as many as set.
PortLimits portLimits(const Settings& settings, rlim_t files) {
  const rlim_t spare = files > DESCRIPTOR_RESERVE ? files - DESCRIPTOR_RESERVE : 1;
  return {static_cast<std::size_t>(std::min<rlim_t>(settings.maxConnections, spare)),
          settings.requestDeadline, settings.replyDeadline};
}

// The control port: the socket the service manager holds it with, when it handed over one that
// listens there, or else one bound here, as a daemon started by hand binds it.
Outcome<> openControlPort(Listener& listener, const Settings& settings) {
  const asio::ip::tcp::endpoint port{asio::ip::make_address_v4("127.0.0.1"), settings.port};
  const HandedSocket& handed = settings.handedSocket;
  std::string refused = handed.refused;
  if (handed.fd >= 0) {
    const Outcome<> fits = listensOn(handed.fd, port);
    if (fits) return listener.take(handed.fd, port);
    ::close(handed.fd);
    refused = fits.error();
  }
  if (!refused.empty())
    log("the service manager's socket is not taken, the port is bound here: " + refused, LogLevel::warning);
  return listener.listen(port);
}

// How the daemon ends; the first end reported wins.
class Ending {
 public:
  void report(End end) {
    std::lock_guard g(mutex);
    if (!ended) ended = end;
    changed.notify_all();
  }
  End wait() {
    std::unique_lock g(mutex);
    changed.wait(g, [this] { return ended.has_value(); });
    return *ended;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<End> ended;
};

// The tunnel as the control commands see it. The tunnel knows nothing of the control channel;
// the two meet here.
class CommandedTunnel final : public TunnelCommands {
 public:
  explicit CommandedTunnel(Tunnel& t) : tunnel(t) {}
  TunnelStatus status() override { return tunnel.status(); }
  Answer<> connect(const std::string& iid, const std::string& locId, const Opts& o) override {
    return tunnel.connect(iid, locId, o);
  }
  Answer<std::vector<Location>> locations(const std::string& iid) override { return tunnel.locations(iid); }
  void disconnect() override { tunnel.disconnect(); }
  Answer<bool> setKillswitch(bool on) override { return tunnel.setKillswitch(on); }
  Answer<bool> setLockdown(bool on) override { return tunnel.setLockdown(on); }
  bool lockdown() override { return tunnel.lockdown(); }
  std::optional<std::string> tunInterface() const override { return tunnel.tunInterface(); }

 private:
  Tunnel& tunnel;
};

// Calls `tunnel.watchdog()` first after one period and then every period. A run that took
// longer than a period is followed by one run at once, not by one for every period missed.
class Watchdog {
 public:
  Watchdog(asio::io_context& work, Tunnel& t) : timer(work), tunnel(t) {}
  void start() { schedule(std::chrono::steady_clock::now() + WATCHDOG_PERIOD); }

 private:
  void schedule(std::chrono::steady_clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      tunnel.watchdog();
      schedule(std::max(timer.expiry() + WATCHDOG_PERIOD, std::chrono::steady_clock::now()));
    });
  }

  asio::steady_timer timer;
  Tunnel& tunnel;
};

// One I/O context for each I/O thread: a connection is served where it was accepted.
struct IoContexts {
  std::vector<std::unique_ptr<asio::io_context>> owned;
  IoContexts() {
    for (int i = 0; i < IO_THREADS; ++i) owned.push_back(std::make_unique<asio::io_context>(1));
  }
  std::vector<asio::io_context*> all() const {
    std::vector<asio::io_context*> out;
    for (const auto& io : owned) out.push_back(io.get());
    return out;
  }
};

// Reports `end` once each I/O thread has run what was queued on it before, so that the replies
// handed to them (the refusals of the stop among them) are written before the threads stop.
void reportAfterQueuedIo(const IoContexts& ios, Ending& ending, End end) {
  const auto left = std::make_shared<std::atomic<int>>(IO_THREADS);
  for (asio::io_context* io : ios.all())
    asio::post(*io, [left, &ending, end] {
      if (--*left == 0) ending.report(end);
    });
}

// Runs the I/O threads and the work thread until the daemon ends; then stops and joins them and
// the blocking pool. A job of that pool may wait for a tool that never ends, and nothing it holds
// needs more than what the kernel frees: if one is left, the process exits without it.
End serve(IoContexts& ios, asio::io_context& work, asio::thread_pool& blocking, const Dispatcher& dispatcher,
          Ending& ending) {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (asio::io_context* io : ios.all()) busy.push_back(asio::make_work_guard(*io));
  const auto workBusy = asio::make_work_guard(work);
  std::vector<std::thread> threads;
  for (asio::io_context* io : ios.all()) threads.emplace_back([io] { io->run(); });
  threads.emplace_back([&work] { work.run(); });
  const End end = ending.wait();
  for (asio::io_context* io : ios.all()) io->stop();
  work.stop();
  blocking.stop();
  for (auto& thread : threads) thread.join();
  // Once stopped, the pool starts no job: one that is not over by now is waiting or never runs.
  if (!dispatcher.blockingIdle()) std::_Exit(exitStatus(end));
  blocking.join();
  return end;
}

// The signals that end the daemon: SIGTERM, its stop, and SIGUSR2, its end for a restart that
// keeps the connection.
sigset_t endSignals() {
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGUSR2);
  return ends;
}

// The end signals are held back from the first moment until their handler is in place, since the
// default action would end the daemon with whatever rules it had loaded. The threads started
// meanwhile keep them held back, which is no matter: they reach the others, and every child starts
// with nothing held back.
void holdBackEndSignals() {
  const sigset_t ends = endSignals();
  ::pthread_sigmask(SIG_BLOCK, &ends, nullptr);
}

// Hands each end signal to `handler`, on a thread of its own, until it is gone; one that was held
// back before is handled now.
class EndSignalHandler {
 public:
  explicit EndSignalHandler(std::function<void(int)> handler)
      : set(context, SIGTERM, SIGUSR2), handler(std::move(handler)) {
    const sigset_t ends = endSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &ends, nullptr);
    await();
    thread = std::thread([this] { context.run(); });
  }
  ~EndSignalHandler() {
    // On the handler's own thread, so that no signal is handled after it and no wait is set up again.
    asio::post(context, [this] {
      over = true;
      set.cancel();
    });
    thread.join();
  }
  EndSignalHandler(const EndSignalHandler&) = delete;
  EndSignalHandler& operator=(const EndSignalHandler&) = delete;

 private:
  void await() {
    set.async_wait([this](const asio::error_code& ec, int signal) {
      if (ec || over) return;
      handler(signal);
      await();
    });
  }

  asio::io_context context{1};
  asio::signal_set set;
  std::function<void(int)> handler;
  bool over = false;  // only on the handler's thread
  std::thread thread;
};

// What the end signals have asked for so far. A stop wins over a restart asked for before it: the
// user's stop is a stop, whatever an upgrade asked.
enum class Asked { nothing, restart, stop };

}  // namespace

End runDaemon(const Settings& settings) {
  holdBackEndSignals();
  // A log line that cannot be written, or a reply to a client that has gone, is only lost. The
  // children start with the default dispositions again.
  std::signal(SIGPIPE, SIG_IGN);
  openMissingStandardDescriptors();
  useStandardError(settings.journalStream);
  // Found before anything touches the run directory: whether the service manager appends standard
  // error to helper.log, so that the log writes each line there once.
  const bool standardErrorWasLog = standardErrorIs(settings.run + "/" + HELPER_LOG_FILE);
  // Until helper.log is open they are kept for it.
  keepEarlyLines();
  log(std::string("helper ") + VERSION + " starting");
  const rlim_t files = raiseDescriptorLimit();
  // Every tool of the tunnel runs within this time; the stop shortens it.
  ToolTime toolTime(TOOL_LIMIT, STOP_TOOL_LIMIT);
  const ToolRunner tools = [&toolTime](const std::string& path, const std::vector<std::string>& args) {
    return runToolWithin(toolTime, path, args);
  };
  // The listener and every control connection are served here, many at a time. They outlive
  // `work`, whose queued jobs may hold connections.
  IoContexts ios;
  Tunnel tunnel(settings, tools);
  // `work` serialises the tunnel: connect, disconnect and kill-switch requests, the watchdog and
  // the shutdown run on it one at a time, in arrival order. Its jobs block for seconds, so it has
  // a thread of its own and never holds an I/O thread.
  asio::io_context work(1);

  // Where "logs" reads its files and lists the interfaces. Its jobs may hold connections too.
  asio::thread_pool blocking(BLOCKING_THREADS);

  Ending ending;
  CommandedTunnel commanded(tunnel);
  Dispatcher dispatcher(settings, commanded, work.get_executor(), blocking.get_executor());
  Listener listener(ios.all(), dispatcher, portLimits(settings, files), [&ending](const std::string& error) {
    log("listener failed: " + error, LogLevel::failure);
    ending.report(End::listenerFailed);
  });

  // Not behind the tunnel commands: those waiting are refused, the one under way (or the start-up's
  // clean-up) ends early, and the end follows it on `work`. The tools still to run, and the one
  // running, get little time, so that a tool that hangs cannot hold the end.
  std::atomic<bool> stopping{false};
  std::atomic<Asked> asked{Asked::nothing};
  const auto end = [&] {
    if (asked == Asked::restart) tunnel.leaveForRestart();
    // Read again: a stop asked for while the engine stopped for the restart disconnects all the same.
    if (asked == Asked::restart) {
      log("helper restarting: the firewall rules and the kept state stay for its next start");
      return End::restarted;
    }
    // The disconnect lifts a block a failed connect left too: once the daemon is gone nobody could
    // lift it, and its next start, after a stop, begins without rules all the same. Under lockdown
    // it leaves the block, which stays until the next start takes it over.
    tunnel.disconnect();
    tunnel.recordStop();  // lockdown as the request cut short left it
    if (tunnel.lockdown())
      log("lockdown: traffic stays blocked while the helper is stopped", LogLevel::warning);
    const bool rulesLeft = tunnel.rulesLeft();
    if (rulesLeft)
      log("firewall rules could not be removed; the service manager's clean-up must remove them",
          LogLevel::failure);
    log("helper stopping");
    return rulesLeft ? End::rulesLeft : End::stopped;
  };
  const EndSignalHandler endSignalHandler([&](int signal) {
    const Asked before = asked;
    const Asked now = signal == SIGTERM ? Asked::stop : Asked::restart;
    if (before == Asked::stop || before == now) return;
    asked = now;
    // First of all: a stop that the service manager has to cut short by killing the daemon is a
    // stop all the same, after which nothing is resumed and no block is kept but lockdown's.
    if (now == Asked::stop) tunnel.recordStop();
    if (before != Asked::nothing) return;  // the end under way reads what is asked
    stopping = true;
    toolTime.cut();
    tunnel.beginStop();
    dispatcher.beginStop();
    asio::post(work, [&] {
      const End ended = end();
      work.stop();  // nothing queued behind the end runs
      reportAfterQueuedIo(ios, ending, ended);
    });
  });

  // The port is the claim that only one helper at a time holds: a second one, started by mistake
  // beside a running one, ends here before it has touched that one's directories, engine or rules.
  if (const Outcome<> listening = openControlPort(listener, settings); !listening) {
    log("listen failed: " + listening.error(), LogLevel::failure);
    return End::listenerFailed;
  }

  secureDirectories(settings.base, settings.run);
  // Only from here does the log go to helper.log as well: the run directory is root's now, so
  // whatever someone else left in the file's place is found and replaced, and nothing new comes.
  Outcome<std::unique_ptr<LogFile>> logFile =
      LogFile::open(settings.run, settings.logLimit, standardErrorWasLog);
  if (!logFile) {
    logTo(nullptr);  // no file will take the lines kept for it
    log("helper.log not written, standard error only: " + logFile.error(), LogLevel::warning);
  }
  endStaleEngines(settings, tools, stopping);
  const bool resuming = tunnel.takeOver();
  initHttp();
  // A stop that came during the start-up runs once it is over; nothing is served before it.
  Watchdog watchdog(work, tunnel);
  if (!stopping) {
    listener.start();
    if (!settings.notifySocket.empty())
      if (const Outcome<> told = notifyServiceManager(settings.notifySocket, "READY=1"); !told)
        log("readiness not reported: " + told.error(), LogLevel::warning);
    // Queued first, so that the requests and the watchdog find the restart over.
    if (resuming) asio::post(work, [&tunnel] { tunnel.resume(); });
    watchdog.start();
  }
  return serve(ios, work, blocking, dispatcher, ending);
}

}  // namespace quillmar
