#include "tunnel/engine.hpp"

#include <utility>

#include "core/log.hpp"

namespace quillmar {

Engine::Engine(const Settings& s, ToolRunner r)
    : settings(s), run(std::move(r)), filter(firewall::makeBackend(s, run)), servers(s) {}

Engine::~Engine() = default;

Reply Engine::status() {
  std::lock_guard g(lock);
  return Reply{{"ok", true},         {"connected", want},        {"since", since},    {"loc", loc},
               {"blocked", blocked}, {"killswitch", killswitch}, {"version", VERSION}};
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
