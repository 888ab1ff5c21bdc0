#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/opts.hpp"
#include "core/location.hpp"
#include "core/outcome.hpp"
#include "core/settings.hpp"
#include "core/tool.hpp"
#include "core/tunnel_status.hpp"
#include "directory/servers.hpp"
#include "firewall/firewall.hpp"
#include "tunnel/engine_process.hpp"

namespace quillmar {

// The refusal of a kill-switch change or a connect whose rules did not load.
inline constexpr char KILLSWITCH_NOT_SET[] = "Kill switch could not be set";

// What the daemon knows of the connection. The tunnel keeps it as one value, read and written
// whole under its lock, so that no reader sees half of a change.
struct ConnectionState {
  bool want = false;       // a connection is wanted; reported as "connected"
  std::int64_t since = 0;  // when the connection was made, in seconds since the epoch
  std::string loc{};       // the location id the connect asked for
  // While wanted: the engine died and has not been restarted yet. While not: a connect failed
  // under the kill switch and the rules let nothing out until the user lifts them.
  bool blocked = false;
  bool killswitch = false;
  std::string serverIP{};  // the proxy address, the one the kill switch lets out
  bool lan = false;        // local networks stay reachable with the kill switch on
  // The configuration of the last successful connect, for restarts; shared, so that copying the
  // state stays cheap for every status request.
  std::shared_ptr<const std::string> cfg{};
};

// The one tunnel object: the connection state, the engine process and the packet filter that
// follows them. Everything but `status`, `tunInterface` and `beginStop` runs on the serial work
// executor; `lock` guards what `status` reads from the connection threads.
class Tunnel {
 public:
  // Every system tool it needs runs through `run`.
  Tunnel(const Settings& settings, ToolRunner run);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  TunnelStatus status();
  // A failure's message is the refusal's text for the user.
  Outcome<> connect(const std::string& iid, const std::string& locId, const Opts& o);
  // The locations of the server list a connect for `iid` would use now: the list fetched, or the
  // one remembered when the fetch fails. Changes nothing but what the directory remembers.
  Outcome<std::vector<Location>> locations(const std::string& iid);
  void disconnect();
  // The kill switch's state once in force; a failure leaves the one of before.
  Outcome<bool> setKillswitch(bool on);
  std::optional<std::string> tunInterface() const;
  void watchdog();
  // A failure is logged here, and the watchdog tries again while no rules are wanted.
  Outcome<> removeFirewall();
  // A removal failed and no later one or load has worked: the daemon's rules may still be loaded.
  bool rulesLeft() const { return removalOwed; }
  // The daemon is stopping; safe from any thread. The operation under way ends early where that
  // is safe (the fetch, the start-up wait) and refuses with HELPER_STOPPING, and no later one
  // starts an engine; `disconnect` still works in full.
  void beginStop();

 private:
  friend struct TunnelProbe;  // tests reach the private steps through it

  // Loads the rules the state calls for; a failure is logged here.
  Outcome<> syncFirewall();
  Outcome<> syncRules(const ConnectionState& now);
  Outcome<> loadRules(const firewall::Rules& rules);
  Failure refuseFailedConnect(const ConnectionState& before, bool askedForKillswitch,
                              const std::string& error);
  ConnectionState snapshot();

  const Settings& settings;
  const ToolRunner run;
  std::unique_ptr<firewall::Backend> filter;
  ServerDirectory servers;
  std::atomic<bool> stopping{false};
  EngineProcess engine;
  bool removalOwed = false;  // only on the serial work executor, like every firewall step

  std::mutex lock;  // guards `state`
  ConnectionState state;
};

}  // namespace quillmar
