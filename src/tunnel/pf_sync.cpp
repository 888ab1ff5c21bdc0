#include "core/log.hpp"
#include "firewall/firewall.hpp"
#include "tunnel/engine.hpp"

namespace quillmar {

void Engine::pfSync() {
  bool wanted;
  firewall::Rules rules;
  {
    std::lock_guard g(lock);
    wanted = want;
    rules.killswitch = killswitch;
    rules.serverIP = serverIP;
    rules.lan = lan;
  }
  if (!wanted) {
    pfRemove();
    return;
  }
  if (rules.killswitch) rules.tun = tunInterface().value_or("");
  filter->load(rules, pfToken);
  log(rules.killswitch ? "pf: ipv6 refused + kill switch on" : "pf: ipv6 refused");
}

void Engine::pfRemove() { filter->remove(pfToken); }

}  // namespace quillmar
