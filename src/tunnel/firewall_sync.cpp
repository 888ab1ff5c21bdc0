#include "core/log.hpp"
#include "firewall/firewall.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {

Outcome<> Tunnel::syncFirewall() { return syncRules(snapshot()); }

Outcome<> Tunnel::syncRules(const ConnectionState& now) {
  if (!now.want) {
    if (!now.blocked) return removeFirewall();
    // No tunnel and no server to let out: only what the machine needs to stay on its network.
    return loadRules({.killswitch = true, .tun = "", .serverIP = "", .lan = now.lan});
  }
  const firewall::Rules rules{.killswitch = now.killswitch,
                              .tun = now.killswitch ? tunInterface().value_or("") : "",
                              .serverIP = now.serverIP,
                              .lan = now.lan};
  const Outcome<> loaded = loadRules(rules);
  if (loaded) log(rules.killswitch ? "pf: ipv6 refused + kill switch on" : "pf: ipv6 refused");
  return loaded;
}

Outcome<> Tunnel::loadRules(const firewall::Rules& rules) {
  const Outcome<> loaded = filter->load(rules);
  if (!loaded) {
    log("firewall rules not loaded, those of before stay: " + loaded.error(), LogLevel::failure);
    return loaded;
  }
  removalOwed = false;  // a load replaces whatever was there
  return loaded;
}

Outcome<> Tunnel::removeFirewall() {
  const Outcome<> removed = filter->remove();
  // Logged once, not on every watchdog round that tries again.
  if (!removed && !removalOwed)
    log("firewall rules not removed, trying again: " + removed.error(), LogLevel::warning);
  if (removed && removalOwed) log("firewall rules removed");
  removalOwed = !removed;
  return removed;
}

}  // namespace quillmar
