#include "tunnel/tunnel.hpp"

#include <utility>

#include "core/log.hpp"

namespace quillmar {

Tunnel::Tunnel(const Settings& s, ToolRunner r)
    : settings(s), run(std::move(r)), filter(firewall::makeBackend(s, run)), servers(s) {}

Tunnel::~Tunnel() = default;

ConnectionState Tunnel::snapshot() {
  std::lock_guard g(lock);
  return state;
}

Reply Tunnel::status() {
  // Every I/O thread asks here: the reply with its allocations is built after the lock, so that
  // the threads do not queue behind each other.
  // Members are set one by one: a list of pairs would build each pair as an array first.
  ConnectionState now = snapshot();
  Reply reply;
  reply["ok"] = true;
  reply["connected"] = now.want;
  reply["since"] = now.since;
  reply["loc"] = std::move(now.loc);
  reply["blocked"] = now.blocked;
  reply["killswitch"] = now.killswitch;
  reply["version"] = VERSION;
  return reply;
}

Reply Tunnel::disconnect() {
  {
    std::lock_guard g(lock);
    state.want = false;
    state.blocked = false;
    state.loc.clear();
    state.since = 0;
    state.cfg.reset();
  }
  stopEngine();
  removeFirewall();
  log("disconnected");
  return okReply();
}

void Tunnel::beginStop() {
  stopping = true;
  servers.abort();
}

Reply Tunnel::setKillswitch(bool on) {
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
  if (syncFirewall() || !rulesInForce) return Reply{{"ok", true}, {"on", on}};
  // The rules of before are still in force, and the status says so.
  {
    std::lock_guard g(lock);
    state.killswitch = before.killswitch;
    state.blocked = before.blocked;
  }
  return refusal(KILLSWITCH_NOT_SET);
}

}  // namespace quillmar
