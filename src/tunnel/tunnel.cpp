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
  // Every I/O thread asks here: only the copy is made under the lock, so that the threads do not
  // queue behind each other.
  ConnectionState now = snapshot();
  return {.phase = phaseOf(now), .since = now.since, .loc = std::move(now.loc), .killswitch = now.killswitch};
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
  const bool alive = engine.running();
  // Empty when the last restart could not start one: its failure is logged.
  const std::string ending = engine.ending();
  if (removalOwed && !now.want && !now.blocked) removeFirewall();
  if (!now.want || alive || !now.cfg || stopping) return;
  {
    std::lock_guard g(lock);
    state.blocked = true;
  }
  if (!ending.empty()) log("engine " + ending);
  log("engine died — restarting");
  if (!engine.start(*now.cfg)) return;
  {
    std::lock_guard g(lock);
    state.blocked = false;
  }
  syncFirewall();
}

}  // namespace quillmar
