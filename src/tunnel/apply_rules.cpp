#include "core/log.hpp"
#include "firewall/firewall.hpp"
#include "tunnel/tunnel.hpp"

namespace quillmar {

Outcome<> Tunnel::enter(TunnelState wanted) {
  if (const Outcome<> applied = applyRules(wanted); !applied) return applied;
  commit(std::move(wanted));
  return {};
}

std::optional<firewall::Rules> Tunnel::rulesFor(const TunnelState& s) const {
  if (std::holds_alternative<Disconnected>(s)) return std::nullopt;
  // A block lets out the helper's own requests for the server list where it last reached it, so
  // that the next connect finds the list without waiting for the fetch to give up.
  std::vector<firewall::Destination> serverList;
  if (const std::optional<Endpoint> reached = servers.reached();
      reached && !std::holds_alternative<Connected>(s))
    serverList.push_back({.ip = reached->host, .port = reached->port});
  // No tunnel and no server to let out: only what the machine needs to stay on its network.
  if (const auto* block = std::get_if<Blocking>(&s))
    return firewall::Rules{.killswitch = true,
                           .tun = "",
                           .serverIP = "",
                           .lan = block->lan,
                           .serverList = std::move(serverList)};
  const Connection& c = *connectionOf(s);
  const bool killswitch = killswitchOf(s);
  // A restart under the kill switch blocks what the dead engine's tunnel carried; its fetch for a
  // connect goes out as a block's does.
  return firewall::Rules{.killswitch = killswitch,
                         .tun = killswitch ? tunInterface().value_or("") : "",
                         .serverIP = c.serverIP,
                         .lan = c.lan,
                         .serverList = std::move(serverList)};
}

Outcome<> Tunnel::applyRules(const TunnelState& wanted) {
  const std::optional<firewall::Rules> rules = rulesFor(wanted);
  if (!rules) return removeFirewall();
  const Outcome<> loaded = filter->load(*rules);
  if (!loaded) {
    log("firewall rules not loaded, those of before stay: " + loaded.error(), LogLevel::failure);
    return loaded;
  }
  removalOwed = false;  // a load replaces whatever was there
  // The line tells that a connection's rules are in force; a block's say nothing, nor do those of a
  // restart whose engine is not running yet, which block what its tunnel would carry.
  const bool blockInEffect = std::holds_alternative<Blocking>(wanted) ||
                             (std::holds_alternative<Restarting>(wanted) && !engine.look().running);
  if (!blockInEffect) log(rules->killswitch ? "pf: ipv6 refused + kill switch on" : "pf: ipv6 refused");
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
