#include "tunnel/engine.hpp"

#include "core/log.hpp"

namespace quillmar {

Engine::Engine(const Settings& s) : settings(s), filter(firewall::makeBackend(s)), servers(s) {}

Engine::~Engine() = default;

Reply Engine::status() {
  // Every I/O thread asks here: only the fields are copied under the lock, and the reply with its
  // allocations is built after it, so that the threads do not wait for each other.
  std::unique_lock g(lock);
  const bool connected = want, isBlocked = blocked, isKillswitch = killswitch;
  const std::int64_t at = since;
  std::string where = loc;
  g.unlock();
  return Reply{
      {"ok", true},           {"connected", connected},     {"since", at},       {"loc", std::move(where)},
      {"blocked", isBlocked}, {"killswitch", isKillswitch}, {"version", VERSION}};
}

Reply Engine::disconnect() {
  {
    std::lock_guard g(lock);
    want = false;
    blocked = false;
    loc.clear();
    since = 0;
    cfg.reset();
  }
  stopEngine();
  pfRemove();
  log("disconnected");
  return okReply();
}

void Engine::beginStop() {
  stopping = true;
  servers.abort();
}

Reply Engine::setKillswitch(bool on) {
  {
    std::lock_guard g(lock);
    killswitch = on;
  }
  pfSync();
  return Reply{{"ok", true}, {"on", on}};
}

}  // namespace quillmar
