/*
 * Brings the packet filter in line with one snapshot of the connection state: when no connection
 * is wanted the rules are removed, otherwise a set built from that copy is loaded, naming the tun
 * under the kill switch.
 */
#include "core/log.hpp"
#include "firewall/firewall.hpp"
#include "tunnel/engine.hpp"

namespace quillmar {

void Engine::pfSync() {
  const ConnectionState now = snapshot();
  if (!now.want) {
    pfRemove();
    return;
  }
  const firewall::Rules rules{.killswitch = now.killswitch,
                              .tun = now.killswitch ? tunInterface().value_or("") : "",
                              .serverIP = now.serverIP,
                              .lan = now.lan};
  filter->load(rules);
  log(rules.killswitch ? "pf: ipv6 refused + kill switch on" : "pf: ipv6 refused");
}

void Engine::pfRemove() { filter->remove(); }

}  // namespace quillmar
