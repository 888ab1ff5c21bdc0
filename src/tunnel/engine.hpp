#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/opts.hpp"
#include "core/outcome.hpp"
#include "core/process.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "core/sh.hpp"
#include "directory/servers.hpp"
#include "firewall/firewall.hpp"

namespace quillmar {

// What the daemon knows of the connection. The engine keeps it as one value, read and written
// whole under its lock, so that no reader sees half of a change.
struct ConnectionState {
  bool want = false;       // a connection is wanted; reported as "connected"
  std::int64_t since = 0;  // when the connection was made, in seconds since the epoch
  std::string loc{};       // the location id the connect asked for
  bool blocked = false;    // the engine died while wanted and has not been restarted yet
  bool killswitch = false;
  std::string serverIP{};  // the proxy address, the one the kill switch lets out
  bool lan = false;        // local networks stay reachable with the kill switch on
  // The configuration of the last successful connect, for restarts; shared, so that copying the
  // state stays cheap for every status request.
  std::shared_ptr<const std::string> cfg{};
};

// The one tunnel object: the connection state, the engine process and the packet filter that
// follows them. Everything but `status` and `tunInterface` runs on the serial work executor; `lock`
// guards what `status` reads from the connection threads.
class Engine {
 public:
  // Every system tool it needs runs through `run`.
  Engine(const Settings& settings, ToolRunner run);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Reply status();
  Reply connect(const std::string& iid, const std::string& locId, const Opts& o);
  Reply disconnect();
  Reply setKillswitch(bool on);
  std::optional<std::string> tunInterface() const;
  void watchdog();
  void pfRemove();
  // The daemon is stopping; safe from any thread. The operation under way ends early where that
  // is safe (the fetch, the start-up wait) and refuses with HELPER_STOPPING, and no later one
  // starts an engine; `disconnect` still works in full.
  void beginStop();

 private:
  friend struct EngineProbe;  // tests reach the private steps through it

  // A failure's message is the refusal's text for the user.
  Outcome<> startEngine(const std::string& config);
  void stopEngine();
  void pfSync();
  ConnectionState snapshot();

  const Settings& settings;
  const ToolRunner run;
  std::unique_ptr<firewall::Backend> filter;
  ServerDirectory servers;
  std::atomic<bool> stopping{false};

  std::mutex lock;  // guards every field below
  std::shared_ptr<Child> proc;
  ConnectionState state;
};

}  // namespace quillmar
