#include "tunnel/engine.hpp"

#include <utility>

#include "core/log.hpp"

namespace quillmar {

Engine::Engine(const Settings& s, ToolRunner r)
    : settings(s), run(std::move(r)), filter(firewall::makeBackend(s, run)), servers(s) {}

Engine::~Engine() = default;

ConnectionState Engine::snapshot() {
  std::lock_guard g(lock);
  return state;
}

Reply Engine::status() {
  // Every I/O thread asks here: only the fields it reports are copied under the lock (not the
  // configuration), and the reply with its allocations is built after it, so that the threads do
  // not queue behind each other.
  std::unique_lock g(lock);
  const bool want = state.want, blocked = state.blocked, killswitch = state.killswitch;
  const std::int64_t since = state.since;
  std::string loc = state.loc;
  g.unlock();
  return Reply{{"ok", true},         {"connected", want},        {"since", since},    {"loc", std::move(loc)},
               {"blocked", blocked}, {"killswitch", killswitch}, {"version", VERSION}};
}

Reply Engine::disconnect() {
  {
    std::lock_guard g(lock);
    state.want = false;
    state.blocked = false;
    state.loc.clear();
    state.since = 0;
    state.cfg.reset();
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
    state.killswitch = on;
  }
  pfSync();
  return Reply{{"ok", true}, {"on", on}};
}

}  // namespace quillmar
