#include "tunnel/tunnel.hpp"

#include <utility>

#include "core/log.hpp"

namespace quillmar {

Tunnel::Tunnel(const Settings& s, ToolRunner r)
    : settings(s),
      run(std::move(r)),
      filter(firewall::makeBackend(s, run)),
      servers(s),
      engine(s, stopping, [this] { return tunInterface().has_value(); }) {}

Tunnel::~Tunnel() = default;

ConnectionState Tunnel::snapshot() {
  std::lock_guard g(lock);
  return state;
}

namespace {

Phase phaseOf(const ConnectionState& s) {
  if (s.want) return s.blocked ? Phase::restarting : Phase::connected;
  return s.blocked ? Phase::blocked : Phase::disconnected;
}

}  // namespace

TunnelStatus Tunnel::status() {
  // Every I/O thread asks here: only what the status reports is copied under the lock, so that
  // the threads do not queue behind each other.
  std::lock_guard g(lock);
  return {.phase = phaseOf(state), .since = state.since, .loc = state.loc, .killswitch = state.killswitch};
}

void Tunnel::disconnect() {
  {
    std::lock_guard g(lock);
    state.want = false;
    state.blocked = false;
    state.loc.clear();
    state.since = 0;
    state.cfg.reset();
  }
  engine.stop();
  removeFirewall();
  log("disconnected");
}

void Tunnel::beginStop() {
  stopping = true;
  servers.abort();
}

Outcome<bool> Tunnel::setKillswitch(bool on) {
  ConnectionState before;
  {
    std::lock_guard g(lock);
    before = state;
    state.killswitch = on;
    // Turning it off lifts the block a failed connect left: nothing blocks without it.
    if (!on && !state.want) state.blocked = false;
  }
  // Without a connection or a block no rules are loaded, so none can fail to be.
  const bool rulesInForce = before.want || before.blocked;
  if (syncFirewall() || !rulesInForce) return on;
  // The rules of before are still in force, and the status says so.
  {
    std::lock_guard g(lock);
    state.killswitch = before.killswitch;
    state.blocked = before.blocked;
  }
  return Failure{KILLSWITCH_NOT_SET};
}

// A wanted engine that died is restarted with the configuration of the last connect; until one
// runs again, the status reports the restart.
void Tunnel::watchdog() {
  const ConnectionState now = snapshot();
  // Its ending is empty when the last restart could not start one: that failure is logged.
  const EngineProcess::Look engineNow = engine.look();
  if (removalOwed && !now.want && !now.blocked) removeFirewall();
  if (!now.want || engineNow.running || !now.cfg || stopping) return;
  {
    std::lock_guard g(lock);
    state.blocked = true;
  }
  if (!engineNow.ending.empty()) log("engine " + engineNow.ending, LogLevel::warning);
  log("engine died — restarting", LogLevel::warning);
  if (!engine.start(*now.cfg)) return;
  {
    std::lock_guard g(lock);
    state.blocked = false;
  }
  syncFirewall();
}

}  // namespace quillmar
