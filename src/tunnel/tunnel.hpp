#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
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
#include "tunnel/kept_state.hpp"

namespace quillmar {

// The connection a successful connect made.
struct Connection {
  std::int64_t since = 0;  // when it was made, in seconds since the epoch
  std::string loc{};       // the location id the connect asked for
  std::string serverIP{};  // the proxy address, the one the kill switch lets out
  bool lan = false;        // local networks stay reachable with the kill switch on
  // The engine's configuration, for restarts; shared, so that copying the state stays cheap.
  std::shared_ptr<const std::string> cfg;
};

// The tunnel's state, one alternative per phase, each with what that phase needs and no more.
// The kill switch is a setting of every phase but the block, which is the kill switch at work.
// Without a connection, `since` and `loc` are what the status still shows of the one a failed
// connect ended (none after a disconnect).
struct Disconnected {
  bool killswitch = false;
  std::int64_t since = 0;
  std::string loc{};
};
struct Connected {
  Connection connection;
  bool killswitch = false;
};
// The engine of a wanted connection died and has not been restarted yet.
struct Restarting {
  Connection connection;
  bool killswitch = false;
};
// A connect failed under the kill switch, or no connection is up under lockdown: only loopback,
// DHCP, (with `lan`) local networks and the helper's requests for the server list are let out until
// the user connects, or lifts it (the kill switch off or a disconnect; lockdown off under lockdown).
struct Blocking {
  bool lan = false;
  std::int64_t since = 0;
  std::string loc{};
};
using TunnelState = std::variant<Disconnected, Connected, Restarting, Blocking>;

// The connection of a state that has one (connected or restarting), else null.
const Connection* connectionOf(const TunnelState& s);
// The kill switch's setting in `s`; a block is the kill switch at work.
bool killswitchOf(const TunnelState& s);
TunnelStatus statusOf(const TunnelState& s);
// `s` with the kill switch set to `on`. Turning it off lifts a block: nothing blocks without it.
TunnelState withKillswitch(TunnelState s, bool on);

// The one tunnel object: the connection state, the engine process and the packet filter that
// follows them. Everything but `status`, `tunInterface` and `beginStop` runs on the serial work
// executor; `lock` guards what `status` reads from the connection threads.
class Tunnel {
 public:
  // Every system tool it needs runs through `tools`; the packet filter is the settings' backend.
  Tunnel(const Settings& settings, ToolRunner tools);
  // With `filter` for the packet filter.
  Tunnel(const Settings& settings, ToolRunner tools, std::unique_ptr<firewall::Backend> filter);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  TunnelStatus status();
  Answer<> connect(const std::string& iid, const std::string& locId, const Opts& o);
  // The start-up's first step with the packet filter, in place of a removal of whatever rules an
  // earlier run left: when the kept state wants a connection that an end other than a stop cut
  // off, the rules it calls for are loaded over them (a block, with the kill switch) and the status
  // reports the restart; otherwise they are removed. Whether `resume` is due.
  bool takeOver();
  // Connects again as the kept state asks; a failure ends as any failed connect does. One that
  // found neither the server list nor the proxy (a start before the network is up) is tried again
  // by the watchdog for a while, until a request of the user's changes what is wanted.
  void resume();
  // Records, for good, that the stop wants no connection and no kill switch any more; lockdown stays
  // as it is. Safe from any thread; the stop records again once its disconnect is over.
  void recordStop();
  // The locations of the server list a connect for `iid` would use now: the list fetched, or the
  // one remembered when the fetch fails. Changes nothing but what the directory remembers.
  Answer<std::vector<Location>> locations(const std::string& iid);
  void disconnect();
  // The daemon ends to be started again: the engine stops, and the rules and the kept state stay
  // as they are, so that the next start resumes the connection as after any end but a stop.
  void leaveForRestart();
  // The kill switch's state once in force; a refusal leaves the one of before. Under lockdown it
  // stays on.
  Answer<bool> setKillswitch(bool on);
  // Lockdown's state once in force: on, whatever has no connection up is blocked, and every connect
  // has the kill switch. A refusal leaves the state of before.
  Answer<bool> setLockdown(bool on);
  // Safe from any thread.
  bool lockdown();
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

  // Every change of state goes through here: the rules `wanted` calls for are put in force, and
  // only then is `wanted` the state that the status reports. A failure, logged here, leaves the
  // rules and the state of before.
  Outcome<> enter(TunnelState wanted);
  // Puts in force the rules that `wanted` calls for, or removes them where it calls for none.
  Outcome<> applyRules(const TunnelState& wanted);
  std::optional<firewall::Rules> rulesFor(const TunnelState& s) const;
  ServerDirectory::Via fetchRoute();
  // The server list for `iid`, fetched the way the rules in force let it out.
  std::shared_ptr<const ServerList> fetchList(const std::string& iid);
  Refusal refuseFailedConnect(const TunnelState& before, bool askedForKillswitch, Refusal refusal);
  // The state without a connection that `d` stands for: under lockdown, a block (with `lan`).
  TunnelState withoutConnection(Disconnected d, bool lan) const;
  // Enters `idle`, a state without a connection. A lockdown block that does not load leaves the
  // rules of before in force: the state is disconnected, and the watchdog loads the block again.
  void settle(TunnelState idle);
  Answer<> open(const WantedConnection& w);
  TunnelState snapshot();
  // Makes `now` the state (with lockdown as `lockdown`) and keeps what it wants.
  void commit(TunnelState now);
  void commit(TunnelState now, bool lockdown);
  KeptState keptOf(const TunnelState& s) const;

  const Settings& settings;
  const ToolRunner tools;
  std::unique_ptr<firewall::Backend> filter;
  ServerDirectory servers;
  std::atomic<bool> stopping{false};
  EngineProcess engine;
  bool removalOwed = false;  // only on the serial work executor, like every firewall step
  KeptStateFile kept;
  // On the serial work executor too: the connection last asked for, which a state other than
  // disconnected wants, and the starts in a row whose resume of it has not succeeded.
  std::optional<WantedConnection> wanted;
  int failedResumes = 0;
  struct ResumeRetry {
    std::chrono::steady_clock::time_point next, until;
    std::chrono::seconds wait;  // from this try to the next
  };
  std::optional<ResumeRetry> resumeRetry;

  std::mutex lock;  // guards `state` and `lockdownOn`, which only the work executor changes
  TunnelState state;
  bool lockdownOn = false;
};

}  // namespace quillmar
